#pragma once
// What the two "permissions" mean on an X11 desktop, which has no permission system of its own: each probe
// looks at the real facility at the moment of the call. Callable from any thread; nothing is cached and no
// probe ever shows anything to the user.
#include <string>
#include <string_view>

namespace kr {

struct DisplayAccess {
    bool xtest = false;    // synthetic key and button events can be sent
    bool readable = false; // the screen's pixels can be read
};

// Opens its own connection to the X display named by $DISPLAY (nullptr) or by `display`.
DisplayAccess probe_display(const char* display = nullptr);

// True when the accessibility bus answers: $AT_SPI_BUS_ADDRESS when set, else the address that the
// session bus's "org.a11y.Bus" service hands out. `session_bus` overrides the session bus address.
bool accessibility_bus_reachable(const char* session_bus = nullptr);
// The accessibility bus's address found the same way; empty when there is none.
std::string accessibility_bus_address(const char* session_bus = nullptr);

// The desktop's settings pane for a privacy pane id, as the command that shows it ("gnome-control-center
// camera"): the first fitting panel the installed GNOME Settings has, else the best fit (which then fails to
// open); empty for an id outside the table. Ids are compared byte for byte.
std::string privacy_pane_address(std::string_view id);

} // namespace kr
