#pragma once
// Staged replacement of the install tree.
//
// The program is installed as one folder of its own (the install root), for example
// ~/.local/lib/corvane-capture:
//   bin/kr-desktop          the program (<prefix>/bin/kr-desktop is a link to it)
//   lib/corvane/...         the media and translation libraries, found from bin/../lib/corvane
//   corvane-capture.release the marker: "net.velmor.corvanetools <version>"
// Only a root holding the marker is ever replaced: a copy run from a shared folder such as ~/.local/bin
// would otherwise have every other program's files swapped out with the package.
// An update package is a .tar.gz or .tar.xz of that folder's contents (entry names relative to the root,
// "./" prefixes allowed). It is unpacked into a fresh staging folder beside the root, checked, and then
// swapped in with one atomic rename exchange; the old tree is removed afterwards. Nothing outside the
// staging folder is written before the swap, so a refused or broken package leaves the installed program
// exactly as it was.
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace kr::update {

inline constexpr std::string_view kReleaseMarker = "corvane-capture.release";
inline constexpr std::string_view kMarkerOwner = "net.velmor.corvanetools";

struct InstallLayout {
    std::filesystem::path root;
    std::filesystem::path exe_relative{"bin/kr-desktop"};
    [[nodiscard]] std::filesystem::path exe() const { return root / exe_relative; }
};

// The layout of a program found at `exe`: its folder must be called "bin"; the root is the folder above,
// must not be a build folder (one holding CMakeCache.txt) and must hold the release marker.
[[nodiscard]] Result<InstallLayout> install_layout_for(const std::filesystem::path& exe);

// Unpacks an already verified package into a new staging folder beside the root and checks the result.
// Returns the staging folder; on failure nothing is left behind.
[[nodiscard]] Result<std::filesystem::path> unpack_to_staging(const InstallLayout& layout,
                                                              std::span<const std::uint8_t> archive);

// Removes the ".<root>.update-*" staging folders and their ".old" trees that a crash left beside the root.
// Run at start and before each unpack; never fails.
void remove_stale_staging(const std::filesystem::path& install_root);

enum class SwapMode {
    Exchange,   // renameat2(RENAME_EXCHANGE): both trees trade places in one step; where the file system
                // has no exchange, falls back to TwoRenames
    TwoRenames, // root aside, staging in, root put back when the second rename fails
};

// Puts `staging` in place of `root`. On success returns where the old tree now lies (for removal); on
// failure the root is as before.
[[nodiscard]] Result<std::filesystem::path> swap_trees(const std::filesystem::path& staging,
                                                       const std::filesystem::path& root, SwapMode mode);

// Whether `root` proves to be this program's own tree: the marker is a regular file whose first line
// names the program.
[[nodiscard]] Result<void> check_own_tree(const std::filesystem::path& root);

// check_own_tree of the installed root, unpack_to_staging (the package must carry the marker too), then swap_trees (exchange), then the old tree removed.
[[nodiscard]] Result<void> install_package(const InstallLayout& layout,
                                           std::span<const std::uint8_t> archive);

} // namespace kr::update
