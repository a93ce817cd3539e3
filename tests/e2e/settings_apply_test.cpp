// Saving settings end to end: the real store file, real X key grabs, real windows.
#include "e2e/harness.h"

#include "actions/action_targets.h"
#include "lib/setup.h"
#include "settings/state.h"
#include "settings/store.h"
#include "texts/texts.h"
#include "windows/window_opener.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Parses with exceptions turned off, so a missing or malformed file gives a discarded value here
// instead of throwing.
Json read_store_file() {
    std::ifstream in(app_data_dir() / "settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return Json::parse(text, nullptr, false);
}

void write_store_file(const Json& value) {
    // An output stream does not create missing folders, so without this the write below would fail
    // without any error.
    fs::create_directories(app_data_dir());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete when the function returns.
    std::ofstream(app_data_dir() / "settings.json") << value.dump(2);
}

// One AppContext serves the whole suite, while each test builds its own Application in start().
// Tests act through the get_settings and save_settings commands and see a working shortcut as a
// rise in `lookups`.
class SettingsApply : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        init_gtk();
        s_context = new AppContext(build_context());
    }

    // `stored`: the store file's content before start-up, if any.
    void start(const Json* stored = nullptr) {
        // The order matters: fresh folders first, then the stored record, then load_settings(),
        // which has to find that record in place.
        fresh_xdg_dirs("apply");
        if (stored) write_store_file(*stored);
        app = std::make_unique<Application>(*s_context, platform());
        ASSERT_TRUE(app->install_commands());
        // Replaces the look-up action with a counter, so a shortcut that fires is measured without
        // opening anything.
        app->action_targets().spawn_selection_lookup = [this](Application&, bool) { ++lookups; };
        load_settings(*app);
    }

    void TearDown() override {
        // A test that never called start() has no Application to take down.
        if (!app) return;
        for (const auto& l : app->host().labels()) app->host().destroy(l);
        pump_for(50ms);
        app.reset();
    }

    Json current() {
        auto [ok, text] = call(*app, "get_settings");
        EXPECT_TRUE(ok) << text;
        return Json::parse(text);
    }

    // Returns the success flag with the parsed body: the normalised record and shortcut errors on
    // success, the error object on refusal.
    std::pair<bool, Json> save(const Json& settings) {
        auto [ok, text] = call(*app, "save_settings", Json{{"settings", settings}});
        return {ok, Json::parse(text, nullptr, false)};
    }

    // Returns how often the look-up ran for one key press. It waits up to 3 s for the first run,
    // then 200 ms more so that a second run is counted too: 1 means exactly once, and an expected
    // 0 costs the full wait.
    int press(const std::string& keys) {
        int before = lookups;
        xdotool({"key", keys});
        pump_until([&] { return lookups > before; }, 3s);
        pump_for(200ms);
        return lookups - before;
    }

    static inline AppContext* s_context = nullptr;
    std::unique_ptr<Application> app;
    // The callback set in start() refers to this counter, which is declared after `app` and so
    // destroyed before it; TearDown() resets `app` first.
    std::atomic<int> lookups{0};
};

} // namespace

TEST_F(SettingsApply, OutOfRangeValuesAreNormalisedInTheReplyTheStoreAndTheEvent) {
    start();
    WindowOptions o;
    o.label = "feedback";
    o.url = "index.html?view=feedback";
    HostWindow* w = app->host().create_window(o);
    ASSERT_TRUE(wait_page(w->web_view(), "window.__KR__"));
    // Subscribes the page to the event, then wraps emit to record each payload before passing it
    // on. This has to be in place before the save, or the event would be missed.
    ASSERT_EQ(eval_async(w->web_view(), R"(
        window.__got = [];
        JSON.parse(await window.webkit.messageHandlers.kr.postMessage({host: 'event|listen', args: {event: 'settings:changed'}}));
        const orig = window.__KR__.emit.bind(window.__KR__);
        window.__KR__.emit = (n, p) => { if (n === 'settings:changed') window.__got.push(p); orig(n, p); };
        return true;)"),
              true);

    Json s = current()["settings"];
    s["shot"]["jpgQuality"] = 120;
    auto [ok, reply] = save(s);
    ASSERT_TRUE(ok) << reply.dump();
    EXPECT_EQ(reply["settings"]["shot"]["jpgQuality"], 100);
    EXPECT_EQ(reply["shortcutErrors"], Json::array());
    EXPECT_EQ(read_store_file()["settings"]["shot"]["jpgQuality"], 100);
    // The event reaches the page asynchronously, so its arrival is polled for while the main loop
    // runs.
    ASSERT_TRUE(pump_until([&] { return eval_async(w->web_view(), "return window.__got.length;") == 1; }, 10s));
    EXPECT_EQ(eval_async(w->web_view(), "return window.__got[0].shot.jpgQuality;"), 100);
    EXPECT_EQ(current()["settings"]["shot"]["jpgQuality"], 100);
}

TEST_F(SettingsApply, ADuplicateIsRefusedAndTheOldKeysStillFire) {
    start();
    Json s = current()["settings"];
    s["shortcuts"]["lookup"] = "Alt+D";
    ASSERT_TRUE(save(s).first);
    // Shows that the key works before the refused save, so the same press afterwards is a real
    // comparison.
    ASSERT_EQ(press("alt+d"), 1);

    Json before = s["shortcuts"]["capture"];
    // Another spelling of Alt+D, so the duplicate is found only if combinations are compared by
    // meaning, not as text.
    s["shortcuts"]["capture"] = "Option + KeyD";
    auto [ok, error] = save(s);
    ASSERT_FALSE(ok);
    EXPECT_EQ(error, Json::parse(R"({"code":"shortcut","error":{"reason":"duplicate","which":"capture"}})"));
    EXPECT_EQ(current()["settings"]["shortcuts"]["capture"], before);
    EXPECT_EQ(press("alt+d"), 1) << "the shortcuts in force must survive a refused save";
}

TEST_F(SettingsApply, AChangedKeyHeldByAnotherClientIsRefusedAndTheOldSetComesBack) {
    start();
    Json s = current()["settings"];
    s["shortcuts"]["lookup"] = "Alt+D";
    ASSERT_TRUE(save(s).first);

    // Grabbed only after the first save, and held to the end of the test, so just the changed key
    // meets a conflict.
    ForeignGrab other("ctrl+alt+k");
    s["shortcuts"]["lookup"] = "Ctrl+Alt+K";
    auto [ok, error] = save(s);
    ASSERT_FALSE(ok);
    EXPECT_EQ(error, Json::parse(R"({"code":"shortcut","error":{"reason":"taken","which":"lookup"}})"));
    EXPECT_EQ(current()["settings"]["shortcuts"]["lookup"], "Alt+D");
    EXPECT_EQ(read_store_file()["settings"]["shortcuts"]["lookup"], "Alt+D");
    EXPECT_EQ(press("alt+d"), 1) << "the previous shortcut must be registered again";
}

TEST_F(SettingsApply, AnUnchangedTakenKeyStaysInTheErrorsOfASuccessfulSave) {
    Json stored = {{"settings", {{"shortcuts", {{"pinToggle", "Ctrl+Alt+J"}}}}}};
    // The grab has to exist before start(), because the conflict must arise while the stored
    // shortcuts are being registered.
    ForeignGrab other("ctrl+alt+j");
    start(&stored);
    Json errors = Json::parse(R"([{"which":"pinToggle","reason":"taken"}])");
    EXPECT_EQ(current()["shortcutErrors"], errors);

    Json s = current()["settings"];
    // Flips a value unrelated to shortcuts. The taken key stays as it was, so the save succeeds
    // and only reports it, whereas a newly chosen taken key is refused.
    s["shot"]["tip"] = !s["shot"]["tip"].get<bool>();
    auto [ok, reply] = save(s);
    ASSERT_TRUE(ok) << reply.dump();
    EXPECT_EQ(reply["shortcutErrors"], errors);
    EXPECT_EQ(current()["shortcutErrors"], errors);
}

TEST_F(SettingsApply, SwitchingTheLanguageRetitlesTheOpenWindows) {
    start();
    Json s = current()["settings"];
    // Fixes the starting language, so the first title check does not depend on the default.
    s["uiLang"] = "en";
    ASSERT_TRUE(save(s).first);
    open_window(*app, WindowKind::Settings, std::nullopt);
    open_window(*app, WindowKind::Pins, std::nullopt);
    pump_until([&] { return app->host().find("pins") != nullptr; }, 5s);
    auto title = [&](const char* label) { return std::string(gtk_window_get_title(app->host().find(label)->gtk_window())); };
    EXPECT_EQ(title("settings"), native_text("en", "window.settings"));

    s["uiLang"] = "ja";
    ASSERT_TRUE(save(s).first);
    pump_for(100ms);
    EXPECT_EQ(title("settings"), native_text("ja", "window.settings"));
    EXPECT_EQ(title("pins"), native_text("ja", "window.pins"));
    // Guards the check above: if both languages had the same title, it would pass without any
    // retitling.
    EXPECT_NE(title("pins"), native_text("en", "window.pins"));
}

TEST_F(SettingsApply, AFailedStoreWriteKeepsTheLiveKeysMatchingTheStoredRecord) {
    start();
    Json s = current()["settings"];
    s["shortcuts"]["lookup"] = "Alt+D";
    ASSERT_TRUE(save(s).first);

    // The data folder turns into a plain file: the next write cannot succeed.
    fs::path folder = app_data_dir();
    fs::remove_all(folder);
    // With a file at the folder's path, neither the folder nor settings.json inside it can be
    // created.
    std::ofstream(folder.string()) << "not a folder";

    s["shortcuts"]["lookup"] = "Ctrl+Alt+F9";
    auto [ok, error] = save(s);
    ASSERT_FALSE(ok);
    // The new key is free, so the refusal has to come from the store and not from a shortcut
    // conflict.
    EXPECT_EQ(error["code"], "store") << error.dump();
    EXPECT_TRUE(error["message"].is_string());
    EXPECT_EQ(current()["settings"]["shortcuts"]["lookup"], "Alt+D");
    EXPECT_EQ(press("alt+d"), 1) << "the key of the record in force must work";
    // Together with the press above, this shows the registered keys match the record in force:
    // Alt+D fires once, the refused key not at all.
    EXPECT_EQ(press("ctrl+alt+F9"), 0) << "the refused key must not stay registered";
}
