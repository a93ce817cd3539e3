/*
 * Finds a free name by trying the wanted path and then its numbered variants, letting the kernel
 * refuse a taken one. Claiming creates an empty file that write_new_file then replaces with the
 * content, while moving renames straight onto the free name. The mode functions work out
 * permission bits, which write_new_file passes on with the content.
 */
#include "base/unique_file.h"

#include "base/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace kr {
namespace fs = std::filesystem;

fs::path numbered_variant(const fs::path& path, unsigned n) {
    // Only the last extension is split off: "a.tar.gz" with 2 becomes "a.tar (2).gz".
    const std::string stem = path.stem().string();
    const std::string ext = path.extension().string(); // with its dot, or empty
    return path.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
}

Result<fs::path> claim_unique_path(const fs::path& path) {
    constexpr unsigned kLastNumber = 999;
    for (unsigned n = 1; n <= kLastNumber; ++n) {
        const fs::path candidate = n == 1 ? path : numbered_variant(path, n);
        // O_EXCL makes the check and the creation one step; testing for the file first would let
        // another writer take the name in between.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // Only a taken name is worth another number; a missing folder or denied access would fail
        // the same way again.
        if (errno != EEXIST)
            return fail("could not create " + candidate.string() + ": " + std::strerror(errno));
    }
    return fail("no free file name for " + path.string() + " (numbers up to " + std::to_string(kLastNumber) +
                " are taken)");
}

Result<fs::path> write_new_file(const fs::path& path, std::string_view bytes) {
    auto claimed = claim_unique_path(path);
    if (!claimed)
        return claimed;
    if (auto written = write_file_atomically(*claimed, bytes, default_file_mode()); !written) {
        std::error_code ec;
        // The error_code form does not throw on a filesystem error, so the caller still gets the
        // reason the write failed.
        fs::remove(*claimed, ec);
        return fail(written.error());
    }
    return claimed;
}

std::string aside_stamp() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

Result<fs::path> move_to_unique_path(const fs::path& from, const fs::path& to) {
    constexpr unsigned kLastNumber = 999;
    for (unsigned n = 1; n <= kLastNumber; ++n) {
        const fs::path candidate = n == 1 ? to : numbered_variant(to, n);
        // No placeholder is claimed first, as a folder cannot be renamed over a file. The flag
        // makes the kernel refuse an existing target in the same step.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return candidate;
        if (errno != EEXIST)
            return fail("could not move " + from.string() + " to " + candidate.string() + ": " + std::strerror(errno));
    }
    return fail("no free file name for " + to.string() + " (numbers up to " + std::to_string(kLastNumber) +
                " are taken)");
}

mode_t default_file_mode() {
    // umask() both reads and sets, which races with other threads creating files; /proc has it read-only.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                // The value is octal: a umask of 0022 gives 0666 & ~0022 = 0644. stoul throws when
                // it finds no number, which leads to the fallback below.
                return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            } catch (...) {
                break;
            }
        }
    }
    return 0644;
}

mode_t replacing_file_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 0777;
    return default_file_mode();
}

} // namespace kr
