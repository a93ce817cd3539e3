/*
 * Answers HTTP GET requests on the loopback interface from a table of bodies that the test fills
 * in. The constructor binds the socket and starts a thread running loop, which accepts one
 * connection at a time and hands it to answer. The test's thread and the server thread share
 * m_resources and m_hits under m_mutex, so bodies can be added or replaced while the server runs.
 */
#include "update/testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace kr::update::testing {

TestHttpServer::TestHttpServer() {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads back the number that url()
    // needs.
    addr.sin_port = 0;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 16) != 0)
        std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last, because loop uses m_listen at once.
    m_thread = std::thread([this] { loop(); });
}

TestHttpServer::~TestHttpServer() {
    // The flag must be set before the join; loop sees it after its 50 ms poll at the latest when
    // idle. The socket is closed only after the join, since loop still uses it until then.
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

void TestHttpServer::drip(const std::string& path, std::vector<std::uint8_t> body, int interval_ms) {
    std::lock_guard lock(m_mutex);
    m_resources[path] = Resource{std::move(body), true, interval_ms};
}

void TestHttpServer::serve(const std::string& path, std::vector<std::uint8_t> body, bool send_length) {
    std::lock_guard lock(m_mutex);
    m_resources[path] = Resource{std::move(body), send_length};
}

std::string TestHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// Counts requests for paths that got a 404 too, since answer counts before it looks the path up.
int TestHttpServer::hits(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    auto it = m_hits.find(path);
    return it == m_hits.end() ? 0 : it->second;
}

void TestHttpServer::loop() {
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        answer(fd);
        ::close(fd);
    }
}

void TestHttpServer::answer(int fd) {
    std::string request;
    char buf[4096];
    // Reads until the blank line that ends the headers, in as many pieces as they arrive. A client
    // that is silent for 5 seconds or closes early gets no answer and is not counted.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        request.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    if (request.starts_with("GET ")) {
        auto end = request.find(' ', 4);
        // For "GET /a HTTP/1.1" the second space is at index 6, so two characters from index 4
        // give "/a". Other methods leave the path empty.
        path = request.substr(4, end == std::string::npos ? std::string::npos : end - 4);
    }
    Resource res;
    bool found = false;
    {
        std::lock_guard lock(m_mutex);
        ++m_hits[path];
        if (auto it = m_resources.find(path); it != m_resources.end()) {
            // Copied so that the lock is not held while sending; a slow drip would otherwise block
            // serve and hits.
            res = it->second;
            found = true;
        }
    }
    std::string head;
    if (!found) {
        head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
        head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
        if (res.send_length)
            head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
        head += "\r\n";
    }
    auto send_all = [fd](const void* data, std::size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error return instead of a SIGPIPE that would end the test
            // process.
            ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    };
    if (!send_all(head.data(), head.size()))
        return;
    // The pause is made of 20 ms steps so that a stop is noticed early, which rounds it up: an
    // interval of 50 waits three steps, about 60 ms, before each byte.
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
}

} // namespace kr::update::testing
