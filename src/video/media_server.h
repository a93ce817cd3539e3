#pragma once
// The loopback server the pages' <video> elements read local files from: WebKitGTK's media player reads
// neither custom schemes nor file:// from an app-scheme page. Bound to 127.0.0.1 on an ephemeral port,
// started on first need, served by one thread whatever the number of connections; GET and HEAD only, the exact Host, a per-process token in every URL, only files
// allowed by exact path; single byte ranges streamed from the file. Thread-safe.
#include "base/result.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kr {

class MediaServer {
  public:
    // `origin` is the one origin the pages may read responses from ("app://localhost").
    explicit MediaServer(std::string origin);
    ~MediaServer(); // stops listening and closes every connection
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Adds one file (by the exact path text the pages will ask for).
    void allow(const std::string& path);
    [[nodiscard]] bool allowed(const std::string& path) const;

    // "http://127.0.0.1:<port>/<token>/"; a file's URL is this followed by its percent-encoded path. Starts
    // the server when it is not running yet; the error is the socket call's text.
    [[nodiscard]] Result<std::string> base();
    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::string token() const;

    // The program's one server (never destroyed: pages may ask for media until the process ends).
    static MediaServer& shared();

    struct Shared;

  private:
    std::shared_ptr<Shared> m_shared;
};

// Adds a file to what the pages may load as media. Any thread.
Result<void> allow_asset_path(const std::string& path);

// What the server reads of a request head.
struct MediaRequest {
    std::string method, target, version;
    std::string host, range, connection; // connection in lower case
    bool has_body = false;
};
// Parses a head (request line and headers, without the blank line). False when malformed, or without exactly
// one Host.
bool parse_media_request(std::string_view head, MediaRequest& out);
// One "bytes=a-b" range (or "a-", "-n") against a size: false when malformed or unsatisfiable.
bool parse_byte_range(std::string_view spec, std::uint64_t size, std::uint64_t& first, std::uint64_t& last);

// The percent-decoding the server applies to a request path; none for a malformed escape.
bool percent_decode(std::string_view in, std::string& out);

// Content type by extension.
std::string media_content_type(std::string_view path);

} // namespace kr
