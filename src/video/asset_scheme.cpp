/*
 * Serves an allowed local file as a scheme response: the decoded path must pass the media server's
 * check, then the whole file is read into memory. Every refusal is the same 404, so a page can't
 * tell a forbidden path from a missing one.
 */
#include "video/asset_scheme.h"

#include "video/media_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {

SchemeResponse serve_asset_file(const std::string& request_path) {
    auto refuse = [] { return SchemeResponse{404, "text/plain", {}, {}, "not found"}; };
    std::string path;
    std::string_view encoded = request_path;
    if (encoded.starts_with('/'))
        encoded.remove_prefix(1);
    if (!percent_decode(encoded, path) || path.find('\0') != std::string::npos ||
        !MediaServer::shared().allowed(path))
        return refuse();
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; S_ISREG then refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        std::uint64_t(st.st_size) > kMaxAssetBytes) {
        if (fd >= 0)
            ::close(fd);
        return refuse();
    }
    SchemeResponse r;
    r.content_type = media_content_type(path);
    r.bytes.resize(std::size_t(st.st_size));
    std::size_t got = 0;
    while (got < r.bytes.size()) {
        ssize_t n = ::read(fd, r.bytes.data() + got, r.bytes.size() - got);
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    ::close(fd);
    r.bytes.resize(got);
    return r;
}

} // namespace kr
