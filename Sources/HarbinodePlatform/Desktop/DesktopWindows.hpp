#pragma once
// Window-manager wishes Qt has no call for. On X11 the EWMH hints of a top-level window, sent on a connection of
// our own (the hints live on the server, so any client may send them).
#include <cstdint>

namespace harbinode::DesktopWindows {

// For a window not yet shown: writes the wishes below as the window's own properties, which a window manager
// reads when it first maps the window, and waits until the server has them, so they are in place before the
// toolkit maps it. False when no X server answers.
bool prepareForEveryDesktop(std::uint32_t x11Window);

// Asks the window manager to keep a shown window on every desktop, above normal windows and out of the taskbar
// and pager. `x11Window` is the native id of a mapped top-level window. A window manager ignores these requests
// for a window it does not manage yet, so send them again once isManaged() holds. False when no X server
// answers.
bool keepOnEveryDesktop(std::uint32_t x11Window);

// Whether a window manager has taken the window (it carries WM_STATE).
bool isManaged(std::uint32_t x11Window);

// Whether a compositing manager runs on the default screen: without one, see-through window parts are drawn
// opaque.
bool compositorRunning();

}  // namespace harbinode::DesktopWindows
