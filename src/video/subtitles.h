#pragma once
// Subtitle files beside a video: finding the one that belongs to it, reading it within a size limit and
// decoding it from UTF-8 or UTF-16 (byte-order mark decides). Any thread; no state.
#include "base/json.h"
#include "base/result.h"
#include "video/subtitle_text.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

inline constexpr std::size_t kMaxSubtitleBytes = 5 * 1024 * 1024;

struct SubtitleFile {
    std::string path;
    std::string name;
    std::string text;
};

// Reads at most `limit` + 1 bytes from fd; "subTooBig" when more than `limit` arrive.
Result<std::string> read_capped(int fd, std::size_t limit);

// "subFormat" for a name that is not .srt/.vtt (or .ass/.ssa, whose dialogue comes as SRT text), "subTooBig"
// above 5 MiB (also when the file grows while it is read), else the system error's text.
Result<SubtitleFile> load_subtitle_file(const std::string& path);

// name.srt, then name.vtt; else the folder's "<stem>.*.srt|vtt", ".en." first. The first candidate decides
// even when it cannot be loaded.
std::optional<SubtitleFile> find_subtitle_for(const std::string& video_path);

OrderedJson subtitle_file_json(const SubtitleFile& s);

} // namespace kr
