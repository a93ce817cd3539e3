#pragma once
// Pages of the web service opened in the user's browser by a short name: "install", "plugin:vocab",
// "plugin:nihongo".
#include "base/json.h"
#include "base/result.h"

#include <functional>
#include <string>
#include <string_view>

namespace kr {

class Application;

inline constexpr std::string_view kBuiltInWebBase = "https://hub.velmor.example";

// The web base from the value of KR_DESKTOP_WEB (nullptr when unset): the value when it is non-empty UTF-8,
// else the built-in address; every trailing "/" removed.
std::string web_base_from(const char* env_value);
// The same for this process: read once, at the first call; later changes of the variable are not seen.
const std::string& web_base();

// The address of a page: base + "/install", or base + "/?open=" + page + "&as=<id>" for the two plug-in
// pages, where the member part is present only when `member` is an object whose "id" is an integer that fits
// a signed 64-bit number. Any other page: "bad page".
Result<std::string> web_page_address(std::string_view base, std::string_view page, const Json& member);

// Where the signed-in member record comes from (the "member" of the account snapshot, null when signed out).
// The account feature installs its reader at start; until then nobody is signed in. Callable from any thread.
void set_member_reader(std::function<Json()> reader);

// Builds the address for the page and opens it in the default browser; the error is "bad page" or the
// opener's text.
Result<void> open_web_page(Application& app, std::string_view page);

} // namespace kr
