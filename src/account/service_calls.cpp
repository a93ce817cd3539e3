/*
 * Turns a page's request into a call on the account. The general call checks the path, cleans the
 * method and always uses the account's authorised request. Feedback uses that route only while a
 * session token exists; otherwise it builds a plain request from the account's language and URL
 * hooks.
 */
#include "account/service_calls.h"

#include "service/api_client.h"

#include <algorithm>
#include <cctype>

namespace kr::account {
namespace {

bool token_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

} // namespace

std::string api_method(std::string_view method) {
    // One bad character rejects the whole string, so "GET\r\nX-A: b" becomes GET and cannot carry
    // a header line into the request.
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
    // Only null means no body: an empty object is still sent.
    if (!body.is_null())
        sent_body = body;
    return account.send_authorised_request(api_method(method), std::string(path), query, sent_body);
}

ApiResult<Json> feedback_submit(Account& account, const std::string& title, const std::string& content,
                                const std::string& contact) {
    Json body = feedback_body(title, content, contact);
    // The authorised request answers 401 without a session, so signed-out feedback needs the plain
    // request below.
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
