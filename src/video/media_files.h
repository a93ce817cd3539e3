#pragma once
// Which files the player and the converter accept, and the converter's row for one file.
#include "base/json.h"
#include "platform/platform.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr std::array<std::string_view, 3> kVideoExtensions = {"mp4", "mov", "m4v"};
inline constexpr std::array<std::string_view, 2> kSubtitleExtensions = {"srt", "vtt"};
// Styled subtitles: taken when dropped, read as their timed lines without the styling.
inline constexpr std::array<std::string_view, 2> kStyledSubtitleExtensions = {"ass", "ssa"};
inline constexpr std::array<std::string_view, 11> kConvertExtensions = {
    "mp4", "mov", "m4v", "3gp", "avi", "mpg", "mpeg", "m4a", "mp3", "wav", "aac"};

// A path or name as text for the pages: invalid UTF-8 replaced.
std::string utf8_text(std::string_view bytes);
// The last component, ignoring trailing slashes; none for "/", "", "." and "..".
std::optional<std::string_view> last_component(std::string_view path);
bool is_regular_file(const std::string& path);

// The extension of the path's last component, lower-cased (full Unicode), equals an entry. A component
// without a dot, or whose only dot is its first character, has none.
bool has_media_extension(std::string_view path, std::span<const std::string_view> list);

// One row of the converter's file list.
struct ConvertSource {
    std::string path; // as text (invalid UTF-8 replaced)
    std::string name;
    std::uint64_t size = 0;
    std::optional<VideoInfo> info;
    std::optional<std::string> error; // "format" or "unreadable"
};

using MediaProber = std::function<PResult<VideoInfo>(const std::string& path)>;

ConvertSource probe_source(const std::string& path, const MediaProber& probe);

// Rows of dropped paths: the first 50, only existing regular files, in order.
std::vector<ConvertSource> convert_probe_rows(const std::vector<std::string>& paths,
                                              const MediaProber& probe);

OrderedJson video_info_json(const VideoInfo& info);
OrderedJson convert_source_json(const ConvertSource& row);
OrderedJson convert_sources_json(const std::vector<ConvertSource>& rows);

inline constexpr std::size_t kMaxDroppedFiles = 50;

} // namespace kr
