/*
 * Reads the stored look-ups and puts new ones at the front of the list. Loads and adds share one
 * strict list reader but treat its failure differently: a load returns an empty list, while an add
 * first has the store keep the old contents aside and then starts a new list. An add writes the
 * whole list back as objects, even for entries read from arrays. When it is made through the
 * application, the tray menu is rebuilt afterwards.
 */
#include "lookup/recent.h"

#include "base/json_errors.h"
#include "lib/application.h"
#include "lookup/panel_state.h"
#include "settings/store.h"

#include <algorithm>
#include <cstdio>

namespace kr {
namespace {

constexpr std::string_view kStoreName = "recent.json";
constexpr std::string_view kKey = "recent";

// The list, or why it cannot be read; a missing key is an empty list.
Result<std::vector<Recent>> read_list(const KvStore& store) {
    // Absence must not count as an error, or the first add to a new store would ask for a copy to
    // be kept aside.
    const auto value = store.get(kKey);
    if (!value)
        return std::vector<Recent>{};
    if (!value->is_array())
        return fail(json_errors::invalid_type(*value, "a sequence"));
    std::vector<Recent> list;
    list.reserve(value->size());
    // The first bad entry ends the read with its error. Skipping it instead would let the next add
    // save the list without it and with no copy kept.
    for (const auto& entry : *value) {
        auto r = read_recent(entry);
        if (!r)
            return fail(std::move(r.error()));
        list.push_back(std::move(*r));
    }
    return list;
}

} // namespace

Result<Recent> read_recent(const Json& v) {
    auto text = [](const Json& field) -> Result<std::string> {
        if (!field.is_string())
            return fail(json_errors::invalid_type(field, "a string"));
        return field.get<std::string>();
    };
    Recent r;
    if (v.is_array()) {
        // The exact length is checked first, so the indexes 0 to 2 below are in range.
        if (v.size() != 3)
            return fail(json_errors::invalid_length(v.size(), "struct Recent with 3 elements"));
        std::string* out[] = {&r.plugin, &r.word, &r.brief};
        for (std::size_t i = 0; i < 3; ++i) {
            auto t = text(v[i]);
            if (!t)
                return fail(std::move(t.error()));
            *out[i] = std::move(*t);
        }
        return r;
    }
    if (!v.is_object())
        return fail(json_errors::invalid_type(v, "struct Recent"));
    // Fields are checked in this order, so an empty object is reported as missing `plugin`, though
    // all three are absent.
    for (auto [key, out] : {std::pair{"plugin", &r.plugin}, {"word", &r.word}, {"brief", &r.brief}}) {
        auto it = v.find(key);
        if (it == v.end())
            return fail(json_errors::missing_field(key));
        auto t = text(*it);
        if (!t)
            return fail(std::move(t.error()));
        *out = std::move(*t);
    }
    return r;
}

std::vector<Recent> load_recent_lookups(const KvStore& store) {
    auto list = read_list(store);
    return list ? std::move(*list) : std::vector<Recent>{};
}

std::vector<Recent> load_recent_lookups() {
    auto store = KvStore::open(kStoreName);
    return store ? load_recent_lookups(**store) : std::vector<Recent>{};
}

bool recent_add_to(KvStore& store, const Recent& item) {
    if (is_blank(item.word))
        return false;
    // Uses the reader that keeps the error, because the public load would make a broken list look
    // like an empty one.
    auto read = read_list(store);
    if (!read)
        // The user sees an empty list as before, but what was stored is not lost with the next save.
        store.keep_aside("the recent look-ups cannot be read (" + read.error() + ")");
    std::vector<Recent> list = read ? std::move(*read) : std::vector<Recent>{};
    // Erasing before the insert keeps each plugin and word pair single. It also means that a
    // repeat in a full list pushes nothing out: 50 entries become 49, then 50 again.
    std::erase_if(list, [&](const Recent& r) { return r.plugin == item.plugin && r.word == item.word; });
    list.insert(list.begin(), item);
    // The new item is already in front, so the cut takes the oldest entry from the back.
    if (list.size() > kRecentLimit)
        list.resize(kRecentLimit);
    Json out = Json::array();
    for (const auto& r : list)
        out.push_back(Json{{"plugin", r.plugin}, {"word", r.word}, {"brief", r.brief}});
    (void)store.set_and_save(kKey, std::move(out));
    return true;
}

void recent_add(Application& app, const Recent& item) {
    // Checked here too, so a blank word neither opens the store nor rebuilds the menu.
    if (is_blank(item.word))
        return;
    if (auto store = KvStore::open(kStoreName))
        (void)recent_add_to(**store, item);
    // Comes after the add because the menu reads the list from the store while it is built.
    app.rebuild_tray();
}

} // namespace kr
