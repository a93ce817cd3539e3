#pragma once
// The clipboard's image for the features that take one (a pin, the image window): an image target, and for the
// image window also an image file copied in a file manager. Any thread: each read has its own X connection.
#include "clips/x11_clipboard.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kr {

// PNG bytes of the clipboard's image: image/png as offered, else the first other image type converted.
std::optional<std::vector<std::uint8_t>> read_clipboard_image(X11Clipboard& reader,
                                                              const std::vector<std::string>& targets,
                                                              std::size_t cap);

struct ClipboardImage {
    std::vector<std::uint8_t> bytes;
    std::string name; // the copied file's name, else "clipboard.png"
    std::string type; // its MIME type: image/png for an image target
};

// The clipboard's image target, else the first copied file (text/uri-list) with an image's name extension, read
// whole when it is at most `cap` bytes. None when the clipboard holds neither.
std::optional<ClipboardImage> read_clipboard_image_or_file(std::size_t cap);

} // namespace kr
