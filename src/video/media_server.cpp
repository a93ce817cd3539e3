#include "video/media_server.h"

#include <glib.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kr {

struct MediaServer::Shared {
    std::string origin;
    mutable std::mutex mutex;
    std::set<std::string> files;
    int listener = -1;
    std::uint16_t port = 0;
    std::string token;
    std::thread acceptor;
    std::atomic<bool> stopping{false};
};

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kChunk = 256 * 1024;

std::string random_token() {
    unsigned char raw[16];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string t;
    for (unsigned char c : raw) {
        t += hex[c >> 4];
        t += hex[c & 15];
    }
    return t;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

struct Request {
    std::string method, target, version;
    std::string host, range, connection;
    bool has_body = false;
};

std::string lower(std::string s) {
    for (auto& c : s)
        c = char(g_ascii_tolower(c));
    return s;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

// Parses the head (request line and headers, without the blank line). False when malformed.
bool parse_head(std::string_view head, Request& r) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    auto a = line.find(' ');
    auto b = line.rfind(' ');
    if (a == std::string_view::npos || b == a)
        return false;
    r.method = std::string(line.substr(0, a));
    r.target = std::string(line.substr(a + 1, b - a - 1));
    r.version = std::string(line.substr(b + 1));
    if (!r.version.starts_with("HTTP/1."))
        return false;
    int hosts = 0;
    while (eol != std::string_view::npos) {
        head.remove_prefix(eol + 2);
        eol = head.find("\r\n");
        std::string_view h = head.substr(0, eol);
        if (h.empty())
            continue;
        auto colon = h.find(':');
        if (colon == std::string_view::npos)
            return false;
        std::string name = lower(std::string(h.substr(0, colon)));
        std::string value = trim(h.substr(colon + 1));
        if (name == "host") {
            r.host = value;
            ++hosts;
        } else if (name == "range") {
            r.range = value;
        } else if (name == "connection") {
            r.connection = lower(value);
        } else if (name == "content-length" && value != "0") {
            r.has_body = true;
        } else if (name == "transfer-encoding") {
            r.has_body = true;
        }
    }
    return hosts == 1;
}

const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 416:
        return "Range Not Satisfiable";
    default:
        return "Error";
    }
}

// A refusal always ends the connection: what follows on it is not trusted to be framed.
void refuse(int fd, int status, const std::string& origin, const std::string& extra = {}) {
    std::string body = reason(status);
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nAccess-Control-Allow-Origin: " + origin + "\r\nConnection: close\r\n" + extra +
                       "\r\n";
    (void)send_all(fd, head.data(), head.size());
    (void)send_all(fd, body.data(), body.size());
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
    if (s.empty() || s.size() > 19)
        return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + std::uint64_t(c - '0');
    }
    return true;
}

// One "bytes=a-b" range against a size: false when malformed or unsatisfiable.
bool parse_range(std::string_view spec, std::uint64_t size, std::uint64_t& first, std::uint64_t& last) {
    if (!spec.starts_with("bytes="))
        return false;
    spec.remove_prefix(6);
    if (spec.find(',') != std::string_view::npos)
        return false;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos)
        return false;
    std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
    std::uint64_t x = 0, y = 0;
    if (a.empty()) { // the last y bytes
        if (!parse_u64(b, y) || y == 0 || size == 0)
            return false;
        first = y >= size ? 0 : size - y;
        last = size - 1;
        return true;
    }
    if (!parse_u64(a, x) || x >= size)
        return false;
    if (b.empty()) {
        y = size - 1;
    } else if (!parse_u64(b, y) || y < x) {
        return false;
    }
    first = x;
    last = std::min(y, size - 1);
    return true;
}

// Answers one request; false when the connection must end.
bool serve(int fd, const Request& r, const std::shared_ptr<MediaServer::Shared>& s) {
    const std::string& origin = s->origin;
    std::string expected_host = "127.0.0.1:" + std::to_string(s->port);
    if (r.host != expected_host) {
        refuse(fd, 403, origin);
        return false;
    }
    if (r.method != "GET" && r.method != "HEAD") {
        refuse(fd, 405, origin, "Allow: GET, HEAD\r\n");
        return false;
    }
    if (r.has_body) {
        refuse(fd, 400, origin);
        return false;
    }
    const std::string prefix = "/" + s->token + "/";
    std::string_view target = r.target;
    if (auto q = target.find('?'); q != std::string_view::npos)
        target = target.substr(0, q);
    if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) {
        refuse(fd, 403, origin);
        return false;
    }
    std::string path;
    if (!percent_decode(target.substr(prefix.size()), path) || path.find('\0') != std::string::npos) {
        refuse(fd, 404, origin);
        return false;
    }
    {
        std::lock_guard lock(s->mutex);
        if (!s->files.contains(path)) {
            refuse(fd, 404, origin);
            return false;
        }
    }
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (file >= 0)
            ::close(file);
        refuse(fd, 404, origin);
        return false;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t first = 0, last = size ? size - 1 : 0;
    int status = 200;
    if (!r.range.empty()) {
        if (!parse_range(r.range, size, first, last)) {
            ::close(file);
            refuse(fd, 416, origin, "Content-Range: bytes */" + std::to_string(size) + "\r\n");
            return false;
        }
        status = 206;
    }
    const std::uint64_t length = size == 0 ? 0 : last - first + 1;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                       "\r\nContent-Type: " + media_content_type(path) +
                       "\r\nContent-Length: " + std::to_string(length) + "\r\nAccept-Ranges: bytes\r\n";
    if (status == 206)
        head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                std::to_string(size) + "\r\n";
    head += "Access-Control-Allow-Origin: " + origin + "\r\nCache-Control: no-store\r\n";
    const bool close_after = r.connection == "close";
    head += close_after ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    bool ok = send_all(fd, head.data(), head.size());
    if (ok && r.method == "GET") {
        // Streamed in chunks: a seek through a large recording never holds more than one chunk.
        std::vector<char> buf(std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(length, 1)));
        std::uint64_t off = first, left = length;
        while (ok && left > 0) {
            ssize_t n = ::pread(file, buf.data(), std::min<std::uint64_t>(buf.size(), left), off_t(off));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = false; // the file shrank: the length promised cannot be kept
                break;
            }
            ok = send_all(fd, buf.data(), std::size_t(n));
            off += std::uint64_t(n);
            left -= std::uint64_t(n);
        }
    }
    ::close(file);
    return ok && !close_after;
}

void connection(int fd, std::shared_ptr<MediaServer::Shared> s) {
    timeval idle{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    std::string buffer;
    char chunk[4096];
    for (;;) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > kMaxHead) {
                refuse(fd, 400, s->origin);
                ::close(fd);
                return;
            }
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::close(fd);
                return;
            }
            buffer.append(chunk, std::size_t(n));
        }
        Request r;
        std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        if (!parse_head(head, r)) {
            refuse(fd, 400, s->origin);
            break;
        }
        if (!serve(fd, r, s))
            break;
    }
    ::close(fd);
}

Result<void> start(const std::shared_ptr<MediaServer::Shared>& s) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int e = errno;
        ::close(fd);
        return fail(std::string(std::strerror(e)));
    }
    s->listener = fd;
    s->port = ntohs(addr.sin_port);
    std::weak_ptr<MediaServer::Shared> weak = s;
    s->acceptor = std::thread([fd, weak] {
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                    continue;
                return; // shut down
            }
            auto s = weak.lock();
            if (!s || s->stopping) {
                ::close(c);
                return;
            }
            std::thread(connection, c, std::move(s)).detach();
        }
    });
    return {};
}

} // namespace

bool percent_decode(std::string_view in, std::string& out) {
    out.clear();
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size())
            return false;
        int h = hex(in[i + 1]), l = hex(in[i + 2]);
        if (h < 0 || l < 0)
            return false;
        out += char(h * 16 + l);
        i += 2;
    }
    return true;
}

std::string media_content_type(std::string_view path) {
    auto dot = path.rfind('.');
    std::string ext =
        dot == std::string_view::npos ? std::string() : lower(std::string(path.substr(dot + 1)));
    static const std::pair<const char*, const char*> kTypes[] = {
        {"mp4", "video/mp4"},  {"m4v", "video/mp4"},   {"mov", "video/quicktime"}, {"m4a", "audio/mp4"},
        {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},   {"aac", "audio/aac"},       {"png", "image/png"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},       {"vtt", "text/vtt"},
        {"srt", "text/plain"},
    };
    for (auto [e, t] : kTypes)
        if (ext == e)
            return t;
    return "application/octet-stream";
}

MediaServer::MediaServer(std::string origin) : m_shared(std::make_shared<Shared>()) {
    m_shared->origin = std::move(origin);
    m_shared->token = random_token();
}

MediaServer::~MediaServer() {
    std::thread acceptor;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
        if (m_shared->listener >= 0)
            ::shutdown(m_shared->listener, SHUT_RDWR);
        acceptor = std::move(m_shared->acceptor);
    }
    if (acceptor.joinable())
        acceptor.join();
    if (m_shared->listener >= 0)
        ::close(m_shared->listener);
}

void MediaServer::allow(const std::string& path) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->files.insert(path);
}

bool MediaServer::allowed(const std::string& path) const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->files.contains(path);
}

Result<std::string> MediaServer::base() {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->listener < 0)
        if (auto r = start(m_shared); !r)
            return fail(r.error());
    return "http://127.0.0.1:" + std::to_string(m_shared->port) + "/" + m_shared->token + "/";
}

std::uint16_t MediaServer::port() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->port;
}

std::string MediaServer::token() const {
    return m_shared->token;
}

MediaServer& MediaServer::shared() {
    static MediaServer* server = new MediaServer("app://localhost");
    return *server;
}

Result<void> allow_asset_path(const std::string& path) {
    MediaServer::shared().allow(path);
    return {};
}

} // namespace kr
