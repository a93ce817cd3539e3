/*
 * Turns a short page name into an address of the web service and opens it. open_web_page joins the
 * cached base with the page and, for plug-in pages, the id from the installed member reader. The
 * reader is shared between threads under a mutex; while none is installed, the member is null.
 */
#include "commands/web_pages.h"

#include "commands/url_opener.h"

#include <glib.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

namespace kr {
namespace {

std::mutex g_member_mutex;
std::function<Json()> g_member_reader;

Json signed_in_member() {
    std::function<Json()> reader;
    {
        // Only the copy is made under the lock. The reader runs after its release, so a slow one
        // does not block set_member_reader, and one that calls it does not deadlock.
        std::lock_guard lock(g_member_mutex);
        reader = g_member_reader;
    }
    return reader ? reader() : Json();
}

std::optional<std::int64_t> member_id(const Json& member) {
    if (!member.is_object())
        return std::nullopt;
    auto it = member.find("id");
    if (it == member.end() || !it->is_number_integer())
        return std::nullopt;
    // Parsed non-negative integers are stored unsigned; those above the signed range do not fit.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        // For example, 9223372036854775808 is one above the signed maximum and gives no id instead
        // of wrapping to a negative one.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    return it->get<std::int64_t>();
}

} // namespace

std::string web_base_from(const char* env_value) {
    std::string base(kBuiltInWebBase);
    if (env_value && *env_value && g_utf8_validate(env_value, -1, nullptr))
        base = env_value;
    while (base.ends_with('/'))
        base.pop_back();
    return base;
}

const std::string& web_base() {
    // A function-local static is initialised once even when several threads call first, and the
    // returned reference stays valid.
    static const std::string base = web_base_from(std::getenv("KR_DESKTOP_WEB"));
    return base;
}

Result<std::string> web_page_address(std::string_view base, std::string_view page, const Json& member) {
    if (page == "install")
        return std::string(base) + "/install";
    // Exact matches only, so the page name can go into the query without escaping.
    if (page == "plugin:vocab" || page == "plugin:nihongo") {
        std::string address = std::string(base) + "/?open=" + std::string(page);
        if (auto id = member_id(member))
            address += "&as=" + std::to_string(*id);
        return address;
    }
    return fail(std::string("bad page"));
}

void set_member_reader(std::function<Json()> reader) {
    std::lock_guard lock(g_member_mutex);
    g_member_reader = std::move(reader);
}

Result<void> open_web_page(Application&, std::string_view page) {
    // Only the plug-in pages carry the member, so the account is read only for them.
    bool needs_member = page.starts_with("plugin:");
    auto address = web_page_address(web_base(), page, needs_member ? signed_in_member() : Json());
    if (!address)
        return fail(std::move(address.error()));
    return open_uri(*address);
}

} // namespace kr
