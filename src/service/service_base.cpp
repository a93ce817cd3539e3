#include "service/service_base.h"

#include "commands/web_pages.h"

#include <glib.h>

#include <cstdlib>

#ifndef KR_API_BASE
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
