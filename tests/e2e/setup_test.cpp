// The set-up hook with a fresh home: what it writes, registers and opens, and what it leaves alone.
#include "e2e/harness.h"

#include "actions/action_targets.h"
#include "clips/clips.h"
#include "commands/autostart.h"
#include "lib/setup.h"
#include "settings/state.h"
#include "tray/tray.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <gtk/gtk.h>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so the comparisons below fail with a
// readable difference and nothing throws.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Threads of this process running the clipboard watcher, by the name it gives its thread.
int clip_watcher_threads() {
    // The kernel lists one directory per thread here, and its comm file holds the thread's name
    // followed by a newline, which getline drops. Linux keeps at most 15 characters of a thread
    // name, so a longer constant would never match.
    int n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == kClipWatcherThreadName) ++n;
    }
    return n;
}

// The application is not built in SetUp but in run_setup, so that a test can first put a store or
// an autostart entry into its fresh directories. The usual order is write_store, run_setup, then
// the checks.
class SetupHook : public ::testing::Test {
protected:
    // GTK and the context are made once for the whole suite. The context is left allocated until
    // the process ends, so it outlives every Application built on it.
    static void SetUpTestSuite() {
        init_gtk();
        s_context = new AppContext(build_context());
    }
    void SetUp() override { fresh_xdg_dirs("setup"); }
    // Two tests also call this by hand between runs. After that the fixture calls it again,
    // perhaps with no application left, hence the null check. The loop is pumped before the reset
    // so that work queued by closing windows runs while the application still exists.
    void TearDown() override {
        destroy_tray();
        if (app)
            for (const auto& l : app->host().labels()) app->host().destroy(l);
        pump_for(50ms);
        app.reset();
    }

    // Call this before run_setup, which is when the store matters. The temporary stream closes at
    // the end of its statement, so the text is on disk on return.
    void write_store(const std::string& text) {
        fs::create_directories(app_data_dir());
        std::ofstream(app_data_dir() / "settings.json") << text;
    }

    // Builds a new application, runs the hook with the given arguments and hands back the hook's
    // own result. Because the main loop is served before returning, a test can check at once both
    // for windows that must exist and for ones that must not.
    Result<void> run_setup(std::vector<std::string> args = {}) {
        app = std::make_unique<Application>(*s_context, platform());
        EXPECT_TRUE(app->install_commands());
        auto r = setup(*app, args);
        pump_for(300ms); // windows are opened through the main loop
        return r;
    }

    bool window(const char* label) { return app->host().find(label) != nullptr; }
    std::string url(const char* label) {
        HostWindow* w = app->host().find(label);
        return w ? webkit_web_view_get_uri(w->web_view()) : "";
    }

    static inline AppContext* s_context = nullptr;
    std::unique_ptr<Application> app;
};

} // namespace

TEST_F(SetupHook, AFirstRunWritesTheDefaultsAndOpensTheAccountWindow) {
    ASSERT_TRUE(run_setup());
    // With exceptions off, a missing or broken file parses to a discarded value, which the
    // is_object check then reports.
    Json stored = Json::parse(read_file(app_data_dir() / "settings.json"), nullptr, false);
    ASSERT_TRUE(stored.is_object());
    // Compared with the live settings and not with a literal, so changing the default quality
    // needs no change here.
    EXPECT_EQ(stored["settings"]["shot"]["jpgQuality"], app->settings()->clone_settings().shot.jpg_quality);
    EXPECT_TRUE(window("account")) << "signed out, so the account window opens";
    EXPECT_FALSE(window("settings"));
    EXPECT_FALSE(window("panel")) << "the look-up panel is made on the first look-up";
    EXPECT_TRUE(app->states().trigger.dot) << "the selection dot is built at set-up";
    EXPECT_FALSE(window("dot")) << "the selection dot is a page";
    EXPECT_EQ(url("account"), "app://localhost/index.html?view=account");

    // No capture overlay is made ahead of its first use.
    EXPECT_FALSE(window("snip-0"));
}

TEST_F(SetupHook, HideSelfOpensTheMenuBarPageUnlessStartedAtLogin) {
    write_store(R"({"settings":{"menubar":{"hideSelf":true}}})");
    ASSERT_TRUE(run_setup());
    EXPECT_EQ(url("settings"), "app://localhost/settings.html?view=settings&page=menubar");
    EXPECT_FALSE(window("account"));
    // Ends the first run by hand; the second starts from new directories and the same store, so
    // the argument is what makes the difference.
    TearDown();

    fresh_xdg_dirs("setup");
    write_store(R"({"settings":{"menubar":{"hideSelf":true}}})");
    ASSERT_TRUE(run_setup({"--autostart"}));
    EXPECT_FALSE(window("settings"));
    EXPECT_FALSE(window("account"));
}

TEST_F(SetupHook, AStoredValueOfTheWrongKindGivesDefaultsAndLeavesTheFileAlone) {
    // The settings value is a string where an object belongs, while the colours beside it are well
    // formed. Comparing the whole text afterwards shows that neither part was rewritten.
    const std::string text = R"({"settings":"x","colors":["#a1b2c3"]})";
    write_store(text);
    ASSERT_TRUE(run_setup());
    EXPECT_EQ(app->settings()->clone_settings(), build_default_settings(app->platform().platform_capabilities()));
    EXPECT_EQ(read_file(app_data_dir() / "settings.json"), text);
    EXPECT_FALSE(window("settings"));
    EXPECT_FALSE(window("account"));
}

TEST_F(SetupHook, StoredDuplicateShortcutsGiveNoGrabsAndOneError) {
    // The two shortcuts differ only in letter case, so they must be compared as key combinations
    // and not as text. The error falls on capture, not on lookup.
    write_store(R"({"settings":{"shortcuts":{"lookup":"Ctrl+Alt+F8","capture":"ctrl+alt+F8"}}})");
    int lookups = 0;
    ASSERT_TRUE(run_setup());
    app->action_targets().spawn_selection_lookup = [&](Application&, bool) { ++lookups; };
    auto errors = app->settings()->clone_shortcut_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].which, ShortcutAction::Capture);
    EXPECT_EQ(errors[0].reason, "duplicate");
    xdotool({"key", "ctrl+alt+F8"});
    // Something that must not happen cannot be waited for, so the key press gets a fixed half
    // second to show an effect.
    pump_for(500ms);
    EXPECT_EQ(lookups, 0);
}

TEST_F(SetupHook, AnEntryLeftByAnOlderVersionTurnsLaunchAtLoginOnUnderTheNewName) {
    auto config = config_home();
    ASSERT_TRUE(config);
    fs::create_directories(*config / "autostart");
    fs::path old = *config / "autostart" / "Corvane Capture.desktop";
    std::ofstream(old) << "[Desktop Entry]\nType=Application\nName=Corvane Capture\nExec=/old/kr-desktop\n";
    write_store("{}");
    ASSERT_TRUE(run_setup());
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(*config / "autostart" / "Corvane Tools.desktop"));
    auto on = autostart_is_on();
    ASSERT_TRUE(on);
    EXPECT_TRUE(*on);
}

TEST_F(SetupHook, ADisabledLaunchAtLoginEntryIsLeftAsTheUserLeftIt) {
    auto config = config_home();
    ASSERT_TRUE(config);
    fs::create_directories(*config / "autostart");
    fs::path entry = *config / "autostart" / "Corvane Tools.desktop";
    // The command path is an old one and the entry is switched off. An exact text match afterwards
    // proves that neither line was touched.
    const std::string text =
        "[Desktop Entry]\nType=Application\nName=Corvane Tools\nExec=/old/kr-desktop --autostart\n"
        "X-GNOME-Autostart-enabled=false\n";
    std::ofstream(entry) << text;
    write_store("{}");
    ASSERT_TRUE(run_setup());
    EXPECT_EQ(read_file(entry), text);
    // Comparing with a Result tells "off" apart from a failed query, which would not be equal to
    // it.
    EXPECT_EQ(autostart_is_on(), Result<bool>(false));
}

TEST_F(SetupHook, AStoredBareEscapeIsReportedForItsFieldAndTheOtherShortcutsStayLive) {
    write_store(R"({"settings":{"shortcuts":{"lookup":"Ctrl+Alt+Shift+J","capture":"Escape"}}})");
    int lookups = 0;
    ASSERT_TRUE(run_setup());
    app->action_targets().spawn_selection_lookup = [&](Application&, bool) { ++lookups; };
    auto errors = app->settings()->clone_shortcut_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].which, ShortcutAction::Capture);
    EXPECT_EQ(errors[0].reason, "invalid");
    xdotool({"key", "ctrl+alt+shift+j"});
    EXPECT_TRUE(pump_until([&] { return lookups == 1; }, 5s));
}

TEST_F(SetupHook, EachRunHasItsOwnClipboardWatcherWhichEndsWithIt) {
    // Counted before the first run, so the checks are relative to whatever the process already
    // had.
    const int before = clip_watcher_threads();
    for (const char* run : {"first", "second"}) {
        SCOPED_TRACE(run);
        fresh_xdg_dirs("setup");
        write_store(R"({"settings":{"clip":{"enabled":true}}})");
        ASSERT_TRUE(run_setup());
        EXPECT_EQ(clip_watcher_threads(), before + 1);
        auto store = clip_store(*app);
        ASSERT_TRUE(store);
        // Copied again now and then: the watcher counts only copies made after it is listening.
        const std::string text = std::string("copied in the ") + run + " run";
        // Poll 0 copies at once and then every 200th poll copies again. The text names the run, so
        // the second run cannot be satisfied by a clip from the first.
        int polls = 0;
        EXPECT_TRUE(pump_until([&] {
            if (!store->list(text, "").empty()) return true;
            if (polls++ % 200 == 0)
                gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
            return false;
        })) << "this run's watcher recorded nothing";
        // The test's own handle goes first, so it keeps nothing of this run alive when the threads
        // are counted.
        store.reset();
        TearDown();
        // Gone with its application: a later copy wakes nothing that still reaches the freed one.
        EXPECT_EQ(clip_watcher_threads(), before);
    }
}
