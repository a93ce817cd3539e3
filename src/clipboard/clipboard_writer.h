#pragma once
// Writing the X11 CLIPBOARD: through GtkClipboard on the main thread, which then serves every request of
// other programs for as long as we own the selection. Callable from any thread; a worker waits for the
// main thread at most a few seconds.
#include "base/result.h"
#include "platform/platform.h"

#include <string>

namespace kr {

// UTF8_STRING, text/plain and STRING.
Result<void> write_clipboard_text(std::string text);

// text/html with the text as its plain alternative (UTF8_STRING, text/plain, STRING).
Result<void> write_clipboard_html(std::string html, std::string text);

// Straight-alpha RGBA; served as image/png and the other image types GTK can convert to.
Result<void> write_clipboard_image(const RgbaImage& image);

} // namespace kr
