#pragma once
// Where the web service lives: the API base (KR_DESKTOP_API, else the build's built-in address) and the web
// base (KR_DESKTOP_WEB, shared with the web-page opener). Each is read once per process.
#include <string>
#include <string_view>

namespace kr::service {

struct ServiceBase {
    std::string api;
    std::string web;
};

// The API base from the value of KR_DESKTOP_API (nullptr when unset): the value when non-empty UTF-8, else
// the built-in address; every trailing "/" removed.
std::string api_base_from(const char* env_value);
std::string built_in_api_base();

const ServiceBase& read_service_base();

// api base + "/api/v1/app" + path.
std::string api_url(std::string_view path);

} // namespace kr::service
