#pragma once
// Test-only HTTP/1.1 server on 127.0.0.1 (an ephemeral port), one thread, one request per connection.
// Started by the constructor, stopped and joined by the destructor: it never outlives its test.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kr::update::testing {

class TestHttpServer {
  public:
    TestHttpServer();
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

  private:
    struct Resource {
        std::vector<std::uint8_t> body;
        bool send_length = true;
        int drip_ms = 0;
    };
    void loop();
    void answer(int fd);

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::map<std::string, Resource> m_resources;
    std::map<std::string, int> m_hits;
    std::thread m_thread;
};

} // namespace kr::update::testing
