#pragma once
// The file dialogs (save, folder, open), titled with the application name (the window host sets the product's):
// GtkFileChooserNative (the desktop portal's dialog when one is present)
// on the main thread, while the asking thread waits for the user's answer as long as it takes. Call them from
// a worker; on the main thread they run a nested loop instead.
#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kr {

struct SaveDialog {
    std::filesystem::path folder; // where it opens; not created
    std::string name;             // proposed file name
    std::string filter_name;      // the one file-type filter
    std::string extension;        // its only extension, without the dot
};

// The chosen path (an existing file is confirmed by the dialog), none on cancel. A choice that is not a local
// file fails.
Result<std::optional<std::filesystem::path>> run_save_dialog(const SaveDialog& dialog);

// The chosen folder, none on cancel or when the choice is not a local folder.
std::optional<std::filesystem::path> run_folder_dialog(const std::filesystem::path& start);

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot: "mp4"
};

// Open: no title and no starting folder; one filter, its extensions matched in any letter case. The chosen
// local paths in the dialog's order (one at most without `multiple`); none when cancelled.
std::optional<std::vector<std::string>> open_file_dialog(const FileFilter& filter, bool multiple);

// "*.mp4" written so that it also matches "CLIP.MP4": "*.[mM][pP]4".
std::string case_insensitive_pattern(const std::string& extension);

} // namespace kr
