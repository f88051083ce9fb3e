#include "HarbinodePlatform/Desktop/DesktopWindows.hpp"

#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

namespace harbinode::DesktopWindows {

namespace {

constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;
constexpr std::uint32_t kStateAdd = 1;
constexpr std::uint32_t kSourceApplication = 1;

xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
}

// A request to the window manager goes to the root window as a client message (EWMH).
void tellWindowManager(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window, xcb_atom_t type,
                       std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    for (std::size_t i = 0; i < data.size(); ++i) event.data.data32[i] = data[i];
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

}  // namespace

bool keepOnEveryDesktop(std::uint32_t x11Window) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) xcb_disconnect(connection);
        return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen) {
        xcb_disconnect(connection);
        return false;
    }
    const xcb_atom_t desktop = atom(connection, "_NET_WM_DESKTOP");
    const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
    const xcb_atom_t sticky = atom(connection, "_NET_WM_STATE_STICKY");
    const xcb_atom_t above = atom(connection, "_NET_WM_STATE_ABOVE");
    const xcb_atom_t skipTaskbar = atom(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    const xcb_atom_t skipPager = atom(connection, "_NET_WM_STATE_SKIP_PAGER");

    // The property serves a window manager that reads it at map time, the messages one that is already managing.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, x11Window, desktop, XCB_ATOM_CARDINAL, 32, 1,
                        &kAllDesktops);
    tellWindowManager(connection, screen->root, x11Window, desktop, {kAllDesktops, kSourceApplication, 0, 0, 0});
    tellWindowManager(connection, screen->root, x11Window, state, {kStateAdd, sticky, above, kSourceApplication, 0});
    tellWindowManager(connection, screen->root, x11Window, state,
                      {kStateAdd, skipTaskbar, skipPager, kSourceApplication, 0});
    const bool ok = xcb_flush(connection) > 0 && !xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    return ok;
}

}  // namespace harbinode::DesktopWindows
