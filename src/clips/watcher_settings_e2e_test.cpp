// Saved settings reach the clipboard watcher while it sleeps: with history off it waits for nothing but a
// wake-up, so turning history on through the settings must wake it for its first prune.
#include "clips/clipboard_shared.h"
#include "clips/clips.h"
#include "clips/clip_test_support.h"
#include "e2e/harness.h"
#include "lib/setup.h"
#include "settings/state.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>

using namespace kr;
using namespace kr::e2e;

TEST(WatcherSettings, TurningHistoryOnInTheSavedSettingsPrunesExpiredClipsWithoutACopy) {
    fresh_xdg_dirs("clip-watch-settings");
    init_gtk();
    // Kept until the process ends, as the watcher it starts is: the clipboard owner leaving at exit wakes it.
    auto* context = new AppContext(build_context());
    Application& app = *new Application(*context, platform());
    ASSERT_TRUE(app.install_commands());
    ASSERT_TRUE(setup(app, {}));
    // No age limit yet, so the store keeps the old clip when it is stored.
    ASSERT_TRUE(app.settings()->update([](Settings& s) {
        s.clip.enabled = false;
        s.clip.max_days = 0;
    }));
    auto store = clip_store(app);
    ASSERT_TRUE(store);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    constexpr std::int64_t kDay = 86'400'000;
    ASSERT_NE(store->store_clip(cliptest::text_record("forty days old", now - 40 * kDay)), StoreOutcome::Failed);
    ASSERT_NE(store->store_clip(cliptest::text_record("from today", now)), StoreOutcome::Failed);
    ASSERT_EQ(store->counts().total, 2);

    // A copy while history is off: once the watcher has counted it, it has run its loop and sleeps without a
    // time limit. Copied again now and then, as the watcher may not be listening yet when the first is made.
    const std::int64_t before = clipboard_change_count();
    int polls = 0;
    ASSERT_TRUE(pump_until([&] {
        if (clipboard_change_count() != before) return true;
        if (polls++ % 200 == 0)
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                                   ("copied while off " + std::to_string(polls)).c_str(), -1);
        return false;
    })) << "the watcher never saw the copy";

    auto [got, current] = call(app, "get_settings");
    ASSERT_TRUE(got) << current;
    Json settings = Json::parse(current)["settings"];
    settings["clip"]["enabled"] = true;
    settings["clip"]["maxDays"] = 30;
    auto [saved, reply] = call(app, "save_settings", Json{{"settings", settings}});
    ASSERT_TRUE(saved) << reply;

    EXPECT_TRUE(pump_until([&] { return store->counts().total == 1; })) << "the watcher slept through the change";
    const auto rows = store->list("", "");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["text"], "from today");
    EXPECT_TRUE(store->list("copied while off", "").empty()) << "a copy made while history was off was recorded";
}
