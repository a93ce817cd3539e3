#pragma once
// The pin page's commands and the helpers shared with the pins library.
#include "base/result.h"
#include "pin/pin_state.h"
#include "platform/platform.h"
#include "settings/settings.h"

#include <functional>
#include <string>
#include <utility>

namespace kr {

class Application;

// A text card's reported size clamped to 80..900 by 40..900.
std::pair<double, double> card_size(double w, double h);

// The window after a zoom: base size times zoom (at least 24 each way), placed so that the point under the
// cursor (the centre when the cursor is outside the window) stays where it is.
struct ZoomFrame {
    double x = 0, y = 0, w = 0, h = 0;
};
ZoomFrame zoom_frame(Rect window, double base_w, double base_h, double zoom, Point cursor);
// The frame held inside the display's work area (logical): a side longer than the area gets the area's length
// and its start; the page then zooms inside the window and pans. The window (and the web view's memory) stays
// at most one screen whatever the zoom.
ZoomFrame fit_work_area(ZoomFrame frame, Rect area);

// pin_current's reply: {"item", "zoom", "opts", "count", "many"}.
std::string pin_payload_json(const PinItem& item, double zoom, const PinCfg& cfg, std::size_t count);

// The stored pin on the clipboard: image pixels, HTML with its text, or plain text (empty when none).
Result<void> copy_pin_content(Application& app, const PinItem& item);
// A text card's text in the save folder (prefix, stamp, ".txt", numbered when taken) or where the save dialog
// says; a cancelled dialog writes nothing and succeeds. Blocking.
Result<void> save_pin_text(const std::string& save_dir, const std::string& prefix, const std::string& stamp,
                           const std::string& text, bool save_as);
// Saves a stored pin per the settings; `done` gets the result on a worker.
void save_image_per_settings(Application& app, const PinItem& item, std::string stamp, bool save_as,
                             std::function<void(Result<void>)> done);

Result<void> register_pin_commands(Application& app);

} // namespace kr
