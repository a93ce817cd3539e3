/*
 * Turns the JSON text of a release manifest into a Manifest, or into an error text with one common
 * prefix. Checks run from the outside in and stop at the first fault, so a caller gets a complete
 * Manifest or none.
 */
#include "update/manifest.h"

#include "base/json.h"
#include "base/json_errors.h"

namespace kr::update {
namespace {

std::string bad(const std::string& why) {
    return "the release manifest is not valid: " + why;
}

// An empty string passes; only a missing key or a value of another type is refused.
Result<std::string> text_field(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end())
        return fail(bad(json_errors::missing_field(key)));
    if (!it->is_string())
        return fail(bad(json_errors::invalid_type(*it, "a string")));
    return it->get<std::string>();
}

} // namespace

Result<Manifest> parse_manifest(std::string_view text) {
    Json doc = parse_json(text);
    if (doc.is_discarded())
        return fail(bad("not JSON"));
    if (!doc.is_object())
        return fail(bad(json_errors::invalid_type(doc, "a map")));
    Manifest m;
    auto version = text_field(doc, "version");
    if (!version)
        return fail(version.error());
    m.version = std::move(*version);
    // Absent and null notes both leave m.notes unset, while an empty string is kept as a value.
    if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
        if (!it->is_string())
            return fail(bad(json_errors::invalid_type(*it, "a string")));
        m.notes = it->get<std::string>();
    }
    auto platforms = doc.find("platforms");
    if (platforms == doc.end())
        return fail(bad(json_errors::missing_field("platforms")));
    if (!platforms->is_object())
        return fail(bad(json_errors::invalid_type(*platforms, "a map")));
    // Entries for other machines are checked too: a linux-aarch64 entry without a signature fails
    // the whole manifest on x86_64 as well.
    for (const auto& [key, entry] : platforms->items()) {
        if (!entry.is_object())
            return fail(bad(json_errors::invalid_type(entry, "a map")));
        auto url = text_field(entry, "url");
        if (!url)
            return fail(url.error());
        auto signature = text_field(entry, "signature");
        if (!signature)
            return fail(signature.error());
        m.platforms[key] = PlatformPackage{std::move(*url), std::move(*signature)};
    }
    return m;
}

} // namespace kr::update
