#pragma once
// A stand-in for the web service and its sign-in centre, for tests and manual runs: HTTP/1.1 on 127.0.0.1
// (an ephemeral port), replies in the service's envelope, a small state of users, tokens and one-time codes.
// The centre lives under "/center" and checks the PKCE challenge at the exchange. Every request is recorded;
// replies can be scripted per path (a code, HTTP 502 with HTML, a delay, a dropped connection).
#include "base/json.h"
#include "support/http_server.h"

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kr::test_support {

class ServiceStub {
  public:
    ServiceStub();
    // On this port (0: an ephemeral one): a test that stops the service starts it again where it was.
    explicit ServiceStub(int port);
    ServiceStub(const ServiceStub&) = delete;
    ServiceStub& operator=(const ServiceStub&) = delete;

    [[nodiscard]] std::string api_base() const;    // http://127.0.0.1:<port>
    [[nodiscard]] std::string api_url(const std::string& path) const; // api base + "/api/v1/app" + path
    [[nodiscard]] std::string center_base() const; // api base + "/center"

    // A user who can sign in with these credentials; member is the record the service sends ("id" inside).
    void add_user(const std::string& email, const std::string& password, Json member);
    // Session tokens of the service and of the centre, as a sign-in would give them.
    std::string issue_token(std::int64_t member_id);
    std::string issue_center_session(std::int64_t member_id);
    // The service refuses this token from now on (envelope code 401).
    void expire_token(const std::string& token);
    // The data of "/auth/center/config"; by default the centre is not in use.
    void set_center_config(Json data);
    void enable_center(const std::string& client_id = "desktop-test");

    // The next `times` requests to exactly this path (with its prefix) get this reply instead.
    void script(const std::string& path, HttpReply reply, int times = 1);
    // The next `count` requests to this path are answered only once all of them have arrived (at most 60 s):
    // requests sent at the same moment then all see the same state.
    void gather(const std::string& path, int count);
    // A file served under "/files" + path (pictures the member record points at); other paths answer 404.
    void put_file(const std::string& path, HttpReply reply);
    // The word plug-ins' lists: once a plug-in ("vocab" or "nihongo") has a word, its pick answers only the
    // words put here (a q it does not hold gets no word), after delay_ms when given.
    void put_word(const std::string& plugin, const std::string& q, Json word, bool starred = false, int delay_ms = 0);
    static HttpReply envelope(std::int64_t code, const std::string& message, Json data = nullptr, int status = 200);

    [[nodiscard]] std::vector<HttpRequest> requests() const { return m_server.requests(); }
    [[nodiscard]] std::vector<HttpRequest> requests_to(const std::string& path) const;
    [[nodiscard]] int connections() const { return m_server.connections(); }
    [[nodiscard]] int port() const { return m_server.port(); }

  private:
    HttpReply service(const HttpRequest& req);
    HttpReply center(const HttpRequest& req);
    std::optional<HttpReply> scripted(const std::string& path);
    std::optional<std::int64_t> bearer_member(const HttpRequest& req, const std::map<std::string, std::int64_t>& from);
    std::string new_secret(const char* prefix);
    Json member_of(std::int64_t id) const;

    mutable std::mutex m_mutex;
    struct User {
        std::string password;
        Json member;
    };
    struct Code {
        std::string challenge;
        std::int64_t member = 0;
    };
    std::map<std::string, User> m_users;
    std::map<std::string, std::int64_t> m_tokens, m_center_sessions;
    std::map<std::string, Code> m_codes;
    std::map<std::string, std::deque<HttpReply>> m_scripts;
    std::map<std::string, HttpReply> m_files;
    struct Word {
        Json word;
        bool starred = false;
        int delay_ms = 0;
    };
    std::map<std::string, std::map<std::string, Word>> m_words; // plug-in → q → entry
    std::map<std::string, std::pair<int, int>> m_gather; // path → (expected, arrived)
    std::condition_variable m_gathered;
    Json m_center_config = Json::object();
    int m_counter = 0;
    int m_port_wanted = 0;
    TestHttpServer m_server{m_port_wanted}; // last: stopped first, while the state its handlers use still exists
};

// base64url without padding of SHA-256(text): the S256 challenge of a PKCE verifier.
std::string s256_challenge(const std::string& verifier);

} // namespace kr::test_support
