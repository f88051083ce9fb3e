#pragma once
// Window-manager wishes Qt has no call for. On X11 the EWMH hints of a top-level window, sent on a connection of
// our own (the hints live on the server, so any client may send them).
#include <cstdint>

namespace harbinode::DesktopWindows {

// Asks the window manager to keep a shown window on every desktop, above normal windows and out of the taskbar
// and pager. `x11Window` is the native id of a mapped top-level window. False when no X server answers.
bool keepOnEveryDesktop(std::uint32_t x11Window);

}  // namespace harbinode::DesktopWindows
