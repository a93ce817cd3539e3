#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace kr::update {
namespace {

// Caps against archives that expand without end; a real install tree is far below both.
constexpr std::size_t kMaxEntries = 100000;
constexpr std::uint64_t kMaxUnpackedBytes = 4ull << 30;

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string unsafe(std::string_view name) {
    return "the update package holds an unsafe entry: " + std::string(name);
}

// The entry's path inside the tree as clean components, or nothing when it would leave the tree.
// An empty result is the root itself ("./").
std::optional<std::vector<std::string>> tree_path(std::string_view name) {
    if (name.empty() || name.front() == '/')
        return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        std::string_view part =
            name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// A link target, read from the link's own folder, must stay inside the tree. Absolute targets never do.
bool link_stays_inside(const std::vector<std::string>& link_path, std::string_view target) {
    if (target.empty() || target.front() == '/')
        return false;
    std::vector<std::string> at(link_path.begin(), link_path.end() - 1);
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t slash = target.find('/', start);
        std::string_view part =
            target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") {
            if (at.empty())
                return false;
            at.pop_back();
        } else if (!part.empty() && part != ".") {
            at.emplace_back(part);
        }
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return true;
}

bool inside(const fs::path& p, const fs::path& root) {
    auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end();
}

Result<void> extract(archive* in, const fs::path& staging) {
    std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
    if (!out)
        return fail(std::string("out of memory"));
    // Every write warning fails the install: the staging folder is new, so a warning means the archive
    // tried something odd (a name twice, a path through a link).
    // Absolute paths are ours (staging/...): names were already checked, so the absolute-path guard is off;
    // the symlink guard still stops any write that would pass through a link.
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                       ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
    archive_entry* entry = nullptr;
    while (true) {
        int rc = archive_read_next_header(in, &entry);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc < ARCHIVE_WARN)
            return fail("the update package is not a valid archive: " +
                        std::string(archive_error_string(in) ? archive_error_string(in) : "read error"));
        if (++entries > kMaxEntries)
            return fail(std::string("the update package holds too many entries"));
        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        auto parts = tree_path(name);
        if (!parts)
            return fail(unsafe(name));
        if (archive_entry_hardlink(entry))
            return fail(unsafe(name));
        mode_t type = archive_entry_filetype(entry);
        if (parts->empty()) {
            if (type != AE_IFDIR)
                return fail(unsafe(name));
            continue; // the root itself: the staging folder already stands for it
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*parts, target))
                return fail(unsafe(name));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return fail(unsafe(name));
        }
        fs::path dest = staging;
        for (const auto& p : *parts)
            dest /= p;
        archive_entry_set_pathname(entry, dest.c_str());
        // No set-id or sticky bits from a downloaded archive; folders stay writable for us so a failed
        // install can always be cleaned up.
        mode_t perm = archive_entry_perm(entry) & 0777;
        if (type == AE_IFDIR)
            perm |= 0700;
        archive_entry_set_perm(entry, perm);
        if (type == AE_IFREG) {
            bytes += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
            if (bytes > kMaxUnpackedBytes)
                return fail(std::string("the update package unpacks too large"));
        }
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return fail("could not unpack " + name + ": " +
                        std::string(archive_error_string(out.get()) ? archive_error_string(out.get())
                                                                    : "write error"));
        if (type == AE_IFREG) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            while ((rc = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    return fail("could not unpack " + name + ": " +
                                std::string(archive_error_string(out.get()) ? archive_error_string(out.get())
                                                                            : "write error"));
            }
            if (rc != ARCHIVE_EOF)
                return fail("the update package is not a valid archive: " +
                            std::string(archive_error_string(in) ? archive_error_string(in) : "read error"));
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return fail("could not unpack " + name + ": " +
                        std::string(archive_error_string(out.get()) ? archive_error_string(out.get())
                                                                    : "write error"));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return fail(
            "could not unpack the update package: " +
            std::string(archive_error_string(out.get()) ? archive_error_string(out.get()) : "write error"));
    return {};
}

bool marker_ok(const fs::path& root) {
    struct stat st {};
    fs::path marker = root / kReleaseMarker;
    if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::ifstream in(marker);
    std::string line;
    std::getline(in, line);
    return line.starts_with(std::string(kMarkerOwner) + " ");
}

// Links are checked by name while unpacking; this catches chains of links that only leave the tree
// together.
Result<void> check_tree(const fs::path& staging, const InstallLayout& layout) {
    std::error_code ec;
    fs::path base = fs::canonical(staging, ec);
    if (ec)
        return fail("could not read the staging folder: " + ec.message());
    for (auto it = fs::recursive_directory_iterator(staging, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec))
            continue;
        fs::path resolved = fs::weakly_canonical(it->path(), ec);
        // A loop of links makes the resolution fail: the package is refused like one that leaves the tree.
        if (ec || !inside(resolved, base))
            return fail(unsafe(it->path().lexically_relative(staging).string()));
    }
    if (ec)
        return fail("could not read the staging folder: " + ec.message());
    if (!marker_ok(staging))
        return fail("the update package holds no " + std::string(kReleaseMarker) + " marker");
    struct stat st {};
    fs::path exe = staging / layout.exe_relative;
    if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return fail("the update package holds no program at " + layout.exe_relative.string());
    return {};
}

} // namespace

Result<InstallLayout> install_layout_for(const fs::path& exe) {
    fs::path bin = exe.parent_path();
    if (bin.filename() != "bin" || bin.parent_path().empty())
        return fail("the program at " + exe.string() + " is not inside an install tree (<root>/bin/)");
    // A build folder also has bin/kr-desktop; replacing it with a package would wipe the build.
    std::error_code ec;
    if (fs::exists(bin.parent_path() / "CMakeCache.txt", ec))
        return fail("the program at " + exe.string() + " runs from a build folder, which is never replaced");
    if (auto own = check_own_tree(bin.parent_path()); !own)
        return fail(own.error());
    InstallLayout layout;
    layout.root = bin.parent_path();
    layout.exe_relative = fs::path("bin") / exe.filename();
    return layout;
}

Result<void> check_own_tree(const fs::path& root) {
    if (marker_ok(root))
        return {};
    return fail("updates are refused: " + root.string() + " is not a folder of Corvane Capture alone (it has no " +
                std::string(kReleaseMarker) + "); install the new version by hand. Nothing was changed");
}

void remove_stale_staging(const fs::path& install_root) {
    std::error_code ec;
    fs::path root = fs::canonical(install_root, ec);
    if (ec)
        return;
    const std::string prefix = "." + root.filename().string() + ".update-";
    fs::directory_iterator it(root.parent_path(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        // Only real folders of ours: a link of that name is removed, never followed.
        if (name.starts_with(prefix) && name.size() > prefix.size())
            fs::remove_all(it->path(), ignored);
    }
}

Result<fs::path> unpack_to_staging(const InstallLayout& layout, std::span<const std::uint8_t> data) {
    std::error_code ec;
    fs::path root = fs::canonical(layout.root, ec);
    if (ec || !fs::is_directory(root, ec))
        return fail("the install folder " + layout.root.string() + " is missing");
    // A crash mid-unpack or mid-swap leaves staging and old trees behind; each can be the size of a tree.
    remove_stale_staging(root);
    // Beside the root, so the final rename never crosses file systems; the canonical path has no links for
    // the symlink guard to trip over.
    std::string pattern = (root.parent_path() / ("." + root.filename().string() + ".update-XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        return fail("could not create a staging folder beside " + root.string() + ": " +
                    std::strerror(errno));
    fs::path staging(buf.data());

    auto cleanup_on_fail = [&](std::string why) -> Result<fs::path> {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return fail(std::move(why));
    };

    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    if (!in)
        return cleanup_on_fail("out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_filter_xz(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK)
        return cleanup_on_fail(
            "the update package is not a valid archive: " +
            std::string(archive_error_string(in.get()) ? archive_error_string(in.get()) : "unknown format"));
    if (auto ok = extract(in.get(), staging); !ok)
        return cleanup_on_fail(ok.error());
    if (auto ok = check_tree(staging, layout); !ok)
        return cleanup_on_fail(ok.error());
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0)
        ::chmod(staging.c_str(), st.st_mode & 07777);
    return staging;
}

Result<fs::path> swap_trees(const fs::path& staging, const fs::path& root, SwapMode mode) {
    if (mode == SwapMode::Exchange) {
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0)
            return staging;
        int err = errno;
        if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != EOPNOTSUPP)
            return fail("could not swap in the new install tree: " + std::string(std::strerror(err)));
    }
    fs::path old = staging.string() + ".old";
    if (::rename(root.c_str(), old.c_str()) != 0)
        return fail("could not move the old install tree aside: " + std::string(std::strerror(errno)));
    if (::rename(staging.c_str(), root.c_str()) != 0) {
        int err = errno;
        if (::rename(old.c_str(), root.c_str()) != 0) {
            int back = errno;
            return fail("could not swap in the new install tree (" + std::string(std::strerror(err)) +
                        ") nor put the old one back (" + std::strerror(back) + "); it lies at " +
                        old.string());
        }
        return fail("could not swap in the new install tree: " + std::string(std::strerror(err)));
    }
    return old;
}

Result<void> install_package(const InstallLayout& layout, std::span<const std::uint8_t> archive) {
    // Checked again right before anything is written: the tree may have changed since start.
    if (auto own = check_own_tree(layout.root); !own)
        return fail(own.error());
    auto staging = unpack_to_staging(layout, archive);
    if (!staging)
        return fail(staging.error());
    std::error_code ec;
    fs::path root = fs::canonical(layout.root, ec);
    if (ec)
        root = layout.root;
    auto old = swap_trees(*staging, root, SwapMode::Exchange);
    if (!old) {
        fs::remove_all(*staging, ec);
        return fail(old.error());
    }
    // The running program keeps its open files; the old tree's names are no longer needed.
    fs::remove_all(*old, ec);
    return {};
}

} // namespace kr::update
