/*
 * Serves allowed local files over HTTP on the loopback address, to requests whose URL carries the
 * server's token. The first successful base() opens the listener and starts one thread, which runs
 * a poll loop over the connections. Received bytes gather in a connection's buffer; next_request
 * cuts off one head, parse_media_request and answer turn it into an Answer, and write_some sends
 * that text and then the file in chunks. Callers and the loop share one state, whose mutex guards
 * the allowed paths. The destructor wakes the loop and joins it before closing the descriptors.
 */
#include "video/media_server.h"

#include <glib.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/random.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kr {

// The constructor sets origin and token, which then stay as they are. start writes listener, wake
// and port before it creates the thread, so the loop can read the port without the lock. files may
// change while the loop runs and needs the mutex, which is mutable because answer() sees a const
// Shared.
struct MediaServer::Shared {
    std::string origin;
    mutable std::mutex mutex;
    // Exact path strings; a request must decode to the same bytes, with no normalising of "..",
    // links or doubled slashes.
    std::set<std::string> files;
    // Stays -1 until start succeeds; base() tests it to decide whether to start.
    int listener = -1;
    std::uint16_t port = 0;
    std::string token;
    int wake = -1; // an eventfd that ends the server's loop
    std::thread thread;
    // Atomic because the loop reads it without taking the mutex.
    std::atomic<bool> stopping{false};
};

namespace {

// Once more than this is buffered, reading stops, and a buffer that still holds no end of head is
// refused with 400.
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
    // Two hex digits a byte make 32 characters, none of which needs escaping in a URL.
    for (unsigned char c : raw) {
        t += hex[c >> 4];
        t += hex[c & 15];
    }
    return t;
}


std::string lower(std::string s) {
    // ASCII only and independent of the locale, which suits header names and file extensions.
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

// An answer under way: its head (or a whole refusal), then a byte range of a file read as the socket takes it.
struct Answer {
    // Holds the head first, then is reused as the buffer for each chunk of the file.
    std::string text;
    // An open descriptor owned by this answer, or -1. There is no destructor: write_some closes it
    // after a complete answer, Connection::close() when the connection ends.
    int file = -1;
    std::uint64_t offset = 0, left = 0;
    bool close_after = false;
};

// A refusal always ends the connection: what follows on it is not trusted to be framed.
Answer refuse(int status, const std::string& origin, const std::string& extra = {}) {
    // The reason phrase doubles as the body. Anything in extra must be whole header lines, each
    // ending in CRLF, because the blank line follows directly.
    std::string body = reason(status);
    Answer a;
    a.text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
             "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nAccess-Control-Allow-Origin: " + origin + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    a.close_after = true;
    return a;
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
    // Nineteen digits at most reach 9999999999999999999, which is below 2^64, so the sum below
    // cannot overflow. Longer numbers are refused even if they have leading zeros.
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


// The answer to one request.
Answer answer(const MediaRequest& r, const MediaServer::Shared& s) {
    const std::string& origin = s.origin;
    // The Host header must name the literal address and port, so a page that reaches this port
    // through some other host name, "localhost" included, gets 403.
    std::string expected_host = "127.0.0.1:" + std::to_string(s.port);
    if (r.host != expected_host)
        return refuse(403, origin);
    if (r.method != "GET" && r.method != "HEAD")
        return refuse(405, origin, "Allow: GET, HEAD\r\n");
    // Bodies are not read. Without this refusal, which also closes the connection, the body's
    // bytes would be taken for the next request.
    if (r.has_body)
        return refuse(400, origin);
    const std::string prefix = "/" + s.token + "/";
    std::string_view target = r.target;
    if (auto q = target.find('?'); q != std::string_view::npos)
        target = target.substr(0, q);
    // The target must be longer than the prefix, so the token with no path behind it is refused as
    // well.
    if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0)
        return refuse(403, origin);
    std::string path;
    // open() stops at a NUL byte while the lookup compares the whole string, so a path holding one
    // is refused before the two could disagree.
    if (!percent_decode(target.substr(prefix.size()), path) || path.find('\0') != std::string::npos)
        return refuse(404, origin);
    {
        // Held for the lookup only, so opening and reading the file never keep allow() waiting.
        std::lock_guard lock(s.mutex);
        if (!s.files.contains(path))
            return refuse(404, origin);
    }
    // O_NONBLOCK keeps the open of a FIFO without a writer from blocking the one thread that
    // serves everybody. The type is then checked on the open descriptor, so the check and the
    // later reads concern the same file.
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (file >= 0)
            ::close(file);
        return refuse(404, origin);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // An empty file has no last byte; 0 stands in, and the length below is set to 0 separately.
    std::uint64_t first = 0, last = size ? size - 1 : 0;
    int status = 200;
    if (!r.range.empty()) {
        // An empty file satisfies no range, so a request with a range for it gets 416, and one
        // without gets 200 with length 0.
        if (!parse_byte_range(r.range, size, first, last)) {
            ::close(file);
            return refuse(416, origin, "Content-Range: bytes */" + std::to_string(size) + "\r\n");
        }
        status = 206;
    }
    // Both ends are inclusive: bytes 0-499 are 500 bytes.
    const std::uint64_t length = size == 0 ? 0 : last - first + 1;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                       "\r\nContent-Type: " + media_content_type(path) +
                       "\r\nContent-Length: " + std::to_string(length) + "\r\nAccept-Ranges: bytes\r\n";
    if (status == 206)
        head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                std::to_string(size) + "\r\n";
    head += "Access-Control-Allow-Origin: " + origin + "\r\nCache-Control: no-store\r\n";
    // The parser has lower-cased the value, so "Close" matches too.
    const bool close_after = r.connection == "close";
    head += close_after ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    Answer out;
    out.text = std::move(head);
    out.close_after = close_after;
    // HEAD gets the same headers as GET, with the real length, but no body. With nothing to send
    // the descriptor is closed here; otherwise the Answer takes it over.
    if (r.method == "GET" && length > 0) {
        out.file = file;
        out.offset = first;
        out.left = length;
    } else {
        ::close(file);
    }
    return out;
}

using Clock = std::chrono::steady_clock;

// Open connections at most; past it a new one takes the place of the connection idle the longest.
constexpr std::size_t kMaxConnections = 32;
// A connection that sends no request head for this long is closed.
constexpr auto kIdleLimit = std::chrono::seconds(10);
// An answer whose reader takes nothing for this long is abandoned (a paused player asks again by range).
constexpr auto kStallLimit = std::chrono::seconds(120);
// After a full descriptor table with nothing to drop, new connections wait this long in the backlog.
constexpr auto kAcceptPause = std::chrono::milliseconds(200);

// One client's socket, unread input and current answer. It has no destructor, and a moved-from
// object still holds the same descriptor numbers, so whoever drops a live connection must call
// close() exactly once.
struct Connection {
    int fd = -1;
    std::string in;
    Answer out;
    std::size_t sent = 0;    // of out.text
    Clock::time_point since; // the last progress either way

    // Text may be used up while file bytes are still to be read, so both tests are needed. The
    // result also picks the poll event and the time limit.
    bool answering() const { return sent < out.text.size() || out.left > 0; }
    // Counted from the last progress, not from the start: a long download stays open as long as
    // its reader takes something within every 120 seconds.
    Clock::time_point deadline() const {
        return since + (answering() ? Clock::duration(kStallLimit) : Clock::duration(kIdleLimit));
    }
    void close() {
        if (out.file >= 0)
            ::close(out.file);
        ::close(fd);
    }
};

// Starts the answer to the next whole request in the buffer, when no answer is under way.
void next_request(Connection& c, const MediaServer::Shared& s) {
    if (c.answering())
        return;
    // The buffer may hold part of a head, a whole one, or several sent together; an incomplete one
    // waits for more input.
    auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (c.in.size() > kMaxHead) {
            c.out = refuse(400, s.origin);
            c.sent = 0;
        }
        return;
    }
    MediaRequest r;
    const std::string head = c.in.substr(0, end);
    // Bytes behind the blank line stay in the buffer as the start of the next request.
    c.in.erase(0, end + 4);
    c.out = parse_media_request(head, r) ? answer(r, s) : refuse(400, s.origin);
    c.sent = 0;
}

// Sends what the socket takes, the file read a chunk at a time; false when the connection ends.
bool write_some(Connection& c, const MediaServer::Shared& s) {
    for (;;) {
        if (c.sent < c.out.text.size()) {
            ssize_t n = ::send(c.fd, c.out.text.data() + c.sent, c.out.text.size() - c.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            // The socket is full. The connection stays open, and the loop calls again when poll
            // reports room.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (n <= 0)
                return false;
            c.sent += std::size_t(n);
            c.since = Clock::now();
            continue;
        }
        if (c.out.left > 0) {
            // One chunk at a time: a seek through a large recording never holds more.
            c.out.text.resize(std::size_t(std::min<std::uint64_t>(kChunk, c.out.left)));
            ssize_t n = ::pread(c.out.file, c.out.text.data(), c.out.text.size(), off_t(c.out.offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false; // the file shrank: the length promised cannot be kept
            c.out.text.resize(std::size_t(n));
            c.sent = 0;
            // These advance when bytes are read from the file, not when they are sent; what is
            // read but unsent is tracked by sent and the text's size.
            c.out.offset += std::uint64_t(n);
            c.out.left -= std::uint64_t(n);
            continue;
        }
        if (c.out.close_after)
            return false;
        // The answer is complete. Its descriptor must be closed before the Answer is replaced, or
        // the number would be lost and the descriptor leak.
        if (c.out.file >= 0)
            ::close(c.out.file);
        c.out = Answer{};
        c.sent = 0;
        c.since = Clock::now();
        next_request(c, s); // a request sent behind the last one
        // Still answering means a buffered request has just been answered, so the loop goes on to
        // send it; no poll event would announce input that was already read.
        if (!c.answering())
            return true;
    }
}

// Reads what arrived; false when the connection ends.
bool read_some(Connection& c, const MediaServer::Shared& s) {
    char chunk[4096];
    // Takes 4096 bytes a turn and stops above the head limit, so the buffer never passes 20480
    // bytes; the rest waits in the socket.
    while (c.in.size() <= kMaxHead) {
        ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
            return false;
        c.in.append(chunk, std::size_t(n));
        c.since = Clock::now();
    }
    next_request(c, s);
    // Tries to send at once instead of waiting a round for poll to report the socket writable.
    return !c.answering() || write_some(c, s);
}

// Closes the connection that has waited longest for a request head; false when every one is answering.
bool drop_oldest_idle(std::vector<Connection>& conns) {
    // Answering connections are passed over, so a running download is never cut to make room.
    auto oldest = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it)
        if (!it->answering() && (oldest == conns.end() || it->since < oldest->since))
            oldest = it;
    if (oldest == conns.end())
        return false;
    oldest->close();
    conns.erase(oldest);
    return true;
}

// Accepts what waits in the backlog, within the cap.
void accept_some(int listener, std::vector<Connection>& conns, Clock::time_point& listen_again) {
    // Bounded, so a flood of new connections cannot keep the loop from those it already has.
    for (int i = 0; i < 64; ++i) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors or memory: closing an idle connection frees some, and the
                // accept is tried again.
                if (drop_oldest_idle(conns))
                    continue;
                // The backlog stays readable while nothing can be accepted, so without a pause
                // poll would return at once, over and over.
                listen_again = Clock::now() + kAcceptPause;
            }
            return; // the backlog is empty, or the listener is shut down
        }
        // At the cap the newcomer replaces the longest idle connection; if all of them are
        // answering, the newcomer is closed instead.
        if (conns.size() >= kMaxConnections && !drop_oldest_idle(conns)) {
            ::close(fd);
            continue;
        }
        Connection c;
        c.fd = fd;
        c.since = Clock::now();
        conns.push_back(std::move(c));
    }
}

// The server's one thread: every connection in one poll loop, so a crowd of idle connections costs no thread
// and, within the cap, a descriptor each.
void serve_loop(int listener, int wake, std::weak_ptr<MediaServer::Shared> weak) {
    std::vector<Connection> conns;
    std::vector<pollfd> fds;
    Clock::time_point listen_again{};
    for (;;) {
        auto now = Clock::now();
        const bool listening = now >= listen_again;
        // Rebuilt every round with revents at zero. Slot 0 is the wake descriptor and slot 1 the
        // listener, so connection i sits at i + 2. poll ignores a descriptor of -1, which is how
        // the accept pause works.
        fds.assign({pollfd{wake, POLLIN, 0}, pollfd{listening ? listener : -1, POLLIN, 0}});
        auto deadline = listening ? now + std::chrono::hours(1) : listen_again;
        for (const auto& c : conns) {
            fds.push_back(pollfd{c.fd, short(c.answering() ? POLLOUT : POLLIN), 0});
            deadline = std::min(deadline, c.deadline());
        }
        // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and spin until the
        // deadline passed.
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - now, Clock::duration(0)));
        // After a signal the revents are still zero, so the round below only checks deadlines.
        if (::poll(fds.data(), fds.size(), int(wait.count())) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break; // stopping
        auto s = weak.lock();
        if (!s || s->stopping)
            break;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < conns.size(); ++i) {
            Connection& c = conns[i];
            const short ev = fds[i + 2].revents;
            bool alive = true;
            if (ev & (POLLERR | POLLNVAL))
                alive = false;
            else if (ev & POLLOUT)
                alive = write_some(c, *s);
            else if (ev & (POLLIN | POLLHUP))
                alive = read_some(c, *s);
            // Checked after the reading and writing, so progress made in this round counts.
            if (alive && Clock::now() >= c.deadline())
                alive = false;
            if (alive) {
                // Live connections move forward over the closed ones, keeping their order. A move
                // onto itself is skipped, since it could empty the strings.
                if (kept != i)
                    conns[kept] = std::move(c);
                ++kept;
            } else {
                c.close();
            }
        }
        // The tail holds closed or moved-from entries, so dropping it must not close anything.
        conns.resize(kept);
        // New connections come last because accepting changes conns, and the indexes into fds
        // would no longer fit.
        if (listening && (fds[1].revents & POLLIN))
            accept_some(listener, conns, listen_again);
    }
    for (auto& c : conns)
        c.close();
}

Result<void> start(const std::shared_ptr<MediaServer::Shared>& s) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname below reads back which.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first, because close() may overwrite errno.
        int e = errno;
        ::close(fd);
        return fail(std::string(std::strerror(e)));
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int e = errno;
        ::close(fd);
        return fail(std::string(std::strerror(e)));
    }
    // Set before the loop reads them; base() holds the mutex meanwhile.
    s->listener = fd;
    s->wake = wake;
    s->port = ntohs(addr.sin_port);
    // Thread creation can throw when the system is short of threads. The state is then put back to
    // "not started", so a later base() can try again.
    try {
        s->thread = std::thread(serve_loop, fd, wake, std::weak_ptr<MediaServer::Shared>(s));
    } catch (const std::system_error& e) {
        ::close(fd);
        ::close(wake);
        s->listener = s->wake = -1;
        s->port = 0;
        return fail(std::string(e.what()));
    }
    return {};
}

} // namespace

bool parse_media_request(std::string_view head, MediaRequest& r) {
    // The head comes without its closing blank line. On failure r may already be partly filled, so
    // callers use it only after true.
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    auto a = line.find(' ');
    auto b = line.rfind(' ');
    // Exactly three words: a target holding a space is no request of ours.
    if (a == std::string_view::npos || b == a || line.substr(a + 1, b - a - 1).find(' ') != std::string_view::npos)
        return false;
    r.method = std::string(line.substr(0, a));
    r.target = std::string(line.substr(a + 1, b - a - 1));
    r.version = std::string(line.substr(b + 1));
    if (!r.version.starts_with("HTTP/1."))
        return false;
    // Exactly one Host line is required: none or two refuse the request. Of repeated Range or
    // Connection lines the last one counts.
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

// Takes one range and gives inclusive ends inside the file; first and last are untouched on
// failure. With size 1000, "bytes=-200" gives 800-999, "bytes=900-5000" gives 900-999, and
// "bytes=1000-" is refused.
bool parse_byte_range(std::string_view spec, std::uint64_t size, std::uint64_t& first, std::uint64_t& last) {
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
        // Asking for more last bytes than the file has means the whole file, and the test keeps
        // the subtraction from wrapping.
        first = y >= size ? 0 : size - y;
        last = size - 1;
        return true;
    }
    // This also refuses size 0, which makes size - 1 below valid.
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

// Turns "%2F" into 2 * 16 + 15 = 47, a slash. A plus sign stays a plus sign, and a cut or non-hex
// escape fails, with out left partly filled.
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
    // A dot in a folder name does no harm: "/a.b/clip" gives "b/clip", which matches no entry.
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

// The order matters: set the flag, wake the poll, join, then close. The loop polls both
// descriptors until it ends, and a descriptor closed earlier could be reused by other code
// meanwhile.
MediaServer::~MediaServer() {
    std::thread thread;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
        if (m_shared->wake >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(m_shared->wake, &one, sizeof one);
        }
        // Moved out under the lock but joined outside it, since the loop may need the mutex to
        // finish a request.
        thread = std::move(m_shared->thread);
    }
    if (thread.joinable())
        thread.join();
    if (m_shared->listener >= 0)
        ::close(m_shared->listener);
    if (m_shared->wake >= 0)
        ::close(m_shared->wake);
}

// The file need not exist yet; existence and type are checked at each request.
void MediaServer::allow(const std::string& path) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->files.insert(path);
}

bool MediaServer::allowed(const std::string& path) const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->files.contains(path);
}

// Starts the server on first use. The lock makes simultaneous first calls start it once, and after
// a failure the next call tries again. The result ends in a slash, ready for a percent-encoded
// path.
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
    // Needs no lock, as the token does not change after construction.
    return m_shared->token;
}

MediaServer& MediaServer::shared() {
    // Never deleted, so no destructor runs at exit while other code might still use the server.
    static MediaServer* server = new MediaServer("app://localhost");
    return *server;
}

Result<void> allow_asset_path(const std::string& path) {
    MediaServer::shared().allow(path);
    return {};
}

} // namespace kr
