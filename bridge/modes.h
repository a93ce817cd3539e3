#pragma once
// The installed Apertium pairs: mode files under "apertium/modes" in the XDG data folders, and their mode lines
// read as a list of programs with arguments. A mode line is never given to a shell: anything beyond "|",
// plain words, single quotes and the $1/$2 placeholders is refused.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cvb {

struct ModeFile {
    std::string name;          // "eng-spa", "spa-eng_US"
    std::string source_key;    // language_key of the source ("eng")
    std::string target_key;    // language_key of the target ("spa")
    std::string target_region; // "US" for a region variant, else ""
    std::filesystem::path path;
};

using Stage = std::vector<std::string>; // program, then its arguments

// $XDG_DATA_HOME, then $XDG_DATA_DIRS (default /usr/local/share:/usr/share).
std::vector<std::filesystem::path> data_dirs();
// Every pair found, the first folder winning for a name.
std::vector<ModeFile> installed_modes();
// The mode for source → target: a region variant matching the target's region first, then the plain pair,
// then any variant.
std::optional<ModeFile> find_mode(const std::vector<ModeFile>& modes, const std::string& source,
                                  const std::string& target);
// "eng-spa" → its parts; none for names that are not two language codes.
std::optional<ModeFile> mode_from_name(const std::string& name);
// The stages of a mode line, $1 as "-n" (no unknown-word marks) and $2 left out; the error names what was refused.
std::expected<std::vector<Stage>, std::string> parse_mode_line(const std::string& line);

} // namespace cvb
