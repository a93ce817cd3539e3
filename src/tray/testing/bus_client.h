#pragma once
// Test helpers for the indicator: a stand-in StatusNotifierWatcher so the indicator registers as it does
// under a real panel, and a client that reads the exported menu and clicks its items the way a panel does.
// Both live on the test's own session-bus connection and need the main loop pumped (they pump it).
#include "base/json.h"

#include <gio/gio.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kr::tray_testing {

class FakeWatcher {
  public:
    FakeWatcher();
    ~FakeWatcher();
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    // (sender, object path) of every RegisterStatusNotifierItem received.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> items() const { return m_items; }
    [[nodiscard]] bool owned() const { return m_owned; }
    // Called with the sender of each RegisterStatusNotifierItem before it is answered.
    std::function<void(const std::string& sender)> on_register;

  private:
    static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                 GError**, gpointer self);
    GDBusConnection* m_bus = nullptr;
    GDBusNodeInfo* m_info = nullptr;
    guint m_object = 0;
    guint m_name = 0;
    bool m_owned = false;
    std::vector<std::pair<std::string, std::string>> m_items;
};

// Calls a method on the session bus asynchronously and pumps the main loop until the reply arrives, so a
// call to an object of this very process works. Null on error (the error text goes to `error`).
GVariant* bus_call(const std::string& dest, const std::string& path, const std::string& interface,
                   const std::string& method, GVariant* params, std::string* error = nullptr);

std::string own_bus_name();

// The StatusNotifierItem's properties as JSON ({"Status": "Active", "IconName": ..., "XAyatanaLabel": ...}).
Json item_properties(const std::string& dest, const std::string& item_path);

// The menu as a panel sees it. Each node: {"id": dbusmenu id, "label", "enabled" (only when false),
// "shortcut" ("Control+comma"), "separator": true, "submenu": [...], "icon": true and "iconPng": [bytes] when the
// item has a picture}. Labels are unescaped ("__" → "_").
Json menu_layout(const std::string& dest, const std::string& menu_path);

// The layout without the dbusmenu ids, for comparison with an expected layout.
Json strip_ids(Json layout);

// The dbusmenu id of the first node (depth first) with this label; -1 when none.
int find_item(const Json& layout, const std::string& label);

// A panel's click on an item.
bool click_item(const std::string& dest, const std::string& menu_path, int id);

} // namespace kr::tray_testing
