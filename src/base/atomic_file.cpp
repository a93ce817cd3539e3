/*
 * Replaces a file by writing a hidden temporary beside it and renaming that over the target. The
 * order is what protects the old content: permissions, bytes, flush and close must all succeed
 * before the rename. Each failure up to and including the rename removes the temporary and becomes
 * an error text.
 */
#include "base/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kr {
namespace {

std::string failure(const std::filesystem::path& path, const char* step, int error) {
    return "could not " + std::string(step) + " " + path.string() + ": " + std::strerror(error);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The rename is durable only once the folder entry itself reaches the disk; failing that is not an error
// for the caller (the new content is in place), so it is best effort.
void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   std::optional<mode_t> mode) {
    // A bare file name has an empty parent, which create_directories would reject, so it becomes
    // the current folder.
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return fail("could not create " + folder.string() + ": " + ec.message());

    // For "a.json" the template is ".a.json.XXXXXX", and mkostemp fills in the X's in place.
    // Sharing the folder keeps the rename within one file system.
    std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(failure(path, "write", errno));
    auto abandon = [&](const char* step) {
        // Saved first, because close and unlink may overwrite errno.
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(failure(path, step, error));
    };
    if (mode && ::fchmod(fd, *mode) != 0)
        return abandon("write");
    if (!write_all(fd, bytes))
        return abandon("write");
    if (::fsync(fd) != 0)
        return abandon("flush");
    // `abandon` is not used here, as it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(failure(path, "write", error));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(failure(path, "replace", error));
    }
    sync_folder(folder);
    return {};
}

} // namespace kr
