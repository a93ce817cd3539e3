#pragma once
// The OCR result panel: every recognised image (a selection, a shot, a pin, a clip, a video frame) is shown
// here, in the window "ocr" beside the region it came from, until an outside press, Escape or the page hides
// it. The core recognises; the page presents and, in translate mode, translates.
#include "actions/action_targets.h"
#include "base/result.h"

#include <chrono>
#include <cstdint>

namespace kr {

class Application;

// Wires the panel into the application (its entry points and the recogniser) and registers its commands
// and the shot's pin, OCR and translate commands.
Result<void> register_ocr_panel_commands(Application& app);

// Recognises the image, keeps the result and the image, sends "ocr:show" and shows the panel beside the
// anchor (unless the result is silent). Blocks for the recognition and, the first time, for the window's
// creation: never on the main thread. Every failure is absorbed.
void show_ocr_result(Application& app, OcrHandOff hand_off);

// Hides the panel, clears its flags, sends "ocr:hidden" and lets Escape go. Any thread.
void hide_ocr_panel(Application& app);

// The watcher's press rule: a press is a button down after an up at the previous poll (the button counts as
// down before the first poll, so a press held at the start never counts), and only presses more than 300 ms
// after the watcher's start are looked at.
class OcrPressRule {
public:
    // True when a press came since the last look and lies past the grace period (the press that finished the
    // capture is not one to close its result).
    bool counts(bool pressed, std::chrono::nanoseconds since_start) const {
        return pressed && since_start > std::chrono::milliseconds(300);
    }
};

// Blocking-pool bodies of `shot_ocr` and `shot_translate`: the pixel size from the bytes (1 x 1 when they
// do not decode), then the result panel in OCR or translate mode.
void shot_ocr_blocking(Application& app, std::vector<std::uint8_t> png, Rect anchor);
void shot_translate_blocking(Application& app, std::vector<std::uint8_t> png, Rect anchor);

} // namespace kr
