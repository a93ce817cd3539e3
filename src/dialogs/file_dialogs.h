#pragma once
// The save and folder dialogs: GtkFileChooserNative (the desktop portal's dialog when one is present) on
// the main thread, while the asking thread waits for the user's answer as long as it takes. Call them from a
// worker; on the main thread they run a nested loop instead.
#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string>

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

} // namespace kr
