// The loopback media server against real sockets: what it serves and every refusal.
#include "video/media_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kr;
namespace fs = std::filesystem;

namespace {

// What ask() got back. A status still at 0 means no complete reply head arrived, and no test
// expects 0, so a refused connection or a silent server fails the comparison. head keeps the line
// break after its last header line, because header() looks for that break to end the value.
struct Reply {
    int status = 0;
    std::string head;
    std::string body;
    std::string header(const std::string& name) const {
        auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return "<none>";
        // The 4 covers the CR and LF before the name and the colon and space after it: for
        // Accept-Ranges, 13 characters, the value starts 17 past the match.
        at += name.size() + 4;
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

// Sends raw request bytes on a fresh connection and reads until the server closes or the body is complete.
Reply ask(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Reply r;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return r;
    }
    // A server that never answers makes recv fail after 20 seconds, so the loop ends instead of
    // hanging the run.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[65536];
    // The reply's full length in bytes, npos until the head is complete. It is then set once, and
    // later reads only compare against it.
    std::size_t want = std::string::npos;
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        all.append(buf, std::size_t(n));
        auto end = all.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
            // end + 2 keeps the last header's line break; header() needs it already here, for the
            // Content-Length lookup.
            r.head = all.substr(0, end + 2);
            std::string len = r.header("Content-Length");
            // For a two-byte range this is the head's end, plus 4 for the blank line, plus 2.
            // Without a Content-Length, reading stops after the head.
            want = end + 4 + (len == "<none>" ? 0 : std::stoull(len));
            // A HEAD reply states the file's length but sends no body, so waiting for those bytes
            // would last until the server closes or the timeout strikes.
            if (request.starts_with("HEAD"))
                want = end + 4;
        }
        if (want != std::string::npos && all.size() >= want)
            break;
    }
    ::close(fd);
    // Looked for again because the loop can also end through a close or a timeout before the head
    // was complete; the reply then goes back with status 0.
    auto end = all.find("\r\n\r\n");
    if (end == std::string::npos)
        return r;
    r.head = all.substr(0, end + 2);
    r.body = all.substr(end + 4);
    // "HTTP/1.1 " is nine characters long, so the three status digits start at index 9.
    r.status = std::atoi(r.head.substr(9, 3).c_str());
    return r;
}

// Escapes slashes too, so the whole path follows the token as a single segment: "/tmp/a b" becomes
// "%2Ftmp%2Fa%20b".
std::string encode(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += char(c);
        } else {
            // Room for the percent sign, two hex digits and the terminating null.
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

// Gives each test a server of its own on its own port, with one allowed file and one that exists
// beside it but was never allowed.
class MediaServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir = fs::temp_directory_path() / ("kr-media-server-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // The spaces and the # would break a raw request target, so requests for this file also
        // exercise the percent-decoding.
        file = (dir / "a film #1.mp4").string();
        // Larger than the 65536-byte buffer in ask(), so a whole-file reply takes several reads.
        content.resize(300000);
        // Neighbouring bytes always differ (0, 7, 14 and so on, repeating after 251), so a range
        // shifted by one byte fails the comparison.
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = char(i * 7 % 251);
        std::ofstream(file, std::ios::binary) << content;
        other = (dir / "other.mp4").string();
        // EveryRefusal searches the replies for this text to show that the file's content never
        // got out.
        std::ofstream(other, std::ios::binary) << "secret";
        server = std::make_unique<MediaServer>("app://localhost");
        server->allow(file);
        // base() starts the server, so the port can only be read after it.
        auto b = server->base();
        ASSERT_TRUE(b) << b.error();
        base = *b;
        port = server->port();
        host = "127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        // The server stops before the files it may still be streaming are removed.
        server.reset();
        fs::remove_all(dir);
    }
    // `extra` is pasted in as it stands, so each header in it must bring its own line break. An
    // empty `host_line` means the correct Host. The closing header lets the server end the
    // connection after one reply.
    std::string request(const std::string& method, const std::string& target, const std::string& extra = {},
                        const std::string& host_line = {}) {
        return method + " " + target + " HTTP/1.1\r\nHost: " + (host_line.empty() ? host : host_line) +
               "\r\n" + extra + "Connection: close\r\n\r\n";
    }
    std::string target_of(const std::string& path) const {
        return "/" + server->token() + "/" + encode(path);
    }

    fs::path dir;
    std::string file, other, content, base, host;
    std::uint16_t port = 0;
    std::unique_ptr<MediaServer> server;
};

} // namespace

TEST_F(MediaServerTest, TheBaseNamesTheLoopbackPortAndAnUnguessableToken) {
    EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(port) + "/" + server->token() + "/");
    EXPECT_EQ(server->token().size(), 32u);
    // This server is never asked for its base, so a token has to exist before the server starts.
    MediaServer second("app://localhost");
    EXPECT_NE(second.token(), server->token()) << "every server draws its own token";
    auto again = server->base();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, base) << "started once";
}

TEST_F(MediaServerTest, AllowedFilesAreServedWholeAndByRange) {
    struct Row {
        const char* name;
        std::string method;
        std::string range;
        int status;
        // A first above last stands for an empty body, as in the HEAD row.
        std::size_t first, last; // inclusive, into content
        std::string content_range;
    } rows[] = {
        {"whole file", "GET", "", 200, 0, 299999, "<none>"},
        {"first bytes", "GET", "bytes=0-1", 206, 0, 1, "bytes 0-1/300000"},
        {"open end", "GET", "bytes=299990-", 206, 299990, 299999, "bytes 299990-299999/300000"},
        {"suffix", "GET", "bytes=-5", 206, 299995, 299999, "bytes 299995-299999/300000"},
        {"end past the size is cut", "GET", "bytes=100-999999", 206, 100, 299999, "bytes 100-299999/300000"},
        {"head has no body", "HEAD", "", 200, 1, 0, "<none>"},
    };
    for (const auto& r : rows) {
        std::string extra = r.range.empty() ? "" : "Range: " + r.range + "\r\n";
        extra += "Origin: app://localhost\r\n";
        Reply got = ask(port, request(r.method, target_of(file), extra));
        EXPECT_EQ(got.status, r.status) << r.name << "\n" << got.head;
        EXPECT_EQ(got.header("Content-Range"), r.content_range) << r.name;
        EXPECT_EQ(got.header("Content-Type"), "video/mp4") << r.name;
        EXPECT_EQ(got.header("Access-Control-Allow-Origin"), "app://localhost") << r.name;
        EXPECT_EQ(got.header("Accept-Ranges"), "bytes") << r.name;
        // Both ends are inclusive, hence the + 1: 299990 to 299999 is 10 bytes.
        std::string expected = r.first <= r.last ? content.substr(r.first, r.last - r.first + 1) : "";
        if (r.method == "HEAD") {
            // HEAD must announce the length a GET would send, without sending it.
            EXPECT_EQ(got.header("Content-Length"), "300000") << r.name;
            EXPECT_TRUE(got.body.empty()) << r.name;
        } else {
            EXPECT_EQ(got.body.size(), expected.size()) << r.name;
            // Compared inside EXPECT_TRUE so that a failure doesn't print up to 300000 binary
            // bytes.
            EXPECT_TRUE(got.body == expected) << r.name;
        }
    }
}

TEST_F(MediaServerTest, KeepAliveServesSeveralRangesOnOneConnection) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Both requests go out in one send, so the second may already sit in the server's buffer while
    // the first is answered and must not be dropped with it. Only the second asks for a close,
    // which is what ends the read loop below.
    std::string two = "GET " + target_of(file) + " HTTP/1.1\r\nHost: " + host +
                      "\r\nRange: bytes=0-9\r\n\r\n" + "GET " + target_of(file) +
                      " HTTP/1.1\r\nHost: " + host + "\r\nRange: bytes=10-19\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), ssize_t(two.size()));
    std::string all;
    char buf[4096];
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        all.append(buf, std::size_t(n));
    ::close(fd);
    // Starting at offset 5 passes over the first reply's own status line at 0, so the match is the
    // second reply.
    auto second = all.find("HTTP/1.1 206", 5);
    ASSERT_NE(second, std::string::npos) << all.substr(0, 300);
    EXPECT_NE(all.find(content.substr(0, 10)), std::string::npos);
    // Searched from the second status line on, so the bytes must belong to the second reply and
    // the order of the answers is checked too.
    EXPECT_NE(all.find(content.substr(10, 10), second), std::string::npos);
}

TEST_F(MediaServerTest, EveryRefusal) {
    const std::string good = target_of(file);
    std::string wrong_token = server->token();
    // Changes one character and keeps the length, so only a comparison of the content can tell the
    // tokens apart.
    wrong_token[0] = wrong_token[0] == 'a' ? 'b' : 'a';
    // The statuses group by cause: 403 for token and Host, 404 for the path, 405 for the method,
    // 416 for the range and 400 for a malformed head. The range 300000- starts just one past the
    // last byte, 299999.
    struct Row {
        const char* name;
        std::string request;
        int status;
    } rows[] = {
        {"no token", request("GET", "/" + encode(file)), 403},
        {"a wrong token", request("GET", "/" + wrong_token + "/" + encode(file)), 403},
        {"the token alone", request("GET", "/" + server->token() + "/"), 403},
        {"a wrong Host", request("GET", good, "", "localhost:" + std::to_string(port)), 403},
        {"a Host without the port", request("GET", good, "", "127.0.0.1"), 403},
        {"two Host lines", "GET " + good + " HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\n\r\n",
         400},
        {"a path not allowed", request("GET", target_of(other)), 404},
        {"traversal to an allowed file is no exact path",
         request("GET", target_of(dir.string() + "/x/../a film #1.mp4")), 404},
        {"a folder listing", request("GET", target_of(dir.string() + "/")), 404},
        {"a bad escape", request("GET", good + "%G1"), 404},
        {"POST", request("POST", good, "Content-Length: 0\r\n"), 405},
        {"PUT", request("PUT", good), 405},
        {"OPTIONS", request("OPTIONS", good), 405},
        {"a range past the end", request("GET", good, "Range: bytes=300000-\r\n"), 416},
        {"a reversed range", request("GET", good, "Range: bytes=9-2\r\n"), 416},
        {"several ranges", request("GET", good, "Range: bytes=0-1,5-6\r\n"), 416},
        {"another unit", request("GET", good, "Range: items=0-1\r\n"), 416},
        {"a garbled range", request("GET", good, "Range: bytes=x-y\r\n"), 416},
        {"not HTTP", "HELLO\r\n\r\n", 400},
        {"a request line of four words", "GET " + good + " x HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 400},
    };
    for (const auto& r : rows) {
        Reply got = ask(port, r.request);
        EXPECT_EQ(got.status, r.status) << r.name << "\n" << got.head;
        // A refusal must leak neither the file that isn't allowed nor, on the next line, the start
        // of the allowed one.
        EXPECT_EQ(got.body.find("secret"), std::string::npos) << r.name;
        EXPECT_EQ(got.body.find(content.substr(0, 64)), std::string::npos) << r.name;
    }
    Reply range = ask(port, request("GET", good, "Range: bytes=300000-\r\n"));
    // The asterisk stands where the range would be, and the size after it tells the client which
    // ranges it could ask for.
    EXPECT_EQ(range.header("Content-Range"), "bytes */300000");
    Reply post = ask(port, request("POST", good));
    EXPECT_EQ(post.header("Allow"), "GET, HEAD");
}

// `field` includes its colon, and atoi skips the blank after it. The server runs inside the test
// process, so its threads are counted here. Gives -1 when the field is missing.
int status_value(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field))
            return std::atoi(line.c_str() + std::strlen(field));
    return -1;
}

// Any local program may open connections without the token. Each one held a thread of its own for a minute:
// a thousand of them filled the descriptor table or the address space, and real requests went unanswered.
TEST_F(MediaServerTest, AThousandIdleConnectionsLeaveRealRequestsAnsweredAndTheServerSmall) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    rlimit raised = files;
    // Only the soft limit is raised, and never above the hard one, which needs no privilege.
    raised.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    // Client and server share this process, so 1000 connections can take 2000 descriptors; the
    // rest is headroom.
    ASSERT_GE(raised.rlim_cur, 2200u) << "the test needs room for both ends of its connections";
    // SetUp has already started the server, so its thread is part of this count.
    const int threads_before = status_value("Threads:");

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
        idle.push_back(fd);
    }
    // Accepted in order: when this is answered, the server has taken in every idle connection before it.
    Reply got = ask(port, request("GET", target_of(file), "Range: bytes=100-199\r\n"));
    EXPECT_EQ(got.status, 206);
    EXPECT_EQ(got.body, content.substr(100, 100));
    EXPECT_LE(status_value("Threads:"), threads_before + 1) << "no thread per connection";
    // The server's ends of the idle connections were dropped, oldest first, within a small cap.
    int closed_by_server = 0;
    for (int fd : idle) {
        char c;
        // 0 means the server closed its end. A connection still open has nothing to read and gives
        // -1 at once, thanks to MSG_DONTWAIT.
        if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0)
            ++closed_by_server;
    }
    // At most 100 of the 1000 may still be open.
    EXPECT_GE(closed_by_server, 900);
    for (int fd : idle)
        ::close(fd);
    // The limit belongs to the whole process, so it is put back for the tests that follow.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
}

// The path stays on the allowed list, so the 404 has to come from looking at the file when the
// request arrives.
TEST_F(MediaServerTest, AFileRemovedAfterItWasAllowedIsNotFound) {
    fs::remove(file);
    EXPECT_EQ(ask(port, request("GET", target_of(file))).status, 404);
}

TEST(MediaServerHelpers, PercentDecodingAndContentTypes) {
    std::string out;
    EXPECT_TRUE(percent_decode("%2Ftmp%2Fa%20b.mp4", out));
    EXPECT_EQ(out, "/tmp/a b.mp4");
    // An escape cut short and one with digits that aren't hex both fail; what `out` holds after
    // that isn't checked.
    EXPECT_FALSE(percent_decode("%2", out));
    EXPECT_FALSE(percent_decode("%zz", out));
    // The upper-case extension shows that case doesn't matter.
    EXPECT_EQ(media_content_type("/a/B.MOV"), "video/quicktime");
    EXPECT_EQ(media_content_type("/a/b.m4v"), "video/mp4");
    EXPECT_EQ(media_content_type("/a/b"), "application/octet-stream");
}
