#pragma once
// Floating panels: small windows that float above other programs without taking the activation from them.
// On X11 a panel is a window with EWMH hints (utility type, keep-above, skip taskbar and pager, sticky for
// "every workspace") and, for float panels, no input focus ever. The registry remembers which windows are
// panels and of which kind; it has its own lock and may be read from any thread.
#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;

namespace kr {

class HostWindow;
class Platform;

enum class PanelKind : std::uint8_t {
    PinOneSpace = 0,  // a pin that stays on its workspace
    PinAllSpaces = 1, // a pin on every workspace
    FloatPanel = 2,   // never takes the input focus: look-up panel, dot, countdown, recording windows, long
    KeyPanel = 3,     // may take typing: OCR card, clipboard history
    Overlay = 4,      // capture overlays: above everything, on every workspace
};

struct PanelTraits {
    bool takes_focus; // a key panel; a float panel refuses the focus
    bool sticky;      // on every workspace
};
PanelTraits panel_traits(PanelKind kind);

// The panel kind registered for this window, or none when it is an ordinary window. A record left behind by a
// destroyed window of the same label does not count. Any thread.
std::optional<PanelKind> panel_kind_of(GtkWindow* window, std::string_view label);

// Main thread: registry bookkeeping for the platform's panel operations.
void remember_panel(GtkWindow* window, std::string_view label, PanelKind kind);
// Removes the label's record; answers the window it recorded when that window still exists (a new reference
// the caller releases), else null.
GtkWindow* forget_panel(std::string_view label);
bool panel_registered(std::string_view label);

// Main thread: records the window as a panel of that kind and sets its hints (no decoration, utility type,
// keep-above, no taskbar or pager entry, focus as the kind allows, sticky as the kind asks). The window manager
// reads them when it maps the window: a shown window must be mapped again for them to count.
void apply_panel_hints(GtkWindow* window, std::string_view label, PanelKind kind);

// Turns the window into a key panel on the main thread and waits for that step at most `wait`: the
// clipboard-history popup and the OCR card are converted this way. Any thread.
Result<void> convert_on_main(Platform& platform, HostWindow& window,
                             std::chrono::milliseconds wait = std::chrono::seconds(3));

} // namespace kr
