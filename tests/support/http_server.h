#pragma once
// Test-only HTTP/1.1 server on 127.0.0.1 (an ephemeral port). Started by the constructor, stopped and joined
// by the destructor: it never outlives its test. Fixed resources are served one request per connection;
// handled prefixes keep the connection open (HTTP/1.1 keep-alive), each connection on a thread of its own.
#include <atomic>
#include <functional>
#include <list>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kr::test_support {

struct HttpRequest {
    std::string method;
    std::string path;  // without the query
    std::string query; // after "?", raw
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    int connection = 0; // number of the connection it came on, from 1
};

struct HttpReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::map<std::string, std::string> headers;
    int delay_ms = 0;  // before the head is sent
    bool drop = false; // close the connection without an answer
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;


class TestHttpServer {
  public:
    TestHttpServer();
    // On this port of 127.0.0.1 (0: an ephemeral one), for a test that stops a server and starts it again.
    explicit TestHttpServer(int port);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // Serves `body` at `path`; without a length the body ends when the connection closes.
    void serve(const std::string& path, std::vector<std::uint8_t> body, bool send_length = true);
    void serve(const std::string& path, const std::string& body) {
        serve(path, std::vector<std::uint8_t>(body.begin(), body.end()));
    }
    // Serves `body` at `path` one byte every `interval` (a server that never stalls and never finishes).
    void drip(const std::string& path, std::vector<std::uint8_t> body, int interval_ms);
    [[nodiscard]] std::string url(const std::string& path) const;
    [[nodiscard]] int hits(const std::string& path) const;

    // Answers every request whose path begins with `prefix` (the longest prefix wins) through `handler`,
    // called on the connection's thread.
    void handle(const std::string& prefix, HttpHandler handler);
    [[nodiscard]] std::vector<HttpRequest> requests() const;
    [[nodiscard]] int connections() const { return m_connections; }
    [[nodiscard]] int port() const { return m_port; }

  private:
    struct Resource {
        std::vector<std::uint8_t> body;
        bool send_length = true;
        int drip_ms = 0;
    };
    void loop();
    void answer(int fd);
    bool answer_fixed(int fd); // false: the connection was handed to a thread
    void converse(int fd, int connection, std::string pending);

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::map<std::string, Resource> m_resources;
    std::map<std::string, int> m_hits;
    std::map<std::string, HttpHandler> m_handlers;
    std::vector<HttpRequest> m_requests;
    std::atomic<int> m_connections{0};
    std::list<std::thread> m_workers;
    std::thread m_thread;
};

} // namespace kr::test_support

namespace kr::update::testing {
using kr::test_support::TestHttpServer;
} // namespace kr::update::testing
