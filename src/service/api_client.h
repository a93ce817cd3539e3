#pragma once
// The one HTTP client of the web service: every request of the core to the service goes through
// send_api_request. Blocking: callers run it on the task pool (kr::tasks), never on the main thread.
#include "base/json.h"
#include "service/envelope.h"

#include <optional>
#include <string>

namespace kr::service {

inline constexpr const char* kUserAgent = "CorvaneTools/0.1.18";

struct ApiRequest {
    std::string url; // full address without the query
    std::string method = "GET";
    std::string language = "en"; // "zh-CN", "ja" or "en": the language headers and the error texts
    Json query = nullptr;        // only an object adds a query
    std::optional<Json> body;
    std::optional<std::string> token;
};

// True for https addresses and for http ones whose host is exactly 127.0.0.1 (the tests' stand-in).
bool service_address_allowed(std::string_view url);

// The envelope's data or the ApiError (-2 nothing sent or no answer, -1 not an envelope, else the
// envelope's code). Safe to call from many threads at once; connections are shared between calls.
ApiResult<Json> send_api_request(const ApiRequest& request);

// A plain GET of an address (a picture) with the same connections and time limits: no language headers, no
// token, redirects followed within https (and within the loopback stand-in). The body when the status is
// 200 to 299 and the body holds at most max_bytes; else none.
std::optional<std::string> fetch_bytes(const std::string& url, std::size_t max_bytes);

} // namespace kr::service
