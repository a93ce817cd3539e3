#pragma once
// Test-only: everything about a folder tree that an install could change (names, kinds, modes, file
// contents, link targets), to prove a refused update left it byte-identical.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace kr::update::testing {

inline std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string value = std::to_string(st.st_mode) + ":";
        if (S_ISLNK(st.st_mode)) {
            value += "-> " + fs::read_symlink(it->path()).string();
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            value += std::string(std::istreambuf_iterator<char>(in), {});
        }
        out[fs::relative(it->path(), root).string()] = value;
    }
    return out;
}

} // namespace kr::update::testing
