#pragma once
// Test-only tar builder (libarchive): packages with any entry names, including hostile ones.
#include <cstdint>
#include <string>
#include <vector>

namespace kr::update::testing {

struct TarEntry {
    enum Kind { File, Dir, Symlink, Hardlink };
    std::string name;
    Kind kind = File;
    std::string data; // file content, or the link target
    int mode = 0644;
};

enum class Compression { Gzip, Xz, None };

[[nodiscard]] std::vector<std::uint8_t> make_tar(const std::vector<TarEntry>& entries,
                                                 Compression compression = Compression::Gzip);

} // namespace kr::update::testing
