/*
 * Sets and queries X11 window-manager hints from outside the toolkit, over a short-lived
 * connection that each public function opens and closes for itself. Each first checks ok(), then
 * interns the atoms it needs by name, since the running server assigns their numbers. The two
 * functions that write hints queue property changes, and for a shown window client messages too,
 * then finish with sync() so that nothing is lost when the connection closes. The two queries read
 * one reply and turn it into a bool, with failure counted as false.
 */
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
    // The 0 argument asks the server to create a name it doesn't know yet, so XCB_ATOM_NONE here
    // means the request failed, not that the name is new. Each call waits for a round trip.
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
    // Clears the fields not set below, as all 32 bytes of the event go to the server.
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

// A connection of our own to the display, closed when it goes.
class Display {
public:
    Display() : connection_(xcb_connect(nullptr, &screenNumber_)) {
        if (!connection_ || xcb_connection_has_error(connection_)) return;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        // The display string picks the default screen; with screen number 1 the loop steps once.
        // If the list ends first, screen_ stays null and ok() is false.
        for (int i = 0; i < screenNumber_ && screens.rem; ++i) xcb_screen_next(&screens);
        if (screens.rem) screen_ = screens.data;
    }
    ~Display() {
        // A connection that failed to open still has to be freed this way.
        if (connection_) xcb_disconnect(connection_);
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    bool ok() const { return connection_ && !xcb_connection_has_error(connection_) && screen_; }
    xcb_connection_t* connection() const { return connection_; }
    // Needs ok() first, as screen_ may be null.
    xcb_window_t root() const { return screen_->root; }
    int screenNumber() const { return screenNumber_; }
    // Waits until the server has handled every request sent so far.
    bool sync() const {
        // Any request with a reply would do: the server handles a connection's requests in order,
        // so this answer comes after all earlier ones. Errors from those earlier requests, such as
        // a bad window id, don't make the result false.
        xcb_get_input_focus_reply_t* reply =
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
        if (!reply) return false;
        std::free(reply);
        return !xcb_connection_has_error(connection_);
    }

private:
    // Has to be declared before connection_: xcb_connect writes it while connection_ is
    // initialised, and a later default initialiser would reset it to 0.
    int screenNumber_ = 0;
    xcb_connection_t* connection_;
    // Points into setup data owned by the connection, so it is valid only until xcb_disconnect.
    const xcb_screen_t* screen_ = nullptr;
};

struct Wishes {
    xcb_atom_t desktop, state, sticky, above, skipTaskbar, skipPager;
    explicit Wishes(xcb_connection_t* connection)
        : desktop(atom(connection, "_NET_WM_DESKTOP")),
          state(atom(connection, "_NET_WM_STATE")),
          sticky(atom(connection, "_NET_WM_STATE_STICKY")),
          above(atom(connection, "_NET_WM_STATE_ABOVE")),
          skipTaskbar(atom(connection, "_NET_WM_STATE_SKIP_TASKBAR")),
          skipPager(atom(connection, "_NET_WM_STATE_SKIP_PAGER")) {}
};

}  // namespace

bool prepareForEveryDesktop(std::uint32_t x11Window) {
    Display display;
    if (!display.ok()) return false;
    const Wishes wishes(display.connection());
    const std::array<xcb_atom_t, 4> states{wishes.sticky, wishes.above, wishes.skipTaskbar, wishes.skipPager};
    xcb_change_property(display.connection(), XCB_PROP_MODE_REPLACE, x11Window, wishes.desktop, XCB_ATOM_CARDINAL,
                        32, 1, &kAllDesktops);
    // The toolkit adds its own states to this list when it maps the window, keeping ours.
    xcb_change_property(display.connection(), XCB_PROP_MODE_REPLACE, x11Window, wishes.state, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(states.size()), states.data());
    return display.sync();
}

bool keepOnEveryDesktop(std::uint32_t x11Window) {
    Display display;
    if (!display.ok()) return false;
    xcb_connection_t* connection = display.connection();
    const Wishes wishes(connection);
    // The property serves a window manager that reads it at map time, the messages one that is already managing.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, x11Window, wishes.desktop, XCB_ATOM_CARDINAL, 32, 1,
                        &kAllDesktops);
    tellWindowManager(connection, display.root(), x11Window, wishes.desktop,
                      {kAllDesktops, kSourceApplication, 0, 0, 0});
    // One _NET_WM_STATE message carries at most two states, so the four go out as two pairs.
    tellWindowManager(connection, display.root(), x11Window, wishes.state,
                      {kStateAdd, wishes.sticky, wishes.above, kSourceApplication, 0});
    tellWindowManager(connection, display.root(), x11Window, wishes.state,
                      {kStateAdd, wishes.skipTaskbar, wishes.skipPager, kSourceApplication, 0});
    return display.sync();
}

bool isManaged(std::uint32_t x11Window) {
    Display display;
    if (!display.ok()) return false;
    const xcb_atom_t wmState = atom(display.connection(), "WM_STATE");
    if (wmState == XCB_ATOM_NONE) return false;
    // A window without the property gives a reply of type XCB_ATOM_NONE; a window that no longer
    // exists gives no reply. Both count as not managed.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        display.connection(), xcb_get_property(display.connection(), 0, x11Window, wmState, XCB_ATOM_ANY, 0, 2),
        nullptr);
    if (!reply) return false;
    const bool managed = reply->type != XCB_ATOM_NONE;
    std::free(reply);
    return managed;
}

bool compositorRunning() {
    Display display;
    if (!display.ok()) return false;
    // A compositing manager owns a selection named after its screen, so screen 0 gives
    // "_NET_WM_CM_S0".
    const xcb_atom_t selection =
        atom(display.connection(), "_NET_WM_CM_S" + std::to_string(display.screenNumber()));
    if (selection == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        display.connection(), xcb_get_selection_owner(display.connection(), selection), nullptr);
    if (!reply) return false;
    const bool owned = reply->owner != XCB_WINDOW_NONE;
    std::free(reply);
    return owned;
}

}  // namespace harbinode::DesktopWindows
