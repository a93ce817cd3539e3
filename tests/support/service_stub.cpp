/*
 * Answers HTTP requests from maps held in memory, with three handlers registered on the server:
 * the service, the centre and plain files. In the first two, a scripted reply comes before the
 * handler's own logic. A centre sign-in stores a one-time code with its PKCE challenge, and the
 * service's exchange trades that code and the matching verifier for a token, which the signed-in
 * paths then look up. Handlers and test calls share the maps under m_mutex, which is not
 * recursive: new_secret and member_of expect it held, while scripted and bearer_member take it
 * themselves.
 */
#include "support/service_stub.h"

#include <cctype>

#include <sodium.h>

namespace kr::test_support {
namespace {

constexpr std::string_view kApi = "/api/v1/app";
constexpr std::string_view kCenter = "/center";

// The encoded length from libsodium counts the closing NUL, so the buffer is one longer than the
// text and is cut back afterwards. A 32-byte digest needs 44 bytes and gives 43 characters, the
// length center asks of a challenge.
std::string b64url(const unsigned char* data, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

} // namespace

std::string s256_challenge(const std::string& verifier) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return b64url(digest, sizeof digest);
}

ServiceStub::ServiceStub() : ServiceStub(0) {}

// m_server is built from m_port_wanted by its default initialiser, which works because
// m_port_wanted is declared before it.
ServiceStub::ServiceStub(int port) : m_port_wanted(port) {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure and a process can build several stubs.
    if (sodium_init() < 0)
        std::abort();
    // The handlers capture this, so the object has to stay at one address; the deleted copy
    // operations see to that.
    m_server.handle(std::string(kApi), [this](const HttpRequest& r) { return service(r); });
    m_server.handle(std::string(kCenter), [this](const HttpRequest& r) { return center(r); });
    m_server.handle("/files", [this](const HttpRequest& r) {
        std::lock_guard lock(m_mutex);
        // Drops the six characters of "/files": "/files/a.png" is looked up as "/a.png", so the
        // keys given to put_file start with a slash.
        auto f = m_files.find(r.path.substr(6));
        return f == m_files.end() ? HttpReply{.status = 404, .body = "<html>not found</html>", .content_type = "text/html"}
                                   : f->second;
    });
}

void ServiceStub::put_file(const std::string& path, HttpReply reply) {
    std::lock_guard lock(m_mutex);
    m_files[path] = std::move(reply);
}

// Asks the server for its port, since m_port_wanted may be 0.
std::string ServiceStub::api_base() const { return "http://127.0.0.1:" + std::to_string(m_server.port()); }
std::string ServiceStub::api_url(const std::string& path) const { return api_base() + std::string(kApi) + path; }
std::string ServiceStub::center_base() const { return api_base() + std::string(kCenter); }

// A second call with the same e-mail replaces the password and the record.
void ServiceStub::add_user(const std::string& email, const std::string& password, Json member) {
    std::lock_guard lock(m_mutex);
    m_users[email] = User{password, std::move(member)};
}

// Call with m_mutex held. One counter serves tokens, sessions and codes, so values differ even
// across kinds: "tok-1" may be followed by "csess-2".
std::string ServiceStub::new_secret(const char* prefix) { return prefix + std::to_string(++m_counter); }

std::string ServiceStub::issue_token(std::int64_t member_id) {
    std::lock_guard lock(m_mutex);
    std::string t = new_secret("tok-");
    m_tokens[t] = member_id;
    return t;
}

std::string ServiceStub::issue_center_session(std::int64_t member_id) {
    std::lock_guard lock(m_mutex);
    std::string t = new_secret("csess-");
    m_center_sessions[t] = member_id;
    return t;
}

void ServiceStub::expire_token(const std::string& token) {
    std::lock_guard lock(m_mutex);
    m_tokens.erase(token);
}

void ServiceStub::set_center_config(Json data) {
    std::lock_guard lock(m_mutex);
    m_center_config = std::move(data);
}

void ServiceStub::enable_center(const std::string& client_id) {
    // The issuer ends in a slash, unlike center_base. No lock is taken here because
    // set_center_config takes it.
    set_center_config(Json{{"issuer", center_base() + "/"}, {"clientId", client_id}, {"enabled", true}});
}

// Replies queue behind those already waiting for the path and are used in order; a times of 0 or
// less adds nothing. Only service and center consult the queue, so paths under "/files" are not
// affected.
void ServiceStub::script(const std::string& path, HttpReply reply, int times) {
    std::lock_guard lock(m_mutex);
    for (int i = 0; i < times; ++i)
        m_scripts[path].push_back(reply);
}

void ServiceStub::gather(const std::string& path, int count) {
    std::lock_guard lock(m_mutex);
    // Setting a path again starts its arrival count from zero.
    m_gather[path] = {count, 0};
}

// q is the decoded text, because the pick decodes the query before looking it up: store "a b", not
// "a+b".
void ServiceStub::put_word(const std::string& plugin, const std::string& q, Json word, bool starred, int delay_ms) {
    std::lock_guard lock(m_mutex);
    m_words[plugin][q] = Word{std::move(word), starred, delay_ms};
}

// The envelope code and the HTTP status are independent: a wrong password is code 1001 with status
// 200, a refused token is 401 in both.
HttpReply ServiceStub::envelope(std::int64_t code, const std::string& message, Json data, int status) {
    Json body{{"code", code}, {"message", message}, {"data", std::move(data)}};
    return HttpReply{status, body.dump()};
}

std::vector<HttpRequest> ServiceStub::requests_to(const std::string& path) const {
    std::vector<HttpRequest> out;
    for (auto& r : m_server.requests())
        if (r.path == path)
            out.push_back(r);
    return out;
}

// Runs before any other handling, so a scripted reply skips the token check and changes no users,
// tokens or codes. Call it without m_mutex held.
std::optional<HttpReply> ServiceStub::scripted(const std::string& path) {
    std::unique_lock lock(m_mutex);
    // With a count of 2, the first request makes the pair (2, 1) and waits, the second makes it
    // (2, 2) and releases both, and a third finds 2 < 2 false and passes straight through.
    if (auto g = m_gather.find(path); g != m_gather.end() && g->second.second < g->second.first) {
        ++g->second.second;
        m_gathered.notify_all();
        // Waiting releases the mutex, which lets the other requests in to be counted. The
        // condition is tested again on each wake-up because all paths share one condition
        // variable. After 60 seconds the request goes on as usual, even if some are still missing.
        m_gathered.wait_for(lock, std::chrono::seconds(60), [&] {
            auto it = m_gather.find(path);
            return it->second.second >= it->second.first;
        });
    }
    auto it = m_scripts.find(path);
    // A used-up queue stays in the map, so an empty one has to count as no script.
    if (it == m_scripts.end() || it->second.empty())
        return std::nullopt;
    HttpReply r = it->second.front();
    it->second.pop_front();
    return r;
}

// The map comes by reference and is read only under the lock taken here, so callers must not hold
// m_mutex. A missing header, another scheme and an unknown token all give nullopt.
std::optional<std::int64_t> ServiceStub::bearer_member(const HttpRequest& req,
                                                       const std::map<std::string, std::int64_t>& from) {
    auto h = req.headers.find("authorization");
    if (h == req.headers.end() || !h->second.starts_with("Bearer "))
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    auto it = from.find(h->second.substr(7));
    if (it == from.end())
        return std::nullopt;
    return it->second;
}

// Call with m_mutex held. The -1 default keeps records without an id from matching id 0. An id
// with no user, possible after issue_token, gets a record holding just that id.
Json ServiceStub::member_of(std::int64_t id) const {
    for (const auto& [email, u] : m_users)
        if (u.member.is_object() && u.member.value("id", std::int64_t{-1}) == id)
            return u.member;
    return Json{{"id", id}};
}

namespace {
// A query value as sent: "+" is a space and %XX a byte.
std::string query_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            // Both digits must exist and be hexadecimal, which also keeps stoi from throwing.
            // "a%21" becomes "a!", while a cut-off "%2" at the end is kept as written.
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}
} // namespace

// The order of the branches is the access rule: those above the bearer check answer without a
// token, those below need one.
HttpReply ServiceStub::service(const HttpRequest& req) {
    if (auto s = scripted(req.path))
        return *s;
    const std::string path = req.path.substr(kApi.size());
    // With exceptions turned off, a body that is not JSON gives a discarded value, for which
    // is_object is false.
    const Json body = Json::parse(req.body, nullptr, false);
    auto unauthorised = [] { return envelope(401, "unauthorized", nullptr, 401); };
    if (path == "/auth/center/config") {
        std::lock_guard lock(m_mutex);
        return envelope(0, "", m_center_config);
    }
    if (path == "/auth/login" && req.method == "POST") {
        std::lock_guard lock(m_mutex);
        // A body that is not an object is treated like an unknown e-mail and gets the same 1001
        // reply.
        auto u = body.is_object() ? m_users.find(body.value("email", "")) : m_users.end();
        if (u == m_users.end() || u->second.password != body.value("password", ""))
            return envelope(1001, "Wrong e-mail or password");
        std::string t = new_secret("tok-");
        m_tokens[t] = u->second.member.value("id", std::int64_t{0});
        return envelope(0, "", Json{{"token", t}, {"member", u->second.member}});
    }
    if (path == "/auth/center/exchange" && req.method == "POST") {
        std::lock_guard lock(m_mutex);
        if (!body.is_object() || !body.contains("code") || !body["code"].is_string())
            return envelope(400, "bad exchange");
        auto c = m_codes.find(body["code"].get<std::string>());
        if (c == m_codes.end())
            return envelope(400, "unknown code");
        // Copied out because erasing ends the life of the map entry. The code goes before the
        // verifier is checked, so a failed attempt uses it up too.
        Code code = c->second;
        m_codes.erase(c);
        if (!body.contains("codeVerifier") || !body["codeVerifier"].is_string() ||
            s256_challenge(body["codeVerifier"].get<std::string>()) != code.challenge)
            return envelope(400, "PKCE check failed");
        std::string t = new_secret("tok-");
        m_tokens[t] = code.member;
        return envelope(0, "", Json{{"token", t}, {"member", member_of(code.member)}});
    }
    if (path == "/auth/register" || path == "/auth/code" || path == "/auth/activate" || path == "/auth/password/reset")
        return envelope(0, "", Json::object());
    if (path == "/feedback")
        return envelope(0, "", Json{{"received", true}});
    // Answers with what it was sent, for the client's tests.
    if (path == "/echo")
        return envelope(0, "", Json{{"method", req.method}, {"query", req.query}, {"body", req.body}});
    auto member = bearer_member(req, m_tokens);
    if (!member)
        return unauthorised();
    if (path == "/auth/logout") {
        std::lock_guard lock(m_mutex);
        // The header is known to exist and to start with "Bearer ", since bearer_member has just
        // accepted it.
        m_tokens.erase(req.headers.at("authorization").substr(7));
        return envelope(0, "", nullptr);
    }
    if (path == "/me") {
        std::lock_guard lock(m_mutex);
        return envelope(0, "", Json{{"member", member_of(*member)}});
    }
    if (path == "/ai/quota")
        return envelope(0, "", Json{{"credits", 100}});
    // The pages' service paths: translation, image reading, consent and the two word plug-ins. Translations
    // are marked rather than made, so tests can tell them apart.
    if (path == "/ai/scenes/consent" && req.method == "POST")
        return envelope(0, "", Json{{"scene", body.is_object() ? body.value("scene", "") : ""}});
    if (path == "/translate/text" && req.method == "POST") {
        // One entry goes out per entry received: "Hello" with "to" set to "de" becomes "[de]
        // Hello", and a line that is not a string keeps its place with empty text.
        Json tr = Json::array();
        if (body.is_object() && body.contains("lines") && body["lines"].is_array())
            for (const auto& line : body["lines"])
                tr.push_back("[" + body.value("to", std::string("?")) + "] " +
                             (line.is_string() ? line.get<std::string>() : std::string()));
        return envelope(0, "", Json{{"tr", tr}});
    }
    if (path == "/translate/image" && req.method == "POST") {
        const std::string to = body.is_object() ? body.value("to", std::string("?")) : std::string("?");
        Json line{{"text", "Hello"}, {"tr", "[" + to + "] Hello"}, {"box", Json::array({100, 100, 600, 200})}};
        return envelope(0, "", Json{{"from", "en"}, {"lines", Json::array({line})}});
    }
    if (path == "/plugin/vocab/x/pick" || path == "/plugin/nihongo/x/pick") {
        const std::string q = req.query.starts_with("q=") ? req.query.substr(2) : std::string();
        // Cuts the 8 characters of "/plugin/" and the 7 of "/x/pick": from the 20 of
        // "/plugin/vocab/x/pick", 5 are left, "vocab".
        const std::string plugin = path.substr(8, path.size() - 8 - 7);
        std::unique_lock lock(m_mutex);
        auto list = m_words.find(plugin);
        // A plug-in with no list yet echoes q as sent, still encoded, so tests that do not care
        // about words need no setup.
        if (list == m_words.end())
            return envelope(0, "", Json{{"word", Json{{"id", 1}, {"word", q}}}, {"starred", false}});
        auto w = list->second.find(query_decode(q));
        if (w == list->second.end())
            return envelope(0, "", Json{{"word", nullptr}});
        HttpReply r = envelope(0, "", Json{{"word", w->second.word}, {"starred", w->second.starred}});
        // The delay travels with the reply instead of being slept here, where it would hold
        // m_mutex and stall other requests.
        r.delay_ms = w->second.delay_ms;
        return r;
    }
    if (path.starts_with("/plugin/") && path.ends_with("/x/star") && req.method == "POST")
        return envelope(0, "", Json{{"on", body.is_object() ? body.value("on", false) : false}});
    // Any other path of the interface, signed in: what it was sent.
    return envelope(0, "", Json{{"method", req.method}, {"path", path}, {"query", req.query}, {"body", req.body}});
}

// Works in three steps: find the member by password or session, check the challenge, then issue a
// code and a new session. Paths that do not sign anyone in return before the second step.
HttpReply ServiceStub::center(const HttpRequest& req) {
    if (auto s = scripted(req.path))
        return *s;
    const std::string path = req.path.substr(kCenter.size());
    const Json body = Json::parse(req.body, nullptr, false);
    auto challenge_ok = [&] {
        // 43 is the length of a SHA-256 digest in base64url without padding, so a plain or
        // shortened value is turned away here instead of at the exchange.
        return body.is_object() && body.value("codeChallengeMethod", "") == "S256" &&
               body.value("codeChallenge", "").size() == 43 && !body.value("clientId", "").empty();
    };
    std::optional<std::int64_t> member;
    std::string session;
    if (path == "/v1/auth/email/login") {
        std::lock_guard lock(m_mutex);
        auto u = body.is_object() ? m_users.find(body.value("email", "")) : m_users.end();
        if (u == m_users.end() || u->second.password != body.value("password", ""))
            return envelope(1001, "Wrong e-mail or password");
        member = u->second.member.value("id", std::int64_t{0});
    } else if (path == "/v1/auth/session/code") {
        member = bearer_member(req, m_center_sessions);
        if (!member)
            return envelope(401, "centre session expired", nullptr, 401);
        std::lock_guard lock(m_mutex);
        // A session is good for one code; the reply below carries its successor. It is removed
        // before the challenge check, so a request that fails there has spent it as well.
        m_center_sessions.erase(req.headers.at("authorization").substr(7));
    } else if (path == "/v1/auth/logout") {
        return envelope(0, "", nullptr);
    } else {
        return HttpReply{404, "<html>not found</html>", "text/html"};
    }
    if (!challenge_ok())
        return envelope(400, "PKCE challenge missing");
    // The locks above ended with their branches, so this one does not lock twice. The member is
    // set by now, because each branch that leaves it empty has returned.
    std::lock_guard lock(m_mutex);
    std::string code = new_secret("code-");
    // Ties the challenge to the member, so the exchange can name the user from the code alone.
    m_codes[code] = Code{body["codeChallenge"].get<std::string>(), *member};
    session = new_secret("csess-");
    m_center_sessions[session] = *member;
    return envelope(0, "", Json{{"code", code}, {"sessionToken", session}});
}

} // namespace kr::test_support
