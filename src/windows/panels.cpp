/*
 * Keeps a process-wide table from window label to panel kind and turns GTK windows into panels.
 * Converting a window first records it in the table, then sets the hints its kind's traits ask
 * for; the queries read the same table under its mutex. Entries hold weak references, so the kind
 * lookup compares the recorded window with the one asked about before it believes the label.
 */
#include "windows/panels.h"

#include "base/main_thread.h"
#include "platform/host/web_host.h"
#include "platform/platform.h"
#include "windows/window_ref.h"

#include <gtk/gtk.h>

#include <map>
#include <mutex>

namespace kr {
namespace {

// One record per label. The window is held weakly: a panel closed some other way leaves its record behind
// without keeping the window object alive.
struct PanelRecord {
    PanelKind kind;
    GWeakRef window;
    PanelRecord(PanelKind k, GtkWindow* w) : kind(k) { g_weak_ref_init(&window, w); }
    ~PanelRecord() { g_weak_ref_clear(&window); }
    // GLib tracks a weak reference by its address, so a record must not be copied or moved; the
    // unique_ptr in the map keeps that address fixed.
    PanelRecord(const PanelRecord&) = delete;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<PanelRecord>, std::less<>> records;
};

Registry& registry() {
    static Registry r;
    return r;
}

} // namespace

PanelTraits panel_traits(PanelKind kind) {
    switch (kind) {
    case PanelKind::PinOneSpace:
        return {true, false};
    case PanelKind::PinAllSpaces:
        return {true, true};
    case PanelKind::FloatPanel:
        return {false, true};
    case PanelKind::KeyPanel:
        return {true, true};
    case PanelKind::Overlay:
        return {true, true};
    }
    // Reached only by a value outside the enumerators, which is then treated like PinOneSpace.
    return {true, false};
}

std::optional<PanelKind> panel_kind_of(GtkWindow* window, std::string_view label) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.records.find(label);
    if (it == r.records.end())
        return std::nullopt;
    gpointer recorded = g_weak_ref_get(&it->second->window);
    bool same = recorded == window;
    if (recorded)
        g_object_unref(recorded); // the caller holds the window too, so this is never the last one
    if (!same)
        return std::nullopt;
    return it->second->kind;
}

void remember_panel(GtkWindow* window, std::string_view label, PanelKind kind) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A label has at most one record: converting again, or reusing the label for a new window,
    // replaces the old one.
    r.records.insert_or_assign(std::string(label), std::make_unique<PanelRecord>(kind, window));
}

GtkWindow* forget_panel(std::string_view label) {
    // Declared outside the locked block so that the record, and any window reference dropped
    // below, is released after the mutex is free.
    std::unique_ptr<PanelRecord> record;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.records.find(label);
        if (it == r.records.end())
            return nullptr;
        record = std::move(it->second);
        r.records.erase(it);
    }
    auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&record->window));
    // A destroyed GTK window can linger as an object while someone still holds a reference. It
    // counts as gone, and the reference just taken is given back here.
    if (window && !window_alive(window)) {
        g_object_unref(window);
        return nullptr;
    }
    return window;
}

bool panel_registered(std::string_view label) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.records.contains(label);
}

void apply_panel_hints(GtkWindow* w, std::string_view label, PanelKind kind) {
    const PanelTraits traits = panel_traits(kind);
    remember_panel(w, label, kind);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_accept_focus(w, traits.takes_focus);
    gtk_window_set_focus_on_map(w, FALSE);
    // The unstick matters when a window changes kind, for example from PinAllSpaces to
    // PinOneSpace.
    if (traits.sticky)
        gtk_window_stick(w);
    else
        gtk_window_unstick(w);
}

Result<void> convert_on_main(Platform& platform, HostWindow& window, std::chrono::milliseconds wait) {
    HostWindow* target = &window;
    // The step captures this reference and the raw pointer by value, so it does not depend on this
    // call's stack frame. `platform` is captured by reference and must outlive the step.
    WindowRef ref(window.gtk_window());
    auto done = post_to_main_and_wait(
        [&platform, target, ref] {
            // The host forgets a window when it is destroyed: alive means `target` is still valid.
            if (ref.alive())
                platform.convert_to_panel(*target, PanelKind::KeyPanel);
        },
        wait);
    if (!done)
        return fail(done.error());
    return {};
}

} // namespace kr
