/*
 * Turns the session record into compact JSON and back, and reads the member's id. Reading is
 * strict about the token and the center session, while the member is taken as it comes.
 */
#include "account/secret.h"

#include "service/envelope.h"

namespace kr::account {

std::string secret_json(const Secret& s) {
    OrderedJson j;
    j["token"] = s.token;
    j["centerSession"] = s.center_session ? OrderedJson(*s.center_session) : OrderedJson(nullptr);
    // Parsing the dumped text converts between the two JSON types; invalid UTF-8 becomes a
    // replacement character, where a strict dump would throw.
    j["member"] = OrderedJson::parse(s.member.dump(-1, ' ', false, Json::error_handler_t::replace));
    return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<Secret> parse_secret(std::string_view text) {
    if (json_nesting_depth(text) > 256)
        return std::nullopt;
    // With exceptions off, bad text gives a discarded value, which is not an object.
    Json j = Json::parse(text, nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    auto token = j.find("token");
    if (token == j.end() || !token->is_string() || token->get_ref<const std::string&>().empty())
        return std::nullopt;
    Secret s;
    s.token = token->get<std::string>();
    // Missing and null both mean none.
    if (auto c = j.find("centerSession"); c != j.end() && !c->is_null()) {
        if (!c->is_string())
            return std::nullopt;
        s.center_session = c->get<std::string>();
    }
    if (auto m = j.find("member"); m != j.end())
        s.member = *m;
    return s;
}

std::optional<std::int64_t> member_id(const Json& member) {
    if (!member.is_object())
        return std::nullopt;
    auto it = member.find("id");
    return it == member.end() ? std::nullopt : service::signed_integer(*it);
}

} // namespace kr::account
