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

namespace kr::service {

// The pages' content-security policy with the API base's origin added to img-src and media-src when that
// base is a loopback address (http://127.0.0.1[:port]), so tests can serve pictures and sound; else unchanged.
std::string policy_for_api_base(std::string policy, std::string_view api_base);

// policy_for_api_base with this process's API base, computed once.
const std::string& page_policy(const std::string& policy);

} // namespace kr::service
