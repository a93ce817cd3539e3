/*
 * Points the pin index at its directory, fills the pin slots of the application's action targets,
 * then registers the pin commands and after them the library commands, returning the first error
 * met.
 */
#include "actions/action_targets.h"
#include "lib/application.h"
#include "pin/clipboard_pin.h"
#include "pin/pin_commands.h"
#include "pin/pin_index.h"
#include "pin/pin_library.h"
#include "pin/pins.h"

namespace kr {

Result<void> register_pin_feature(Application& app) {
    app.states().pin.index.set_dir(pins_dir());
    ActionTargets& t = app.action_targets();
    t.pin_image = [](Application& a, std::vector<std::uint8_t> bytes, std::optional<Rect> box) {
        return pin_image(a, std::move(bytes), box);
    };
    t.pin_text_card = [](Application& a, std::string text, std::optional<std::string> html) {
        pin_text_card(a, std::move(text), std::move(html));
    };
    t.toggle_pins_visible = [](Application& a) { toggle_pins_visible(a); };
    t.pin_from_clipboard = [](Application& a) { pin_from_clipboard(a); };
    // A failure here skips the library commands, while the directory and the action targets set
    // above stay in place.
    if (auto r = register_pin_commands(app); !r)
        return r;
    return register_pin_library_commands(app);
}

} // namespace kr
