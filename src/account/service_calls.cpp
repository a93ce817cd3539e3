#include "account/service_calls.h"

#include "service/api_client.h"

#include <algorithm>
#include <cctype>

namespace kr::account {
namespace {

bool token_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The segment without its ";" parameters, which some servers drop before routing.
std::string_view bare(std::string_view segment) { return segment.substr(0, segment.find(';')); }

} // namespace

// The rule judges the path as the service will route it: libcurl removes "." and ".." segments before
// sending, and the service decodes escapes and may ignore case and ";" parameters. So an escape of anything
// that could spell a segment (letters, digits, unreserved marks, "/" and the backslash) is refused, and so are dot
// segments and the sign-in paths in any case.
bool api_path_refused(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find("..") != std::string_view::npos ||
        path.find("//") != std::string_view::npos || path.find('\\') != std::string_view::npos)
        return true;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%')
            continue;
        if (i + 2 >= path.size() || hex_digit(path[i + 1]) < 0 || hex_digit(path[i + 2]) < 0)
            return true;
        const char c = char(hex_digit(path[i + 1]) * 16 + hex_digit(path[i + 2]));
        if (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~/\\").find(c) != std::string_view::npos)
            return true;
    }
    std::string_view rest = path.substr(1);
    for (bool first = true;; first = false) {
        const auto slash = rest.find('/');
        const std::string_view segment = bare(rest.substr(0, slash));
        if (segment == ".")
            return true;
        if (first && slash != std::string_view::npos && segment.size() == 4 &&
            std::equal(segment.begin(), segment.end(), "auth",
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return true;
        if (slash == std::string_view::npos)
            return false;
        rest.remove_prefix(slash + 1);
    }
}

std::string api_method(std::string_view method) {
    if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return token_char(c); }))
        return "GET";
    std::string upper(method);
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

Json feedback_body(const std::string& title, const std::string& content, const std::string& contact) {
    return Json{{"title", title},
                {"content", content},
                {"contact", contact},
                {"kind", "feedback"},
                {"source", "desktop"}};
}

ApiError bad_path_error() {
    return ApiError{-1, "bad path"};
}

ApiResult<Json> api_call(Account& account, std::string_view method, std::string_view path, const Json& query,
                         const Json& body) {
    if (api_path_refused(path))
        return std::unexpected(bad_path_error());
    std::optional<Json> sent_body;
    if (!body.is_null())
        sent_body = body;
    return account.send_authorised_request(api_method(method), std::string(path), query, sent_body);
}

ApiResult<Json> feedback_submit(Account& account, const std::string& title, const std::string& content,
                                const std::string& contact) {
    Json body = feedback_body(title, content, contact);
    if (account.session_token())
        return account.send_authorised_request("POST", "/feedback", Json(), body);
    const auto& hooks = account.hooks();
    service::ApiRequest req;
    req.url = hooks.url ? hooks.url("/feedback") : std::string("/feedback");
    req.method = "POST";
    req.language = hooks.language ? hooks.language() : std::string("en");
    req.body = std::move(body);
    return service::send_api_request(req);
}

} // namespace kr::account
