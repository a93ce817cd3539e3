/*
 * Parses and vets update addresses with libcurl's URL parser. checked_endpoints sends each
 * configured address through parse_update_address and then address_allowed, so the policy judges
 * the same text that is returned.
 */
#include "update/endpoint.h"

#include <curl/curl.h>

#include <memory>

namespace kr::update {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string url_part(CURLU* u, CURLUPart part) {
    char* out = nullptr;
    // A missing part and a failed call both come back as an empty string; curl allocates out,
    // hence the curl_free.
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out)
        return {};
    std::string s(out);
    curl_free(out);
    return s;
}

UrlHandle parsed(std::string_view text) {
    UrlHandle u(curl_url());
    // A string_view need not end in a null byte, which curl requires.
    std::string copy(text);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK)
        return nullptr;
    return u;
}

} // namespace

Result<std::string> parse_update_address(std::string_view text) {
    UrlHandle u(curl_url());
    if (!u)
        return fail(std::string("out of memory"));
    std::string copy(text);
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), 0); rc != CURLUE_OK)
        return fail(std::string(curl_url_strerror(rc)));
    // Read back from the handle, so callers get curl's form of the address and not the input.
    std::string url = url_part(u.get(), CURLUPART_URL);
    if (url.empty())
        return fail(std::string(curl_url_strerror(CURLUE_MALFORMED_INPUT)));
    return url;
}

bool address_allowed(std::string_view text) {
    UrlHandle u = parsed(text);
    if (!u)
        return false;
    std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
    if (scheme == "https")
        return true;
    return scheme == "http" && url_part(u.get(), CURLUPART_HOST) == "127.0.0.1";
}

bool is_loopback(std::string_view text) {
    UrlHandle u = parsed(text);
    return u && url_part(u.get(), CURLUPART_HOST) == "127.0.0.1";
}

Result<std::vector<std::string>> checked_endpoints(const std::vector<std::string>& endpoints) {
    if (endpoints.empty())
        return fail(std::string(kNoEndpoints));
    std::vector<std::string> out;
    // One bad entry fails the whole list.
    for (const auto& e : endpoints) {
        auto url = parse_update_address(e);
        if (!url)
            return fail(url.error());
        if (!address_allowed(*url))
            return fail(std::string(kInsecureEndpoint));
        out.push_back(std::move(*url));
    }
    return out;
}

} // namespace kr::update
