#pragma once
// Writing the X11 CLIPBOARD: through GtkClipboard on the main thread, which then serves every request of
// other programs for as long as we own the selection. Callable from any thread; a worker waits for the
// main thread at most a few seconds.
#include "base/result.h"
#include "platform/platform.h"

#include <optional>
#include <string>
#include <vector>

namespace kr {

// Everything one write puts on the clipboard. Targets are served in the order given; a PNG adds image/png
// with exactly these bytes and, after it, every other image type gdk-pixbuf can write, converted when asked.
struct ClipboardOffer {
    enum class Form : std::uint8_t {
        Bytes, // served as given
        Text,  // UTF-8 text that GTK renders for the text target asked (UTF8_STRING, STRING, TEXT)
    };
    struct Target {
        std::string name;
        std::string bytes;
        Form form = Form::Bytes;
    };
    std::vector<Target> targets;
    std::optional<std::string> png;

    // UTF8_STRING, text/plain;charset=utf-8, text/plain, STRING and TEXT for one UTF-8 text.
    void add_text(const std::string& text);
    [[nodiscard]] std::vector<std::string> target_names() const; // image types of the PNG not included
};

// Which X selection a write takes: CLIPBOARD, or PRIMARY (what Shift+Insert and the middle button paste).
enum class XSelection : std::uint8_t { Clipboard, Primary };

// Takes the clipboard (or PRIMARY) with the offer. A failure leaves the previous owner in place.
Result<void> write_clipboard_offer(ClipboardOffer offer, XSelection selection = XSelection::Clipboard);

// The text targets.
Result<void> write_clipboard_text(std::string text);

// text/html with the plain text as its alternative.
Result<void> write_clipboard_html(std::string html, std::string plain);

// Straight-alpha RGBA; served as image/png and the other image types GTK can convert to.
Result<void> write_clipboard_image(const RgbaImage& image);

} // namespace kr
