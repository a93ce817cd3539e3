/*
 * Decides by extension which paths count as media, and builds the converter's rows with their
 * JSON. For each dropped path, probe_source fills in the text, name and size, and calls the
 * caller's prober only when the extension is accepted. Raw path bytes go to the file system and
 * the prober, while rows carry repaired UTF-8.
 */
#include "video/media_files.h"

#include <glib.h>
#include <sys/stat.h>

namespace kr {

std::string utf8_text(std::string_view bytes) {
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

std::optional<std::string_view> last_component(std::string_view path) {
    // The size test keeps a lone "/" from being cut to nothing; "/m/movie.mp4/" becomes
    // "/m/movie.mp4" and yields "movie.mp4".
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..")
        return std::nullopt;
    return last;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool has_media_extension(std::string_view path, std::span<const std::string_view> list) {
    auto last = last_component(path);
    if (!last)
        return false;
    auto dot = last->rfind('.');
    // ".mp4" is a hidden file's whole name, not an extension.
    if (dot == std::string_view::npos || dot == 0)
        return false;
    // Lower-casing needs valid UTF-8, so the repair comes first; a repaired byte matches no plain
    // ASCII entry.
    std::string ext = utf8_text(last->substr(dot + 1));
    gchar* lower = g_utf8_strdown(ext.c_str(), static_cast<gssize>(ext.size()));
    std::string folded = lower;
    g_free(lower);
    for (auto entry : list)
        if (folded == entry)
            return true;
    return false;
}

ConvertSource probe_source(const std::string& path, const MediaProber& probe) {
    ConvertSource row;
    row.path = utf8_text(path);
    if (auto last = last_component(path))
        row.name = utf8_text(*last);
    // A failed stat leaves the size at 0 and is no error by itself; the prober reports an
    // unreadable file.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        row.size = static_cast<std::uint64_t>(st.st_size);
    if (!has_media_extension(path, kConvertExtensions)) {
        row.error = "format";
        return row;
    }
    auto info = probe(path);
    if (!info) {
        row.error = "unreadable";
    } else if (!info->has_video && !info->has_audio) {
        row.error = "format";
    } else {
        row.info = std::move(*info);
    }
    return row;
}

std::vector<ConvertSource> convert_probe_rows(const std::vector<std::string>& paths,
                                              const MediaProber& probe) {
    std::vector<ConvertSource> rows;
    // The limit counts paths looked at, not rows kept: with a folder among the first fifty, at
    // most 49 rows come back.
    for (std::size_t i = 0; i < paths.size() && i < kMaxDroppedFiles; ++i) {
        ConvertSource row = probe_source(paths[i], probe);
        if (is_regular_file(paths[i]))
            rows.push_back(std::move(row));
    }
    return rows;
}

OrderedJson video_info_json(const VideoInfo& v) {
    OrderedJson j;
    j["duration"] = v.duration;
    j["width"] = v.width;
    j["height"] = v.height;
    j["fps"] = v.fps;
    j["hasVideo"] = v.has_video;
    j["hasAudio"] = v.has_audio;
    j["playable"] = v.playable;
    j["codec"] = v.codec;
    return j;
}

OrderedJson convert_source_json(const ConvertSource& row) {
    OrderedJson j;
    j["path"] = row.path;
    j["name"] = row.name;
    j["size"] = row.size;
    // A default OrderedJson is null, so the key is present even without a value.
    j["info"] = row.info ? video_info_json(*row.info) : OrderedJson();
    j["error"] = row.error ? OrderedJson(*row.error) : OrderedJson();
    return j;
}

OrderedJson convert_sources_json(const std::vector<ConvertSource>& rows) {
    OrderedJson a = OrderedJson::array();
    for (const auto& r : rows)
        a.push_back(convert_source_json(r));
    return a;
}

} // namespace kr
