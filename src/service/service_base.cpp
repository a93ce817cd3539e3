/*
 * Settles where the web service lives and keeps the answer for the life of the process.
 * read_service_base fills a static on first use, and api_url and page_policy build on it, so the
 * environment variable has to be set before the first read. policy_for_api_base is a pure function
 * of its arguments.
 */
#include "service/service_base.h"

#include "commands/web_pages.h"

#include <glib.h>

#include <cstdlib>

#ifndef KR_API_BASE
// Used only when the build defines no address of its own.
#define KR_API_BASE "https://api.velmor.example"
#endif

namespace kr::service {

std::string built_in_api_base() { return KR_API_BASE; }

std::string api_base_from(const char* env_value) {
    std::string base = built_in_api_base();
    if (env_value && *env_value && g_utf8_validate(env_value, -1, nullptr))
        base = env_value;
    while (base.ends_with('/'))
        base.pop_back();
    return base;
}

const ServiceBase& read_service_base() {
    static const ServiceBase base{api_base_from(std::getenv("KR_DESKTOP_API")), web_base()};
    return base;
}

std::string api_url(std::string_view path) { return read_service_base().api + "/api/v1/app" + std::string(path); }

} // namespace kr::service

namespace kr::service {

std::string policy_for_api_base(std::string policy, std::string_view api_base) {
    if (!api_base.starts_with("http://127.0.0.1"))
        return policy;
    std::string_view rest = api_base.substr(16);
    std::size_t end = 0;
    if (!rest.empty() && rest[0] == ':')
        for (end = 1; end < rest.size() && rest[end] >= '0' && rest[end] <= '9'; ++end) {
        }
    if (end < rest.size() && rest[end] != '/')
        return policy; // 127.0.0.1.example and the like are no loopback
    const std::string origin = "http://127.0.0.1" + std::string(rest.substr(0, end));
    for (const char* directive : {"img-src ", "media-src "}) {
        auto at = policy.find(directive);
        if (at == std::string::npos)
            continue;
        auto stop = policy.find(';', at);
        policy.insert(stop == std::string::npos ? policy.size() : stop, " " + origin);
    }
    return policy;
}

const std::string& page_policy(const std::string& policy) {
    // The policy argument counts on the first call only; later calls get that same result.
    static const std::string out = policy_for_api_base(policy, read_service_base().api);
    return out;
}

} // namespace kr::service
