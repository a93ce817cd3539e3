/*
 * Serves HTTP on a loopback socket so that tests can talk to a real server inside their own
 * process. One accept thread reads the first request of each connection and decides its route: a
 * target under a registered prefix moves to a worker thread that keeps the connection open, while
 * other requests get a stored body or a 404 on the accept thread itself. A slow fixed reply
 * therefore holds up new connections. Resources, handlers, hit counts and the request log are
 * shared with the test under m_mutex, so they can be changed while the server runs. The destructor
 * raises m_stop, which the loops poll, and then joins the threads.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kr::test_support {

TestHttpServer::TestHttpServer() : TestHttpServer(0) {}

// The socket is already listening when the constructor returns, so a client may connect at once;
// the thread starts last because loop() needs the socket. Any setup failure aborts the test
// process.
TestHttpServer::TestHttpServer(int port) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // A server started again on its old port while that port's closed connections still linger.
    const int on = 1;
    // Must come before bind to have an effect. With port 0 the kernel picks a free port, so the
    // option is not needed.
    if (port != 0 && m_listen >= 0)
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 16) != 0)
        std::abort();
    // For port 0 the real number is known only after bind, so it is read back from the socket.
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { loop(); });
}

TestHttpServer::~TestHttpServer() {
    // The order matters. Only the accept thread adds workers, so once it is joined the list can no
    // longer grow while it is walked. The listening socket is closed last, when nothing polls it
    // any more.
    m_stop = true;
    m_thread.join();
    for (auto& t : m_workers)
        t.join();
    ::close(m_listen);
}

void TestHttpServer::drip(const std::string& path, std::vector<std::uint8_t> body, int interval_ms) {
    std::lock_guard lock(m_mutex);
    // The full length is announced although the bytes trickle out, so the client can tell that the
    // body is incomplete.
    m_resources[path] = Resource{std::move(body), true, interval_ms};
}

void TestHttpServer::serve(const std::string& path, std::vector<std::uint8_t> body, bool send_length) {
    std::lock_guard lock(m_mutex);
    // Serving a path again replaces its body. A reply already under way keeps the copy it took.
    m_resources[path] = Resource{std::move(body), send_length};
}

std::string TestHttpServer::url(const std::string& path) const {
    // The path is appended as it stands, so it must begin with "/".
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// Requests answered with 404 count too. Paths under a handler are counted without their query,
// whereas fixed paths are counted with it.
int TestHttpServer::hits(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    auto it = m_hits.find(path);
    return it == m_hits.end() ? 0 : it->second;
}

void TestHttpServer::loop() {
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        // The short timeout returns control to the m_stop test; a blocking accept would keep the
        // destructor waiting for a client.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        answer(fd);
    }
}

void TestHttpServer::handle(const std::string& prefix, HttpHandler handler) {
    std::lock_guard lock(m_mutex);
    m_handlers[prefix] = std::move(handler);
}

std::vector<HttpRequest> TestHttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy taken under the lock, so a test can inspect it while connections keep adding
    // requests.
    return m_requests;
}

namespace {

bool send_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
    }
}

} // namespace

// Reads requests from one kept-alive connection until the client closes it or the server stops.
void TestHttpServer::converse(int fd, int connection, std::string pending) {
    char buf[8192];
    // Checks before it reads, so bytes already in `pending`, such as the first request read by the
    // accept thread, are used without waiting for more. False means the server is stopping or the
    // connection closed or failed.
    auto fill_until = [&](auto done) {
        while (!done()) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, 50);
            if (m_stop)
                return false;
            if (r <= 0)
                continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    };
    while (!m_stop) {
        if (!fill_until([&] { return pending.find("\r\n\r\n") != std::string::npos; }))
            break;
        const auto head_end = pending.find("\r\n\r\n");
        std::string head = pending.substr(0, head_end);
        // Drops the head and the four bytes of the blank line, leaving `pending` at the start of
        // the body.
        pending.erase(0, head_end + 4);
        HttpRequest req;
        req.connection = connection;
        auto line_end = head.find("\r\n");
        std::string line = head.substr(0, line_end);
        auto sp1 = line.find(' ');
        // For "POST /api/x?y=1 HTTP/1.1" the spaces are at 4 and 15, so the target is the 10
        // characters between them, then split into path "/api/x" and query "y=1".
        auto sp2 = line.find(' ', sp1 + 1);
        req.method = line.substr(0, sp1);
        std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        if (auto q = target.find('?'); q != std::string::npos) {
            req.query = target.substr(q + 1);
            target.resize(q);
        }
        req.path = target;
        std::size_t length = 0;
        // `at` stands on the line break before a header, so the header starts at at + 2. The head
        // was cut before its blank line, so the last header finds no further break and ends the
        // loop.
        for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
            auto next = head.find("\r\n", at + 2);
            std::string h = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            at = next;
            auto colon = h.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = h.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
            std::string value = h.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            if (name == "content-length")
                length = std::strtoul(value.c_str(), nullptr, 10);
            // A header sent twice keeps its last value.
            req.headers[name] = value;
        }
        // Without a Content-Length the length stays 0 and the wait ends at once with an empty
        // body.
        if (!fill_until([&] { return pending.size() >= length; }))
            break;
        req.body = pending.substr(0, length);
        // Whatever follows the body belongs to the next request and stays in `pending`.
        pending.erase(0, length);
        // Copied out under the lock but called after it is released, so a handler may use the
        // server's own methods without deadlock and does not block other connections.
        HttpHandler handler;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(req);
            ++m_hits[req.path];
            // For "/api/login/x" with prefixes "/api" and "/api/login", the lengths 4 and 10 make
            // the second win. The >= lets an empty prefix match as a catch-all.
            std::size_t best = 0;
            for (const auto& [prefix, h] : m_handlers)
                if (req.path.starts_with(prefix) && prefix.size() >= best) {
                    best = prefix.size();
                    handler = h;
                }
        }
        // Handlers are looked up again for each request. One that matches no prefix gets a 404
        // here, even if a fixed resource exists at its path.
        HttpReply reply = handler ? handler(req) : HttpReply{404, "", "text/plain"};
        // Waits in 20 ms slices so that stopping the server cuts a long delay short. A delay of 50
        // takes three slices, about 60 ms.
        for (int waited = 0; waited < reply.delay_ms && !m_stop; waited += 20)
            ::poll(nullptr, 0, 20);
        if (reply.drop || m_stop)
            break;
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        // On a connection that stays open, the length is how the client finds the end of the
        // reply. For HEAD it still gives the size of the body that is left out.
        out += "Content-Type: " + reply.content_type + "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
        for (const auto& [k, v] : reply.headers)
            out += k + ": " + v + "\r\n";
        out += "\r\n";
        if (req.method != "HEAD")
            out += reply.body;
        if (!send_all(fd, out.data(), out.size()))
            break;
    }
    ::close(fd);
}

// Ownership of the descriptor follows the result: true means it is closed here, false means
// converse() closes it.
void TestHttpServer::answer(int fd) {
    if (!answer_fixed(fd))
        return; // handed to a connection thread
    ::close(fd);
}

bool TestHttpServer::answer_fixed(int fd) {
    std::string request;
    char buf[4096];
    // Stops collecting at 64 KiB even if no blank line has arrived, and goes on with what it has.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return true;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
        request.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    if (request.starts_with("GET ")) {
        // The query stays part of the path, so "/a?x=1" is found only if it was served under
        // exactly that name. Methods other than GET leave the path empty.
        auto end = request.find(' ', 4);
        path = request.substr(4, end == std::string::npos ? std::string::npos : end - 4);
    }
    {
        auto sp = request.find(' ');
        // Cuts the target at the query and accepts any method, because handlers are matched on the
        // bare path.
        auto end = sp == std::string::npos ? sp : request.find_first_of(" ?", sp + 1);
        std::string target = sp == std::string::npos ? std::string() : request.substr(sp + 1, end - sp - 1);
        bool handled = false;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& [prefix, h] : m_handlers)
                handled = handled || target.starts_with(prefix);
        }
        if (handled) {
            // Only connections handed to a handler are numbered, starting at 1; those for fixed
            // resources are not counted.
            int number = ++m_connections;
            // The bytes read so far go along, since they may already hold part or all of the body.
            m_workers.emplace_back([this, fd, number, request] { converse(fd, number, request); });
            return false;
        }
    }
    Resource res;
    bool found = false;
    {
        std::lock_guard lock(m_mutex);
        ++m_hits[path];
        if (auto it = m_resources.find(path); it != m_resources.end()) {
            // Copied so that a slow reply does not hold the lock, and so that replacing the
            // resource meanwhile cannot disturb it.
            res = it->second;
            found = true;
        }
    }
    std::string head;
    if (!found) {
        head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
        head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
        // Without a length, the client learns where the body ends from the shutdown of the sending
        // side below.
        if (res.send_length)
            head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
        head += "\r\n";
    }
    auto send_all = [fd](const void* data, std::size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    };
    if (!send_all(head.data(), head.size()))
        return true;
    if (found && res.drip_ms > 0) {
        for (std::uint8_t byte : res.body) {
            // Stops when the client gave up (the send fails) or the server is stopped.
            for (int waited = 0; waited < res.drip_ms && !m_stop; waited += 20)
                ::poll(nullptr, 0, 20);
            if (m_stop || !send_all(&byte, 1))
                break;
        }
    } else if (found && !res.body.empty()) {
        send_all(res.body.data(), res.body.size());
    }
    ::shutdown(fd, SHUT_WR);
    return true;
}

} // namespace kr::test_support
