#pragma once
// Whole-file replacement that a crash or a full disk cannot leave half written: the bytes go to a temporary
// file in the same folder, are flushed to disk, and only then renamed over the target.
#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace kr {

// Creates the folder and its missing parents, then replaces `path` with `bytes`. On failure the previous
// file is untouched, no temporary file is left behind, and the error text names the path and the cause.
// `mode` sets the new file's permission bits; without it the file is private to the user (0600).
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   std::optional<mode_t> mode = std::nullopt);

} // namespace kr
