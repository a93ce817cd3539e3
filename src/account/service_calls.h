#pragma once
// The pages' way to the web service: any path of the programming interface with the user's session
// (api_call), and the feedback form, which also goes out signed out. Both block their thread: run them on the
// task pool.
#include "account/account.h"
#include "account/api_path.h"

#include <optional>
#include <string>
#include <string_view>

namespace kr::account {

// The method in upper case when it is an HTTP token, else GET.
std::string api_method(std::string_view method);

// {"title","content","contact","kind":"feedback","source":"desktop"}
Json feedback_body(const std::string& title, const std::string& content, const std::string& contact);

// A refused path gives {-1, "bad path"} with nothing sent; everything else goes through the authorised
// request (signed out: 401 without traffic). A null query or body sends none.
ApiResult<Json> api_call(Account& account, std::string_view method, std::string_view path, const Json& query,
                         const Json& body);

// Signed in: the authorised request (with renewal). Signed out: a plain request without a token, in the
// account's UI language.
ApiResult<Json> feedback_submit(Account& account, const std::string& title, const std::string& content,
                                const std::string& contact);

ApiError bad_path_error();

} // namespace kr::account
