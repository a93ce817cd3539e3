/*
 * Runs SettingsState against real store files in a temporary folder and checks three places after
 * each step: the record in memory, the JSON on disk and the events sent. Event delivery is
 * replaced by a recorder, and capabilities are fixed records, so results do not depend on the
 * machine. The later tests cover failed writes, concurrent writers, language lookup and the record
 * chosen at start-up.
 */
#include "settings/state.h"

#include "settings/normalize.h"
#include "settings/settings_json.h"
#include "settings/settings_test_support.h"
#include "settings/store.h"
#include "settings/store_test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace kr {
namespace {

using namespace store_test;
using settings_test::caps_with_features;
using settings_test::caps_without_features;

// Keeps the events in the order they were sent. It has its own lock, so the recorder stays sound
// even if the ordering under test broke.
class RecordingEvents : public Events {
  public:
    void emit_all(std::string_view name, std::string payload) override {
        std::lock_guard lock(m_mutex);
        m_sent.push_back({std::string(name), std::move(payload)});
    }
    void emit_to(std::string_view, std::string_view name, std::string payload) override {
        // The first argument is dropped, so a targeted event is recorded like a broadcast and
        // still shows up in the counts.
        emit_all(name, payload);
    }
    std::vector<std::pair<std::string, std::string>> sent() const {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_sent;
};

// `stored_settings` parses the file afresh instead of asking the store, so its checks are about
// what reached the disk. A missing file or key throws and fails the test.
class State : public TempFolder {
  protected:
    fs::path file() const { return root() / "settings.json"; }
    Json stored_settings() const { return Json::parse(read_text(file())).at("settings"); }
};

TEST_F(State, GoldenFileAfterPersistingDefaultsAndTwoColors) {
    auto store = KvStore::open_path(file());
    RecordingEvents events;
    const Capabilities caps = caps_without_features();
    SettingsState state(*store, events, build_default_settings(caps), {}, [caps] { return caps; });
    ASSERT_TRUE(state.persist_settings(build_default_settings(caps)));
    // This save writes the whole store again, so the golden file covers both keys in one text and
    // shows that the second write kept the first.
    store_set_key(*store, "colors", Json::array({"#4f7cff", "#00b140"}));
    settings_test::expect_golden("store_defaults_two_colors.json", read_text(file()));
    EXPECT_EQ(read_color_history(*store), (std::vector<std::string>{"#4f7cff", "#00b140"}));
    EXPECT_TRUE(events.sent().empty()) << "persisting alone tells no window";
}

TEST_F(State, PersistNormalisesACopyAndLeavesTheStateAlone) {
    auto store = KvStore::open_path(file());
    RecordingEvents events;
    const Capabilities caps = caps_with_features();
    const Settings initial = build_default_settings(caps);
    SettingsState state(*store, events, initial, {}, [caps] { return caps; });
    Settings wild = initial;
    // Out of range on purpose: normalisation brings 120 down to 100 in the written record, while
    // `wild` must keep 120.
    wild.shot.jpg_quality = 120;
    // "local" survives only if the capabilities source is consulted; a plain Capabilities{} would
    // turn it into "cloud".
    wild.translate = TranslateMode::Local;
    auto written = state.persist_settings(wild);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->shot.jpg_quality, 100);
    EXPECT_EQ(wild.shot.jpg_quality, 120) << "the caller's record is never changed";
    EXPECT_EQ(state.clone_settings(), initial);
    EXPECT_EQ(stored_settings().at("shot").at("jpgQuality"), 100);
    EXPECT_EQ(stored_settings().at("translate"), "local") << "normalised with the machine's capabilities";
}

TEST_F(State, UpdateWritesSwapsAndTellsEveryWindowKeepingShortcutErrors) {
    auto store = KvStore::open_path(file());
    RecordingEvents events;
    const Capabilities caps = caps_without_features();
    // A non-empty list, so that an update which cleared or rebuilt the problems would be noticed.
    const std::vector<ShortcutError> errors{{ShortcutAction::Snip, "taken"}};
    SettingsState state(*store, events, build_default_settings(caps), errors, [caps] { return caps; });
    auto written = state.update([](Settings& s) { s.menubar.hide_self = true; });
    ASSERT_TRUE(written);
    EXPECT_TRUE(state.clone_settings().menubar.hide_self);
    EXPECT_EQ(state.clone_shortcut_errors(), errors);
    EXPECT_EQ(stored_settings().at("menubar").at("hideSelf"), true);
    const auto sent = events.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "settings:changed");
    // The payload is compared with the record update() returned, which is the normalised one, not
    // the edited copy.
    EXPECT_EQ(sent[0].second, settings_to_json(*written));
}

TEST_F(State, AFailedUpdateChangesNothingAndNeverTakesEffectLater) {
    const fs::path folder = root() / "data";
    auto store = KvStore::open_path(folder / "settings.json");
    RecordingEvents events;
    const Capabilities caps = caps_without_features();
    const Settings initial = build_default_settings(caps);
    SettingsState state(*store, events, initial, {}, [caps] { return caps; });
    // Puts a good record in the store's memory first; without it, the failed write would have no
    // earlier value to put back and the `get` below would find nothing.
    ASSERT_TRUE(state.persist_settings(initial));
    // A plain file takes the folder's name, so no path below it can be created. Unlike removed
    // permissions, this also stops a test run as root.
    fs::remove_all(folder);
    write_text(folder, ""); // the store can no longer be written

    auto written = state.update([](Settings& s) { s.ui_lang = "ja"; });
    ASSERT_FALSE(written);
    EXPECT_EQ(state.clone_settings(), initial);
    EXPECT_TRUE(events.sent().empty());
    EXPECT_EQ(store->get("settings")->at("uiLang"), "auto") << "the store's memory keeps the old record";

    // Once the folder is writable again, another key's save must not carry the refused record to disk.
    fs::remove(folder);
    // A save writes all keys held in memory, so a leftover "ja" would reach the disk here. The
    // call reports no failure itself; reading the file back shows that the save worked.
    store_set_key(*store, "lastSaved", "/tmp/a.png");
    EXPECT_EQ(Json::parse(read_text(folder / "settings.json")).at("settings").at("uiLang"), "auto");
}

TEST_F(State, ConcurrentWritersLoseNoChange) {
    auto store = KvStore::open_path(file());
    RecordingEvents events;
    const Capabilities caps = caps_without_features();
    Settings initial = build_default_settings(caps);
    // Emptied so that the final list holds only the names added by the threads and can be compared
    // with `expected` exactly.
    initial.trigger_skip.clear();
    SettingsState state(*store, events, initial, {}, [caps] { return caps; });

    // 8 threads with 10 updates each give 80 distinct names and, at one event per update, 80
    // events.
    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&state, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "app-" + std::to_string(t) + "-" + std::to_string(i);
                // Appending is a read-modify-write: if two writers started from the same copy, the
                // later swap would drop the other's name and the sets below would differ.
                auto written = state.update([&](Settings& s) { s.trigger_skip.push_back(name); });
                EXPECT_TRUE(written) << name;
            }
        });
    for (auto& w : writers)
        w.join();

    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            expected.insert("app-" + std::to_string(t) + "-" + std::to_string(i));
    const auto in_state = state.clone_settings().trigger_skip;
    EXPECT_EQ(std::set<std::string>(in_state.begin(), in_state.end()), expected);
    // A set hides repeats, so the sizes are compared too: 80 entries and 80 names mean that none
    // was added twice.
    EXPECT_EQ(in_state.size(), expected.size());
    const auto in_file = stored_settings().at("triggerSkip").get<std::vector<std::string>>();
    EXPECT_EQ(std::set<std::string>(in_file.begin(), in_file.end()), expected);
    const auto sent = events.sent();
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(kThreads * kEach));
    // An event may show a newer record than its own writer's, but the last is read after the final
    // swap, so it must equal the state.
    EXPECT_EQ(sent.back().second, settings_to_json(state.clone_settings()))
        << "the last event shows the state";
}

struct UiLanguageCase {
    const char* ui_lang;
    const char* lang_env;
    const char* expected;
};

TEST_F(State, CurrentUiLanguageResolvesTheCurrentRecord) {
    auto store = KvStore::open_path(file());
    RecordingEvents events;
    const Capabilities caps = caps_without_features();
    // With "auto" the environment decides: any Chinese locale tried here gives "zh-CN", and
    // German, which has no texts, gives "en". An explicit setting wins over LANG.
    const UiLanguageCase cases[] = {
        {"auto", "ja_JP.UTF-8", "ja"}, {"auto", "zh_TW.UTF-8", "zh-CN"}, {"auto", "de_DE.UTF-8", "en"},
        {"en", "ja_JP.UTF-8", "en"},   {"zh-CN", "en_US", "zh-CN"},      {"ja", "en_US", "ja"},
    };
    const char* saved = std::getenv("LANG");
    // Copied because the pointer from getenv may no longer be valid once setenv has run.
    const std::string keep = saved ? saved : "";
    // These variables take precedence over LANG in the usual locale lookup, so one set on the
    // developer's machine could override the rows.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
        ::unsetenv(name);
    for (const auto& c : cases) {
        Settings s = build_default_settings(caps);
        s.ui_lang = c.ui_lang;
        // Built before LANG is set for the row, so the check also shows that the language is
        // worked out at the call, not at construction.
        SettingsState state(*store, events, s, {}, [caps] { return caps; });
        ::setenv("LANG", c.lang_env, 1);
        EXPECT_EQ(state.current_ui_language(), c.expected) << c.ui_lang << " " << c.lang_env;
    }
    saved ? ::setenv("LANG", keep.c_str(), 1) : ::unsetenv("LANG");
}

// An empty `file` means that no store file is written. `expect` edits the defaults, and the result
// is normalised before the comparison.
struct StartCase {
    const char* name;
    std::optional<std::string> file;
    std::function<void(Settings&)> expect;
    bool kept_aside;
};

TEST_F(State, SettingsAtStartFallBackToDefaultsAndKeepAnUnreadableValueAside) {
    const Capabilities caps = caps_without_features();
    const StartCase cases[] = {
        {"no store file", std::nullopt, [](Settings&) {}, false},
        {"no settings key", R"({"colors": []})", [](Settings&) {}, false},
        {"a partial record", R"({"settings": {"uiLang": "ja", "shot": {"jpgQuality": 120}}})",
         [](Settings& s) {
             s.ui_lang = "ja";
             s.shot.jpg_quality = 100;
         },
         false},
        {"a value of the wrong kind",
         R"({"settings": {"shot": {"jpgQuality": "90"}}, "colors": ["#ffffff"]})", [](Settings&) {}, true},
        {"not an object", R"({"settings": 5})", [](Settings&) {}, true},
    };
    RecordingEvents events;
    int n = 0;
    for (const auto& c : cases) {
        // A folder for each case: open_path shares one store per path, so a common path would hand
        // later cases the first one's data, and the file counts would mix.
        const fs::path folder = root() / std::to_string(n++);
        if (c.file)
            write_text(folder / "settings.json", *c.file);
        auto store = KvStore::open_path(folder / "settings.json");
        // Capturing starts after the store is opened, so `err` holds only what reading the
        // settings prints.
        testing::internal::CaptureStderr();
        Settings got = read_settings_at_start(*store, caps);
        const std::string err = testing::internal::GetCapturedStderr();
        Settings expected = build_default_settings(caps);
        c.expect(expected);
        EXPECT_EQ(got, normalize_settings(expected, caps)) << c.name;
        const auto names = entries(folder);
        if (c.kept_aside) {
            // The unreadable value is copied aside, not renamed, so the original and its backup
            // are both there. Index 1 is the backup, whose name extends "settings.json".
            ASSERT_EQ(names.size(), 2u) << c.name;
            // The backup holds the whole file, so "colors" is kept along with the settings that
            // failed.
            EXPECT_EQ(read_text(folder / names[1]), *c.file) << c.name;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
            // The first save replaces the unreadable record; the backup stays.
            SettingsState state(*store, events, got, {}, [caps] { return caps; });
            ASSERT_TRUE(state.persist_settings(got)) << c.name;
            EXPECT_EQ(read_text(folder / names[1]), *c.file) << c.name;
        } else {
            EXPECT_EQ(err, "") << c.name;
            // Reading at start creates nothing: one file if the case wrote one, otherwise none.
            EXPECT_EQ(names.size(), c.file ? 1u : 0u) << c.name;
        }
    }
}

} // namespace
} // namespace kr
