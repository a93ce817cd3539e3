/*
 * Makes blocking HTTP requests with libcurl and returns their outcome as a value. send_api_request
 * sends JSON and a bearer token and passes the reply to read_envelope, while fetch_bytes gets a
 * plain body under the caller's size cap. Both follow redirects in their own loop, with a fresh
 * handle for each hop and the address rule applied to each target before it is contacted. One
 * deadline spans all hops of a call, and the write callbacks stop a body that grows past its
 * limit.
 */
#include "service/api_client.h"

#include "service/curl_share.h"
#include "texts/texts.h"
#include "update/endpoint.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

namespace kr::service {
namespace {

constexpr long kConnectSeconds = 10;
// The budget for a whole call with all its redirects, not for one hop.
constexpr auto kWholeRequest = std::chrono::seconds(30);
// 16 shifted left by 20 is 16777216 bytes, or 16 MiB.
constexpr std::size_t kMaxBody = 16u << 20;
// The loops count from 0 up to and including this number, so a call makes at most eleven requests:
// the first and ten redirects.
constexpr int kMaxRedirects = 10;

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Two addresses share an origin only when scheme, host and port all agree. The bearer token
// depends on this comparison.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // curl_url_get allocates the text, so it is copied and then released with curl_free, which
    // accepts null. A part that is absent becomes an empty string.
    auto part = [&](CURLUPart p, unsigned flags) {
        char* out = nullptr;
        std::string s;
        if (curl_url_get(u.get(), p, &out, flags) == CURLUE_OK && out)
            s = out;
        curl_free(out);
        return s;
    };
    // CURLU_DEFAULT_PORT fills in the scheme's port, so an https address with :443 and one without
    // a port compare equal.
    return Origin{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0), part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

struct Body {
    std::string text;
    bool too_large = false;
};

// Returning a count other than n makes libcurl stop with CURLE_WRITE_ERROR. too_large tells the
// caller that the stop came from here.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* b = static_cast<Body*>(user);
    const std::size_t n = size * count;
    if (b->text.size() + n > kMaxBody) {
        b->too_large = true;
        return 0;
    }
    // An exception must not pass through libcurl's C code, so a failed allocation is reported like
    // a body that is too large.
    try {
        b->text.append(data, n);
    } catch (...) {
        b->too_large = true;
        return 0;
    }
    return n;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool valid_header_value(std::string_view v) {
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// For log lines: gives only scheme and host, so paths and queries stay out of the log.
std::string where(const std::string& url) {
    auto o = origin_of(url);
    return o ? o->scheme + "://" + o->host : std::string("(not an address)");
}

} // namespace

bool service_address_allowed(std::string_view url) { return update::address_allowed(url); }

ApiResult<Json> send_api_request(const ApiRequest& request) {
    const TextLookup text = [](std::string_view lang, std::string_view key) { return native_text(lang, key); };
    const std::string& lang = request.language;
    std::string url = with_query(request.url, request.query);
    if (!service_address_allowed(url)) {
        std::fprintf(stderr, "service: refused to send to %s (https only)\n", where(url).c_str());
        return std::unexpected(network_error(lang, text));
    }
    // An empty token counts as none, and the request goes out without an Authorization header.
    const bool bearer = request.token && !request.token->empty();
    // libcurl would send the raw bytes, splitting the header into lines of the caller's making.
    if (bearer && !valid_header_value(*request.token))
        return std::unexpected(network_error(lang, text));
    const auto first_origin = origin_of(url);
    std::string method = request.method.empty() ? std::string("GET") : request.method;
    std::optional<std::string> body_text;
    // With the replace handler, invalid UTF-8 in the body turns into replacement characters; the
    // default handler would throw.
    if (request.body)
        body_text = request.body->dump(-1, ' ', false, Json::error_handler_t::replace);

    CURLSH* share = net::curl_share();
    const auto deadline = std::chrono::steady_clock::now() + kWholeRequest;
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        // A new handle for each hop keeps the method, body and headers of the previous one from
        // carrying over.
        std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
        if (!handle)
            return std::unexpected(network_error(lang, text));
        CURL* c = handle.get();
        Body body;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // libcurl reads a timeout of 0 as no limit, so a spent budget has to end the call here.
        // After 27 seconds on earlier hops, the next one gets 3000 ms.
        if (left.count() <= 0)
            return std::unexpected(network_error(lang, text));
        if (share)
            curl_easy_setopt(c, CURLOPT_SHARE, share);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L); // followed below, with the bearer rule
        // Keeps libcurl from using signals for timeouts, which would be unsafe with requests on
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        // A loopback address is reached directly, even when the environment names a proxy.
        if (update::is_loopback(url))
            curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

        curl_slist* raw = nullptr;
        auto add = [&raw](const std::string& line) {
            // A failed append returns null and leaves the list intact; keeping raw unchanged
            // avoids losing the headers already added.
            if (auto* l = curl_slist_append(raw, line.c_str()))
                raw = l;
        };
        add("X-KR-Lang: " + lang);
        add("X-Acc-Lang: " + lang);
        // Compared on each hop, so a redirect to another host or port goes without the token, and
        // one back to the first origin carries it again.
        if (bearer && origin_of(url) == first_origin)
            add("Authorization: Bearer " + *request.token);
        // An empty value removes the Expect header that libcurl may add for larger bodies, and
        // with it the wait for a 100 reply.
        add("Expect:");
        if (body_text) {
            add("Content-Type: application/json");
            // libcurl keeps only the pointer, so body_text must stay unchanged until the transfer
            // is over.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_text->c_str());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_text->size()));
        }
        std::unique_ptr<curl_slist, ListDeleter> headers(raw);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        // HEAD needs NOBODY, since changing only the method name would leave libcurl waiting for a
        // body. Setting POSTFIELDS switches to POST, so a GET with a body needs its name set back.
        if (method == "HEAD")
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        else if (method != "GET" || body_text)
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());

        const CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // A stop caused by the size limit is let through: a redirect with an oversized body can
        // still be followed, and any other reply gets its error from the status further down.
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.too_large)) {
            // The head arrived but the body did not finish: an unreadable reply, not a lost connection.
            if (status != 0 && rc != CURLE_COULDNT_CONNECT)
                return std::unexpected(http_error(status, lang, text));
            return std::unexpected(network_error(lang, text));
        }
        if (status >= 300 && status < 400) {
            char* next = nullptr;
            // libcurl gives the target as an absolute address. The text belongs to the handle, so
            // it is copied before the handle goes away. A 3xx reply without a target falls through
            // to read_envelope.
            if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
                std::string target(next);
                auto from = origin_of(url);
                auto to = origin_of(target);
                const bool downgrade = from && to && from->scheme == "https" && to->scheme != "https";
                if (!to || downgrade || !service_address_allowed(target)) {
                    std::fprintf(stderr, "service: refused a redirect to %s\n", where(target).c_str());
                    return std::unexpected(network_error(lang, text));
                }
                // 303 turns any method into GET, and 301 and 302 do so for POST; the body is
                // dropped with it. 307 and 308 keep both method and body.
                if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
                    method = "GET";
                    body_text.reset();
                }
                url = std::move(target);
                continue;
            }
        }
        if (body.too_large)
            return std::unexpected(http_error(status, lang, text));
        return read_envelope(status, body.text, lang, text);
    }
    // Reached when the last permitted hop was itself a redirect.
    return std::unexpected(network_error(lang, text));
}

namespace {

struct CappedBody {
    std::string text;
    std::size_t cap = 0;
    bool too_large = false;
};

std::size_t on_capped_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* b = static_cast<CappedBody*>(user);
    const std::size_t n = size * count;
    // A body of exactly cap bytes passes: with a cap of 100 and 60 bytes held, a chunk of 40 fits
    // and one of 41 stops the transfer.
    if (b->text.size() + n > b->cap) {
        b->too_large = true;
        return 0;
    }
    try {
        b->text.append(data, n);
    } catch (...) {
        b->too_large = true;
        return 0;
    }
    return n;
}

} // namespace

std::optional<std::string> fetch_bytes(const std::string& first_url, std::size_t max_bytes) {
    std::string url = first_url;
    const auto deadline = std::chrono::steady_clock::now() + kWholeRequest;
    // Redirects are followed here, each hop under the rule of the first: libcurl's own following let a first
    // address on 127.0.0.1 lead by plain http to any host.
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        // At the top of the loop this covers the first address and, on the next round, each
        // redirect target.
        if (!service_address_allowed(url))
            return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
        if (!handle)
            return std::nullopt;
        CURL* c = handle.get();
        CappedBody body;
        body.cap = max_bytes;
        const bool loopback = update::is_loopback(url);
        if (CURLSH* share = net::curl_share())
            curl_easy_setopt(c, CURLOPT_SHARE, share);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // Outside loopback libcurl itself is also held to https.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_capped_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        if (loopback)
            curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        const CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // Unlike in send_api_request, an oversized body ends the call even when the status is a
        // redirect.
        if (rc != CURLE_OK || body.too_large)
            return std::nullopt;
        if (status >= 300 && status < 400) {
            char* next = nullptr;
            // Any 3xx status without a target, such as 304, gives none.
            if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next)
                return std::nullopt;
            const std::string target(next);
            auto from = origin_of(url);
            auto to = origin_of(target);
            // Catches only unreadable targets and steps down from https. Other forbidden targets
            // end at the check on the next round, without a log line.
            if (!to || (from && from->scheme == "https" && to->scheme != "https")) {
                std::fprintf(stderr, "service: refused a redirect to %s\n", where(target).c_str());
                return std::nullopt;
            }
            url = target;
            continue;
        }
        if (status < 200 || status > 299)
            return std::nullopt;
        // body.text is a member and not a local variable itself, so without std::move it would be
        // copied.
        return std::move(body.text);
    }
    return std::nullopt;
}

} // namespace kr::service
