#pragma once
// New files that never replace one another: a name is claimed by creating the file exclusively, so two
// writers that pick a name at the same moment always end up with two files.
#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kr {

// "<stem> (<n>).<ext>" beside `path` (no dot when `path` has no extension).
std::filesystem::path numbered_variant(const std::filesystem::path& path, unsigned n);

// Claims `path`, else the first free of its numbered variants 2..999, by creating an empty file there
// exclusively. The caller fills the claimed file (write_file_atomically renames over it) or removes it.
// Fails when every name is taken or the folder does not let us create files.
Result<std::filesystem::path> claim_unique_path(const std::filesystem::path& path);

// Writes `bytes` under a freshly claimed name: the content goes to a temporary file that is renamed over the
// claim, so the name never holds a partial file; on failure the claim is removed again. Answers the name.
Result<std::filesystem::path> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// The local time as "YYYYMMDD-HHMMSS", for the names of files kept aside.
std::string aside_stamp();

// Moves `from` (a file or a folder) to `to`, else to the first free of its numbered variants 2..999, never
// replacing anything there. Answers the name it took.
Result<std::filesystem::path> move_to_unique_path(const std::filesystem::path& from, const std::filesystem::path& to);

// The permission bits a newly created file gets from 0666 and the process umask, read without changing it.
mode_t default_file_mode();

// The permission bits for new content written over `path`: those of the regular file there now (a private file
// stays private), else default_file_mode().
mode_t replacing_file_mode(const std::filesystem::path& path);

} // namespace kr
