/*
 * Chooses the UI language from a setting or the locale variables, and finds texts by dotted key in
 * the built-in JSON catalogues. `native_text` maps a language to a catalogue, has it parsed on
 * first use and walks its tree, moving on to the next catalogue on a miss. The parsed trees are
 * the only state kept between calls; each has its own once flag, so later lookups need no lock.
 * The environment is read anew on each call.
 */
#include "texts/texts.h"

#include <algorithm>

#include "base/json.h"
#include "texts/catalogue.h"

#include <array>
#include <cstdlib>
#include <mutex>

namespace kr {
namespace {

struct Document {
    std::once_flag parsed;
    Json tree; // stays discarded when the text does not parse: every lookup in it then misses
};

// Parsed one at a time, the first time a lookup lands on a language; read-only afterwards.
const Json& document(CatalogueLanguage language) {
    // Indexed by the enum's value, so another language needs a larger array as well as a new
    // branch in `catalogue_for`.
    static std::array<Document, 3> documents;
    Document& d = documents[static_cast<std::size_t>(language)];
    // Threads that race for the same language wait here until its one parse is done, so none of
    // them sees a partial tree.
    std::call_once(d.parsed, [&] { d.tree = parse_json(embedded_catalogue(language)); });
    return d.tree;
}

// The match is exact: "zh" or "zh-TW" reads the English catalogue, so pass the tags that
// `ui_language` returns.
CatalogueLanguage catalogue_for(std::string_view lang) {
    if (lang == "ja")
        return CatalogueLanguage::Ja;
    if (lang == "zh-CN")
        return CatalogueLanguage::ZhCn;
    return CatalogueLanguage::En;
}

// Walks "desktop.<key>" segment by segment; an empty segment never matches.
const std::string* find_text(const Json& tree, std::string_view full_key) {
    const Json* node = &tree;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = full_key.find('.', start);
        const std::string_view segment =
            full_key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // A text part-way along the key ends the walk here: for "cam.shape.circle", `cam.shape` is
        // a string and has nothing below it.
        if (segment.empty() || !node->is_object())
            return nullptr;
        const auto it = node->find(segment);
        if (it == node->end())
            return nullptr;
        node = &*it;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    // A key that stops at a group, such as "tray", counts as missing. The pointer leads into the
    // static tree and so outlives the call.
    return node->is_string() ? node->get_ptr<const std::string*>() : nullptr;
}

// Unset and empty both give "", which the callers treat alike. The value is copied because a later
// change to the environment may invalidate the pointer.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace

std::string preferred_system_language() {
    // LANGUAGE is a priority list ("ja:en"); its first non-empty entry is the preferred language.
    const std::string list = env("LANGUAGE");
    std::size_t start = 0;
    // `colon` is clamped to the size, so the last pass leaves `start` at size + 1 and ends the
    // loop. For ":zh_TW:ja" the first entry is empty (colon at 0) and the second, from 1 to 6, is
    // returned.
    while (start <= list.size()) {
        const std::size_t colon = std::min(list.find(':', start), list.size());
        if (colon > start)
            return list.substr(start, colon - start);
        start = colon + 1;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (std::string value = env(name); !value.empty())
            return value;
    return {};
}

namespace {

std::string bcp47(std::string_view locale) {
    // npos is the largest value, so the smaller result is the earlier mark, or the whole string
    // when neither occurs: "sr_RS.UTF-8@latin" is cut to "sr_RS".
    locale = locale.substr(0, std::min(locale.find('.'), locale.find('@')));
    if (locale.empty() || locale == "C" || locale == "POSIX")
        return "en";
    std::string tag(locale);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

} // namespace

// Unlike `preferred_system_language`, this goes on to the other variables even when LANGUAGE has
// entries: LANGUAGE "ja" with LANG "en_US.UTF-8" gives "ja", "en-US".
std::vector<std::string> preferred_languages() {
    std::vector<std::string> raw;
    const std::string list = env("LANGUAGE");
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t colon = std::min(list.find(':', start), list.size());
        if (colon > start)
            raw.push_back(list.substr(start, colon - start));
        start = colon + 1;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (std::string value = env(name); !value.empty()) {
            raw.push_back(value);
            break;
        }
    std::vector<std::string> tags;
    // Duplicates are compared after conversion, so "ja_JP" and "ja_JP.UTF-8" become one tag, kept
    // at its first position.
    for (const auto& r : raw)
        if (std::string tag = bcp47(r); std::find(tags.begin(), tags.end(), tag) == tags.end())
            tags.push_back(tag);
    if (tags.empty())
        tags.push_back("en");
    return tags;
}

std::string ui_language(std::string_view setting) {
    const std::string taken = setting == "auto" ? preferred_system_language() : std::string(setting);
    // The locale "C" ends here as English; "POSIX" gets there by matching neither prefix.
    if (taken.size() < 2)
        return "en";
    if (taken.starts_with("zh"))
        return "zh-CN";
    if (taken.starts_with("ja"))
        return "ja";
    return "en";
}

std::string native_text(std::string_view lang, std::string_view key) {
    std::string full_key = "desktop.";
    full_key += key;
    // A later catalogue is parsed only when the earlier ones miss. For "de" the first attempt
    // already reads English.
    for (const std::string_view attempt : {lang, std::string_view("en"), std::string_view("zh-CN")})
        if (const std::string* text = find_text(document(catalogue_for(attempt)), full_key))
            return *text;
    return full_key;
}

} // namespace kr
