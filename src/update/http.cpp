/*
 * Performs one blocking GET per call and returns the body, or writes it to the caller's
 * descriptor. http_get sets up the handle and a Transfer; libcurl then hands each piece to
 * on_body, which checks the size, stores the bytes and reports progress. on_body can't return an
 * error text, so it sets a flag in the Transfer and stops the transfer, and http_get looks at the
 * flags first, then the curl code, then the HTTP status.
 */
#include "update/http.h"

#include "service/curl_share.h"
#include "update/endpoint.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <memory>
#include <mutex>

namespace kr::update {
namespace {

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Transfer {
    CURL* curl = nullptr;
    const ChunkFn* on_chunk = nullptr;
    std::size_t max_bytes = 0;
    std::vector<std::uint8_t> body;
    int fd = -1;             // write here instead of into body
    std::size_t written = 0; // bytes written to fd
    bool too_large = false;
    bool write_failed = false;
};

// Returning anything other than `n` makes libcurl end the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    try {
        const std::size_t held = t->fd >= 0 ? t->written : t->body.size();
        // Checked before storing, and also covers answers with no announced length. With a limit
        // of 100 and 90 held, 10 more bytes pass and 11 are refused.
        if (held + n > t->max_bytes) {
            t->too_large = true;
            return 0;
        }
        if (t->fd >= 0) {
            // write may take only part of the data: if 10000 of 16384 bytes go out, the next round
            // asks for the other 6384.
            for (std::size_t done = 0; done < n;) {
                const ssize_t w = ::write(t->fd, data + done, n - done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    t->write_failed = true;
                    return 0;
                }
                done += static_cast<std::size_t>(w);
            }
            t->written += n;
        } else {
            t->body.insert(t->body.end(), data, data + n);
        }
        // The default callback is an empty function, and calling that would throw.
        if (t->on_chunk && *t->on_chunk) {
            curl_off_t total = -1;
            std::optional<std::uint64_t> known;
            if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK &&
                total >= 0)
                known = static_cast<std::uint64_t>(total);
            (*t->on_chunk)(n, known);
        }
        return n;
    } catch (...) {
        // Nothing may unwind through libcurl; a failed append ends the transfer instead.
        t->too_large = true;
        return 0;
    }
}

} // namespace

Result<std::vector<std::uint8_t>> http_get(const std::string& url, const FetchOptions& options,
                                           const ChunkFn& on_chunk) {
    // The program's one libcurl state: its global set-up and the connection caches shared with the service client.
    CURLSH* share = net::curl_share();
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle)
        return fail(std::string("could not start an HTTP request"));
    CURL* c = handle.get();
    Transfer t;
    t.curl = c;
    t.on_chunk = &on_chunk;
    t.max_bytes = options.max_bytes;
    t.fd = options.write_to_fd;
    char error[CURL_ERROR_SIZE] = {0};
    // curl_easy_setopt is variadic and converts nothing, so numbers must already be long, or
    // curl_off_t for the _LARGE options.
    long seconds = static_cast<long>(options.timeout.count());

    if (share)
        curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Plain http is let through for any host here, so callers must test the address with
    // address_allowed first.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The loopback test server is never reached through a proxy from the environment.
    if (is_loopback(url))
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, seconds);
    if (options.limit == TimeLimit::Whole) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT, seconds);
    } else {
        // libcurl takes 0 as no speed limit, so at least 1 is passed to keep the stall check on.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, options.min_rate));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
        // At the default floor of 1024 bytes a second, the default 7200 s bring about 7 MiB, so a
        // larger package needs a faster line.
        curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.deadline.count()));
    }
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    if (!options.user_agent.empty())
        curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());

    CURLcode rc = curl_easy_perform(c);
    // The flags come before `rc`, because a stop by on_body also shows up there, as a general
    // write error that would hide the cause.
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return fail("the answer from " + url + " is too large");
    if (t.write_failed)
        return fail("could not store the answer from " + url + ": " + std::strerror(errno));
    if (rc != CURLE_OK) {
        std::string detail = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
        return fail("request to " + url + " failed: " + detail);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // libcurl counts a 404 as a completed transfer. Its body has already been stored by then, so a
    // caller that passed a descriptor must discard the contents on failure.
    if (status < 200 || status > 299)
        return fail("the update server answered HTTP " + std::to_string(status) + " for " + url);
    return std::move(t.body);
}

} // namespace kr::update
