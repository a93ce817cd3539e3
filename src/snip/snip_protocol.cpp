/*
 * Maps a request path to image bytes held in memory or on disk. snip_protocol normalizes the path,
 * then compares it with fixed names and prefixes in turn; a display or clip number goes through
 * parse_number before it is used. In-memory images leave their state as a shared pointer copied
 * under that state's lock, and the response is built after the lock is released. Clips, written
 * pins and the wallpaper are read whole from disk. A missing image and an unmatched path end in
 * the same 404 response.
 */
#include "snip/snip_protocol.h"

#include "base/app_paths.h"
#include "lib/application.h"
#include "pin/pin_index.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>

namespace kr {
namespace fs = std::filesystem;

namespace {

SchemeResponse not_found() {
    SchemeResponse r;
    r.status = 404;
    r.content_type = "text/plain";
    r.error = "not found";
    return r;
}

// A null pointer is the 404 case. A pointer to an empty vector counts as a present image and gives
// a response with an empty body.
SchemeResponse shared(SharedBytes bytes, std::string type) {
    if (!bytes)
        return not_found();
    SchemeResponse r;
    r.content_type = std::move(type);
    r.shared = std::move(bytes);
    return r;
}

// A file that cannot be opened and one that breaks off with a read error both give 404, so a
// partly read image is not served.
SchemeResponse file(const fs::path& path, std::string type) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return not_found();
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return not_found();
    SchemeResponse r;
    r.content_type = std::move(type);
    r.bytes = std::move(bytes);
    return r;
}

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// An optional sign from `signs`, then at least one digit, the value fitting T.
template <class T>
std::optional<T> parse_number(std::string_view s, std::string_view signs) {
    // from_chars takes no leading "+", so the sign is cut off here and only a "-" is put back.
    // With signs "+", "+1" gives 1 and "-1" fails the digit test; with "+-", "-3" gives -3.
    bool negative = false;
    if (!s.empty() && signs.find(s[0]) != std::string_view::npos) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !all_digits(s))
        return std::nullopt;
    std::string text = (negative ? "-" : "") + std::string(s);
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits too large for T end here: 18446744073709551616 is refused for a 64-bit unsigned T
    // instead of wrapping to 0.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The frozen display is a PNG, a BMP when it could not be made one.
std::string frozen_content_type(const std::vector<std::uint8_t>& bytes) {
    static const std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The size test comes first so that std::equal does not read past a short vector. Empty bytes
    // count as BMP.
    return bytes.size() >= 8 && std::equal(kPng, kPng + 8, bytes.begin()) ? "image/png" : "image/bmp";
}

fs::path data_folder() {
    auto folder = application_data_folder();
    return folder ? *folder : fs::path(".");
}

} // namespace

std::string normalize_snip_path(std::string_view path) {
    std::string p(path);
    // A query string is not part of the path.
    if (auto q = p.find('?'); q != std::string::npos)
        p.erase(q);
    // A path of slashes only becomes empty and then matches no address.
    p.erase(0, p.find_first_not_of('/') == std::string::npos ? p.size() : p.find_first_not_of('/'));
    for (std::string_view sep : {"%2F", "%2f"})
        for (std::size_t at; (at = p.find(sep)) != std::string::npos;)
            p.replace(at, 3, "/");
    return p;
}

std::string wallpaper_content_type(const fs::path& path) {
    std::string ext = path.extension().string();
    // extension() keeps the dot, so "Sea.JPG" gives ".JPG", then "JPG", then "jpg". An unknown or
    // absent extension falls through to JPEG.
    if (!ext.empty())
        ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "bmp") return "image/bmp";
    if (ext == "tif" || ext == "tiff") return "image/tiff";
    if (ext == "webp") return "image/webp";
    if (ext == "heic" || ext == "heif") return "image/heic";
    return "image/jpeg";
}

// The name is printed from the number, not copied from the request: "clip/7", "clip/007" and
// "clip/+7" all lead to 7.png.
fs::path clip_image_path(std::int64_t id) { return data_folder() / "clips" / (std::to_string(id) + ".png"); }

SchemeResponse snip_protocol(Application& app, std::string_view request_path) {
    const std::string path = normalize_snip_path(request_path);
    SnipState& snip = app.states().snip;

    if (path.starts_with("screen/")) {
        auto n = parse_number<std::uint64_t>(std::string_view(path).substr(7), "+");
        if (!n)
            return not_found();
        // The image is shared with the session: the response holds it without copying.
        auto bytes = snip.session.with([&](const SessionSlot& s) -> std::optional<SharedBytes> {
            // The range test must precede the index. An absent display answers nullopt and so 404,
            // while a present display with null encoded bytes answers an empty vector and so an
            // empty body.
            if (!s.current || *n >= s.current->displays.size())
                return std::nullopt;
            const SharedBytes& encoded = s.current->displays[*n].encoded;
            return encoded ? encoded : std::make_shared<const std::vector<std::uint8_t>>();
        });
        return bytes ? shared(*bytes, frozen_content_type(**bytes)) : not_found();
    }
    if (path == "subject")
        return shared(snip.session.with([](const SessionSlot& s) { return s.current ? s.current->subject : nullptr; }),
                      "image/png");
    if (path.starts_with("pin/")) {
        // Only digits become a path: "..", "/" and letters never reach the disk.
        const std::string_view id = std::string_view(path).substr(4);
        auto pin_file = pin_image_path(pins_dir(), id);
        if (!pin_file)
            return not_found();
        // A new pin's bytes until its file is written: no disk read on the main thread, no copy.
        if (auto pending = app.states().pin.index.pending_image(id))
            return shared(std::move(pending), "image/png");
        return file(*pin_file, "image/png");
    }
    if (path == "wallpaper") {
        // Only the path is copied under the lock; the file is read afterwards, so a slow disk does
        // not hold up other users of the frame state.
        auto wallpaper = app.states().frame.current.with(
            [](const std::optional<FrameEntry>& f) { return f ? f->wallpaper_path : std::nullopt; });
        if (!wallpaper)
            return not_found();
        return file(*wallpaper, wallpaper_content_type(*wallpaper));
    }
    if (path == "frame")
        return shared(app.states().frame.current.with(
                          [](const std::optional<FrameEntry>& f) { return f ? f->image : SharedBytes(); }),
                      "image/png");
    if (path.starts_with("clip/") && path.size() > 5) {
        auto id = parse_number<std::int64_t>(std::string_view(path).substr(5), "+-");
        if (!id)
            return not_found();
        return file(clip_image_path(*id), "image/png");
    }
    if (path == "last")
        return shared(snip.last_ocr_image.with([](const SharedBytes& b) { return b; }), "image/png");
    if (path == "long/full")
        return shared(app.states().long_shot.full.with([](const SharedBytes& b) { return b; }), "image/png");
    if (path == "long/preview")
        return shared(app.states().long_shot.preview.with([](const SharedBytes& b) { return b; }), "image/png");
    return not_found();
}

} // namespace kr
