/*
 * Fetches one image from the X clipboard as bytes ready to use. The offered targets are read first
 * and decide the path: an image target wins, and only when it yields nothing are the copied file
 * lists searched for an image file. Failures along the way, such as no connection, an oversized
 * image or an unreadable file, end in an empty result, not an error.
 */
#include "clips/clipboard_image.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

namespace kr {
namespace {

namespace fs = std::filesystem;

bool offers(const std::vector<std::string>& targets, const std::string& name) {
    return std::find(targets.begin(), targets.end(), name) != targets.end();
}

// The image types the image window takes, by name extension.
std::optional<std::string> image_type_of(const fs::path& path) {
    static constexpr std::array<std::pair<const char*, const char*>, 10> kTypes{{
        {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".heic", "image/heic"},
        {".heif", "image/heif"}, {".webp", "image/webp"}, {".gif", "image/gif"},  {".bmp", "image/bmp"},
        {".tif", "image/tiff"},  {".tiff", "image/tiff"},
    }};
    std::string ext = path.extension().string();
    // Makes ".JPG" match ".jpg". The unsigned char matters because tolower is undefined for the
    // negative values a plain char can hold.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const auto& [e, type] : kTypes)
        if (ext == e)
            return std::string(type);
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> read_small_file(const fs::path& path, std::size_t cap) {
    std::error_code ec;
    // Also keeps out folders, pipes and devices; opening a pipe could block the calling thread.
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    // The size is checked before the file is opened, so an oversized one is never loaded. Empty
    // files count as no image.
    const auto size = fs::file_size(path, ec);
    if (ec || size == 0 || size > cap)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    if (!in.good() && !in.eof())
        return std::nullopt;
    return bytes;
}

} // namespace

std::optional<std::vector<std::uint8_t>> read_clipboard_image(X11Clipboard& reader,
                                                              const std::vector<std::string>& targets,
                                                              std::size_t cap) {
    bool over = false;
    std::optional<std::string> png;
    if (offers(targets, "image/png")) {
        png = reader.read_target("image/png", cap, over);
    } else {
        // Only the first image type offered is tried; if reading or converting it fails, later
        // ones are not.
        for (const auto& t : targets)
            if (t.starts_with("image/")) {
                if (auto body = reader.read_target(t, cap, over))
                    png = clipboard_image_to_png(*body);
                break;
            }
    }
    if (!png || png->empty() || over)
        return std::nullopt;
    return std::vector<std::uint8_t>(png->begin(), png->end());
}

std::optional<ClipboardImage> read_clipboard_image_or_file(std::size_t cap) {
    X11Clipboard reader(X11Clipboard::Counting::None);
    if (!reader.connect())
        return std::nullopt;
    auto targets = reader.read_targets();
    if (!targets)
        return std::nullopt;
    if (auto png = read_clipboard_image(reader, *targets, cap))
        return ClipboardImage{std::move(*png), "clipboard.png", "image/png"};
    // The first list that leads to a readable image wins; a list that is missing, unreadable or
    // without a usable image passes the turn to the next.
    for (const char* list : {"text/uri-list", "x-special/gnome-copied-files"}) {
        if (!offers(*targets, list))
            continue;
        bool over = false;
        // The list of paths has its own limit of 1 MiB, apart from the cap on the image.
        auto body = reader.read_target(list, 1u << 20, over);
        if (!body)
            continue;
        for (const auto& p : paths_of_uri_list(*body)) {
            const fs::path path(p);
            auto type = image_type_of(path);
            if (!type)
                continue;
            // A file that is gone, empty or over the cap does not end the search: the next path is
            // tried.
            if (auto bytes = read_small_file(path, cap))
                return ClipboardImage{std::move(*bytes), path.filename().string(), *type};
        }
    }
    return std::nullopt;
}

} // namespace kr
