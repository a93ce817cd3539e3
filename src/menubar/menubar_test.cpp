// The hider control against a media library that has a hider (a test library: the shipped one has none on
// Linux): what the library is told, the cached flag, the state callback, the toggle in both of its forms,
// the settings it writes by the write rule, the two commands, and the status-bar item that follows it.
// Needs a session bus and a display: run under scripts/test-session.sh.
#include "e2e/harness.h"
#include "lib/application.h"
#include "menubar/menubar.h"
#include "settings/state.h"
#include "settings/store.h"
#include "texts/texts.h"
#include "tray/testing/bus_client.h"
#include "tray/testing/fake_shell.h"
#include "tray/tray.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace kr;
using namespace kr::e2e;
using namespace kr::tray_testing;
namespace fs = std::filesystem;

namespace {

// Takes the label from the program's own text table, so a reworded menu does not break the tests:
// "barShow" is looked up as "tray.barShow".
std::string T(std::string_view key) {
    return native_text("en", "tray." + std::string(key));
}

// Every event as "name payload".
class RecordedEvents final : public Events {
  public:
    using Events::emit_all;
    // Locked because a command handler may emit from a worker thread while the test thread takes
    // the list.
    void emit_all(std::string_view name, std::string payload) override {
        std::lock_guard lock(m_mutex);
        m_sent.push_back(std::string(name) + " " + payload);
    }
    // Events for a single window are dropped, so the recorded list holds broadcasts only.
    void emit_to(std::string_view, std::string_view, std::string) override {}
    // Empties the list as it returns it, so each call covers just the events since the one before.
    std::vector<std::string> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_sent, {});
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_sent;
};

// The controls the test library offers in place of the user.
struct LibraryControls {
    void (*click_arrow)() = nullptr;
    // Plays the timer running out: 1 when the hider collapsed, 0 when it did not, as with a delay
    // of zero seconds.
    std::int32_t (*auto_collapse)() = nullptr;
    // The applies since the last reset as JSON text, an array with the newest at the end.
    const char* (*calls)() = nullptr;
    void (*reset)() = nullptr;
};

// Needs at least one recorded apply, so a test runs `drain_main` after a posted apply before it
// looks here.
Json last_apply(const LibraryControls& c) {
    return parse_json(c.calls()).back();
}

// Answers of one command, dispatched as a page would send it.
struct Answer {
    bool done = false;
    bool ok = false;
    std::string json;
};

// The application, the tray and the test library are made once for the suite, while the store, the
// settings state and the fake shell are replaced for each test. The members are static because the
// suite set-up and the link functions use them without a fixture object.
class Menubar : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        init_gtk();
        s_watcher = new FakeWatcher;
        s_context = new AppContext(build_context());
        s_app = new Application(*s_context, platform());
        ASSERT_TRUE(s_app->install_commands());

        s_loader = new LibraryLoader<MediaApi>(KR_BAR_TEST_LIBRARY, {KR_BAR_TEST_LIBRARY_DIR});
        ASSERT_NE(s_loader->get(), nullptr);
        // Opening a library that is already loaded gives a handle to the same copy, so the
        // controls found through it act on the very state the loader's functions use.
        void* handle = dlopen((fs::path(KR_BAR_TEST_LIBRARY_DIR) / KR_BAR_TEST_LIBRARY).c_str(), RTLD_NOW);
        ASSERT_NE(handle, nullptr);
        s_controls.click_arrow = reinterpret_cast<void (*)()>(dlsym(handle, "cvtest_bar_click_arrow"));
        s_controls.auto_collapse =
            reinterpret_cast<std::int32_t (*)()>(dlsym(handle, "cvtest_bar_auto_collapse"));
        s_controls.calls = reinterpret_cast<const char* (*)()>(dlsym(handle, "cvtest_bar_calls"));
        s_controls.reset = reinterpret_cast<void (*)()>(dlsym(handle, "cvtest_bar_reset"));

        // The shell must exist before the links are taken from it. There is no settings state yet,
        // so the tray is first built from default `Settings`.
        s_shell = std::make_unique<FakeShell>();
        install_links();
        ASSERT_TRUE(create_tray(*s_app));
        // The item registers over the bus, and later helpers read `items()[0]` without checking
        // that there is one.
        ASSERT_TRUE(pump_until([] { return !s_watcher->items().empty(); }));
    }
    static void TearDownTestSuite() {
        // The tray and the windows go before the application they were made with.
        destroy_tray();
        for (const auto& l : s_app->host().labels())
            s_app->host().destroy(l);
        delete s_app;
        delete s_context;
        delete s_watcher;
        s_state.reset();
        s_shell.reset();
    }

    void SetUp() override {
        // Undoes a test that took the library away; it has to come first, because without a
        // library the next apply would only clear the flag.
        set_menubar_library([] { return s_loader->get(); });
        // The empty listener also replaces the one an earlier test installed.
        apply_bar_state(false, false, 0, {}); // the flag back to false
        // Runs after the apply above so that this call is not in the record the test examines.
        s_controls.reset();
        s_dir = fs::temp_directory_path() / ("kr_menubar_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(s_dir);
        fs::create_directories(s_dir);
        s_store = KvStore::open_path(s_dir / "settings.json");
        s_shell = std::make_unique<FakeShell>();
        // A library with a hider: without the capability, normalisation keeps `divider` off.
        s_shell->caps.menubar_divider = true;
        // Copied by value so that the state's capability function does not depend on the shell
        // object, which is replaced for each test.
        Capabilities caps = s_shell->caps;
        s_state = std::make_unique<SettingsState>(*s_store, s_events, s_shell->settings,
                                                  std::vector<ShortcutError>{}, [caps] { return caps; });
        // Throws away events from the set-up and from the test before; the recorder is shared by
        // the suite.
        s_events.take();
        install_links();
        rebuild_tray(*s_app);
    }
    void TearDown() override {
        // A toggle's refresh thread rebuilds the menu shortly after; let it land before the state goes.
        drain_refresh();
        fs::remove_all(s_dir);
    }

    // The states with a hider-capable library, the settings behind the real write rule.
    static void install_links() {
        // The functions look up `s_state` when they are called, so a test can put in another state
        // without installing the links again.
        TrayLinks links = s_shell->links();
        links.inputs.settings = [] { return s_state ? s_state->clone_settings() : Settings{}; };
        links.actions.update_settings = [](const std::function<void(Settings&)>& change) {
            return s_state->update(change);
        };
        set_tray_links(links);
    }

    // Changes the setting through the same write rule as the program and then drops the resulting
    // event, so a test sees only what its own steps send. The tests call `apply_menubar`
    // themselves to pass the change to the library.
    static void set_menubar(bool divider, bool auto_collapse) {
        ASSERT_TRUE(s_state->update([&](Settings& s) {
            s.menubar.divider = divider;
            s.menubar.auto_collapse = auto_collapse;
        }));
        s_events.take();
    }
    // Runs what the main loop holds (the posted apply).
    static void drain_main() {
        bool ran = false;
        g_idle_add(
            [](gpointer p) {
                *static_cast<bool*>(p) = true;
                // Removes the source after one run, so the loop keeps no pointer to the local
                // `ran`.
                return G_SOURCE_REMOVE;
            },
            &ran);
        pump_until([&] { return ran; });
    }
    // The refresh thread sleeps 150 ms before it rebuilds; 300 ms leaves time for the rebuild as
    // well.
    static void drain_refresh() { pump_for(std::chrono::milliseconds(300)); }

    static Answer invoke(const std::string& command) {
        // Shared with the responder, so the answer still exists if the reply comes after this
        // function has returned.
        auto answer = std::make_shared<Answer>();
        Invoke inv{command, "settings", Json::object(), Responder([answer](bool ok, std::string json) {
                       answer->ok = ok;
                       answer->json = std::move(json);
                       answer->done = true;
                   })};
        EXPECT_TRUE(s_app->commands().dispatch(std::move(inv)));
        // Pumping, not just waiting, is required: `menubar_toggle` sleeps on a worker while the
        // apply it posted needs this thread's main loop to run.
        pump_until([&] { return answer->done; });
        return *answer;
    }
    // Reads the label from the menu as the bus shows it. "barShow" stands for a collapsed hider
    // and "barHide" for an expanded or switched-off one; an empty result means that neither item
    // is there.
    static std::string bar_text() {
        Json l = menu_layout(s_watcher->items()[0].first, std::string(kTrayObjectPath) + "/Menu");
        if (find_item(l, T("barShow")) >= 0)
            return T("barShow");
        if (find_item(l, T("barHide")) >= 0)
            return T("barHide");
        return {};
    }
    // Polls because a rebuilt menu may reach the bus later than the flag changes.
    static bool bar_shows(const std::string& text) {
        return pump_until([&] { return bar_text() == text; });
    }

    static inline FakeWatcher* s_watcher = nullptr;
    static inline AppContext* s_context = nullptr;
    static inline Application* s_app = nullptr;
    static inline LibraryLoader<MediaApi>* s_loader = nullptr;
    static inline LibraryControls s_controls;
    static inline std::unique_ptr<FakeShell> s_shell;
    static inline std::unique_ptr<SettingsState> s_state;
    static inline std::shared_ptr<KvStore> s_store;
    static inline RecordedEvents s_events;
    static inline fs::path s_dir;
};

} // namespace

// Asks for collapsed with the hider on, so only the missing library can explain a false flag. The
// record is still readable because the controls do not go through the library source.
TEST_F(Menubar, WithoutTheMediaLibraryTheFlagStaysFalseAndNothingIsCalled) {
    set_menubar(true, true);
    set_menubar_library([] { return nullptr; });
    apply_menubar(*s_app, true);
    drain_main();
    EXPECT_FALSE(menubar_collapsed());
    EXPECT_FALSE(platform().is_menubar_collapsed());
    EXPECT_EQ(parse_json(s_controls.calls()), Json::array());
    Answer a = invoke("menubar_collapsed");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, "false");
}

// The ten seconds are `kAutoCollapseSeconds`, passed on because auto-collapse is on.
TEST_F(Menubar, StartUpWithTheHiderOnAppliesItCollapsedWithTenSeconds) {
    set_menubar(true, true);
    apply_menubar(*s_app, true);
    drain_main();
    EXPECT_EQ(
        last_apply(s_controls),
        (Json{{"enabled", 1}, {"collapsed", 1}, {"seconds", 10}, {"callback", true}, {"contextNull", true}}));
    EXPECT_TRUE(menubar_collapsed());
    EXPECT_EQ(invoke("menubar_collapsed").json, "true");
    // The library does not report a state set by an apply, so no listener has refreshed the menu
    // and the test does it.
    rebuild_tray(*s_app);
    EXPECT_TRUE(bar_shows(T("barShow")));
}

// Collapsed is requested here too. The flag ends up false because it is read back from the
// library, which reports a disabled hider as expanded.
TEST_F(Menubar, StartUpWithTheHiderOffSwitchesTheLibrarysHiderOff) {
    set_menubar(false, true);
    apply_menubar(*s_app, true);
    drain_main();
    EXPECT_EQ(last_apply(s_controls)["enabled"], 0);
    EXPECT_FALSE(menubar_collapsed());
    EXPECT_TRUE(bar_shows(T("barHide")));
}

// Zero seconds is how the core turns the timer off, so the simulated timeout must leave the hider
// expanded.
TEST_F(Menubar, WithoutAutoCollapseTheLibraryGetsZeroSecondsAndNeverCollapsesByItself) {
    set_menubar(true, false);
    apply_menubar(*s_app, false);
    drain_main();
    EXPECT_EQ(last_apply(s_controls)["seconds"], 0);
    EXPECT_EQ(s_controls.auto_collapse(), 0);
    EXPECT_FALSE(menubar_collapsed());
}

TEST_F(Menubar, ArrowClickAndAutoCollapseUpdateTheFlagAndRebuildTheMenu) {
    set_menubar(true, true);
    apply_menubar(*s_app, false);
    drain_main();
    EXPECT_TRUE(bar_shows(T("barHide")));

    // The library calls back during the click: the wrapper sets the flag and then the listener
    // rebuilds the menu. That is why the flag can be checked at once while the label is polled.
    s_controls.click_arrow(); // the user collapses it with the arrow
    EXPECT_TRUE(menubar_collapsed());
    EXPECT_TRUE(bar_shows(T("barShow")));

    s_controls.click_arrow();
    EXPECT_FALSE(menubar_collapsed());
    EXPECT_TRUE(bar_shows(T("barHide")));

    // The timer reports through the same callback as the arrow, so the flag and the menu must
    // follow in the same way.
    EXPECT_EQ(s_controls.auto_collapse(), 1); // ten seconds later
    EXPECT_TRUE(menubar_collapsed());
    EXPECT_TRUE(bar_shows(T("barShow")));
}

TEST_F(Menubar, TwoTogglesAnswerEachNewStateAfterTheirWaitAndEndWhereTheyStarted) {
    set_menubar(true, true);
    apply_menubar(*s_app, true);
    drain_main();
    ASSERT_TRUE(menubar_collapsed());

    // The toggle posts an apply with the opposite of the cached flag, here false. The command
    // answers 200 ms later with the flag as it is then, so "false" shows that the apply ran within
    // the wait.
    Answer first = invoke("menubar_toggle");
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.json, "false");
    EXPECT_EQ(last_apply(s_controls)["collapsed"], 0);
    EXPECT_TRUE(bar_shows(T("barHide"))); // the refresh after the toggle

    // Starts from the flag left by the first toggle, so false becomes true and the hider is back
    // where it began.
    Answer second = invoke("menubar_toggle");
    EXPECT_EQ(second.json, "true");
    EXPECT_TRUE(menubar_collapsed());
    EXPECT_TRUE(bar_shows(T("barShow")));
    // Toggling with the hider on touches no setting.
    EXPECT_EQ(s_events.take(), std::vector<std::string>{});
}

TEST_F(Menubar, HideItemWhileTheHiderIsOffSwitchesItOnExpandedSavesItAndOpensItsPage) {
    set_menubar(false, true);
    apply_menubar(*s_app, true);
    drain_main();
    ASSERT_TRUE(bar_shows(T("barHide")));
    // Empties the log so that the later check sees only what the click causes.
    s_shell->take_log();

    const std::string dest = s_watcher->items()[0].first, menu = std::string(kTrayObjectPath) + "/Menu";
    // The click travels over the bus as a user's would, so its effect has to be pumped for.
    ASSERT_TRUE(click_item(dest, menu, find_item(menu_layout(dest, menu), T("barHide"))));
    ASSERT_TRUE(pump_until([] { return s_state->clone_settings().menubar.divider; }));
    // The setting changes before the posted apply runs; without this the last recorded apply could
    // still be the one from the start of the test.
    drain_main();

    // Saved by the write rule: the state, the store file and every window.
    std::ifstream file(s_dir / "settings.json");
    Json stored = Json::parse(file);
    EXPECT_EQ(stored["settings"]["menubar"]["divider"], true);
    auto sent = s_events.take();
    // One switch-on must broadcast exactly once.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].starts_with("settings:changed ")) << sent[0];
    // Skips the 17 characters of "settings:changed " to reach the payload.
    EXPECT_EQ(parse_json(sent[0].substr(17))["menubar"]["divider"], true);
    // Started expanded; the page shows the option; the item still offers hiding.
    EXPECT_EQ(last_apply(s_controls)["enabled"], 1);
    // The user asked to hide icons, yet the first apply is expanded: `toggle_menubar` passes false
    // explicitly when it switches the hider on.
    EXPECT_EQ(last_apply(s_controls)["collapsed"], 0);
    EXPECT_FALSE(menubar_collapsed());
    EXPECT_EQ(s_shell->take_log(), std::vector<std::string>{"open_settings_page menubar"});
    EXPECT_TRUE(bar_shows(T("barHide")));
}

TEST_F(Menubar, ToggleWhenTheSaveFailsLeavesTheHiderOffAndTellsNoWindow) {
    // A store whose folder is a file: every save fails, whoever runs the test.
    std::ofstream(s_dir / "blocker") << "x";
    // The parent of the store file is a regular file, so no folder can be made there. Unlike a
    // permission bit, this also stops a privileged user.
    s_store = KvStore::open_path(s_dir / "blocker" / "settings.json");
    Capabilities caps = s_shell->caps;
    s_state = std::make_unique<SettingsState>(*s_store, s_events, s_shell->settings,
                                              std::vector<ShortcutError>{}, [caps] { return caps; });
    s_shell->take_log();
    toggle_menubar(*s_app);
    drain_main();
    EXPECT_FALSE(s_state->clone_settings().menubar.divider);
    // The toggle still applies after the failed save, but `apply_menubar` reads the settings again
    // and finds `divider` off.
    EXPECT_EQ(last_apply(s_controls)["enabled"], 0);
    EXPECT_EQ(s_events.take(), std::vector<std::string>{});
    // The page opens even though nothing was saved.
    EXPECT_EQ(s_shell->take_log(), std::vector<std::string>{"open_settings_page menubar"});
}

TEST_F(Menubar, ASavedSectionWithoutACollapsedValueKeepsTheCachedStateOrGoesOff) {
    set_menubar(true, true);
    apply_menubar(*s_app, true);
    drain_main();
    ASSERT_TRUE(menubar_collapsed());

    set_menubar(true, false); // auto-collapse switched off: the hider stays collapsed
    // Without a value the cached flag is used, here true, so a change to another option does not
    // expand the bar.
    apply_menubar(*s_app, std::nullopt);
    drain_main();
    EXPECT_EQ(last_apply(s_controls)["collapsed"], 1);
    EXPECT_EQ(last_apply(s_controls)["seconds"], 0);
    EXPECT_TRUE(menubar_collapsed());

    set_menubar(false, false); // switched off: the library reports expanded
    // The cached flag is still true, so the library is asked for collapsed and disabled at once.
    // The flag turns false only because the state is read back after the apply.
    apply_menubar(*s_app, std::nullopt);
    drain_main();
    EXPECT_EQ(last_apply(s_controls)["enabled"], 0);
    EXPECT_FALSE(menubar_collapsed());
}
