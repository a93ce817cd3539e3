/*
 * Resolves a window's class and instance to a desktop entry through GIO and remembers each answer,
 * misses included. A query checks the cache, then tries direct ids, and only then scans the
 * installed entries. The terminal check tries the class list first, so a listed terminal skips
 * that work.
 */
#include "selection/desktop_entry.h"

#include "clips/key_strokes.h"

#include <gio/gdesktopappinfo.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace kr {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return s;
}

// Consumes one reference to `app`, so callers must pass one they own.
std::optional<DesktopEntryInfo> info_of(GDesktopAppInfo* app) {
    if (!app)
        return std::nullopt;
    DesktopEntryInfo info;
    if (const char* name = g_app_info_get_display_name(G_APP_INFO(app)))
        info.name = name;
    if (const char* cats = g_desktop_app_info_get_categories(app)) {
        // The added semicolons make the match whole-item: "System;TerminalEmulator" matches at its
        // end, "XTerminalEmulator" does not.
        const std::string list = std::string(";") + cats + ";";
        info.terminal = list.find(";TerminalEmulator;") != std::string::npos;
    }
    g_object_unref(app);
    // A nameless entry counts as no match, so the search goes on.
    if (info.name.empty())
        return std::nullopt;
    return info;
}

std::optional<DesktopEntryInfo> look_up(const std::string& cls, const std::string& instance) {
    for (const std::string& id : {cls, lower(cls), instance, lower(instance)}) {
        if (id.empty() || id.find('/') != std::string::npos)
            continue;
        if (auto found = info_of(g_desktop_app_info_new((id + ".desktop").c_str())))
            return found;
    }
    if (cls.empty())
        return std::nullopt;
    std::optional<DesktopEntryInfo> out;
    GList* all = g_app_info_get_all();
    for (GList* l = all; l && !out; l = l->next) {
        if (!G_IS_DESKTOP_APP_INFO(l->data))
            continue;
        auto* app = G_DESKTOP_APP_INFO(l->data);
        const char* wm = g_desktop_app_info_get_startup_wm_class(app);
        // The list keeps its own reference for g_list_free_full; info_of releases this extra one.
        if (wm && lower(wm) == lower(cls))
            out = info_of(G_DESKTOP_APP_INFO(g_object_ref(app)));
    }
    g_list_free_full(all, g_object_unref);
    return out;
}

} // namespace

std::optional<DesktopEntryInfo> desktop_entry_for(const std::string& cls, const std::string& instance) {
    static std::mutex mutex;
    static auto* cache = new std::map<std::string, std::optional<DesktopEntryInfo>>;
    // The separator keeps "ab" + "c" apart from "a" + "bc".
    const std::string key = cls + '\n' + instance;
    {
        std::lock_guard lock(mutex);
        if (auto it = cache->find(key); it != cache->end())
            return it->second;
    }
    // Looked up unlocked, so a slow scan does not block cached answers; two threads may both
    // search, and the later store wins.
    auto found = look_up(cls, instance);
    std::lock_guard lock(mutex);
    (*cache)[key] = found;
    return found;
}

bool is_terminal_window(const std::string& cls, const std::string& instance) {
    if (is_terminal_class(cls) || is_terminal_class(instance))
        return true;
    auto entry = desktop_entry_for(cls, instance);
    return entry && entry->terminal;
}

} // namespace kr
