#pragma once
// The open-file dialog: shown on the main thread while the calling worker waits for the answer, as long as
// the user takes. No title and no starting folder; one filter. Extensions match in any letter case.
#include <optional>
#include <string>
#include <vector>

namespace kr {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot: "mp4"
};

// The chosen paths in the dialog's order (one at most without `multiple`); none when cancelled.
// Call it from a worker thread; on the main thread it runs the dialog in a nested loop.
std::optional<std::vector<std::string>> open_file_dialog(const FileFilter& filter, bool multiple);

// "*.mp4" written so that it also matches "CLIP.MP4": "*.[mM][pP]4".
std::string case_insensitive_pattern(const std::string& extension);

} // namespace kr
