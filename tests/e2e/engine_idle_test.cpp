// The web engine at idle, with the program's own set-up: no page is made that the user has not asked for, the
// engine's processes end once no window has been shown for a while, and every kind of window works again after.
#include "e2e/harness.h"

#include "actions/action_targets.h"
#include "lib/setup.h"
#include "lookup/panel.h"
#include "tray/testing/bus_client.h"
#include "tray/tray.h"
#include "windows/settings_page.h"
#include "windows/window_opener.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

// The spawned xclip gets this environment as it stands, so it reaches the same display as the
// tests.
extern char** environ;

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Kept as text because it goes into the environment; the one test that counts with it converts it
// back.
constexpr const char* kIdleMs = "1500";
constexpr auto kIdleWait = 90s; // the idle time, then the processes' exit on a busy machine

// The web engine's processes (web and network) this process started.
std::vector<std::string> web_processes() {
    // Reads each process's stat record in /proc and keeps the direct children whose command name
    // marks them as the engine's.
    std::vector<std::string> found;
    const long self = long(getpid());
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            const long pid = std::atol(e->d_name);
            // Names that are not numbers, such as "meminfo", convert to 0 and are passed over.
            if (pid <= 0)
                continue;
            // A process may end between the listing and this read. The line is then empty, no
            // parenthesis is found and the entry is skipped.
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The command name stands in parentheses and may hold spaces or parentheses itself, so
            // its end is the last one. In "12 (a) b) S 7" the name is "a) b", and the state and
            // parent follow it.
            const auto open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos)
                continue;
            char state = 0;
            long ppid = 0;
            // A process in state Z has already ended and only waits to be reaped; counting it
            // would make the engine look alive.
            if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != self || state == 'Z')
                continue;
            // The kernel cuts this name to 15 characters, so "WebKitWebProcess" reads
            // "WebKitWebProces". Comparing the start alone still matches.
            const std::string comm = line.substr(open + 1, close - open - 1);
            if (comm.starts_with("WebKit"))
                found.push_back(comm);
        }
        closedir(proc);
    }
    return found;
}

// xclip owning the CLIPBOARD with a text, in the foreground, until the object goes.
class ClipboardText {
  public:
    // Feeds the text to xclip through a pipe on its standard input. The selection may not be owned
    // yet when this returns, so a test must wait for it.
    explicit ClipboardText(const std::string& text) {
        int in[2];
        EXPECT_EQ(::pipe(in), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        // Were the child to keep its copy of the write end, it would never see the end of its
        // input, even after the parent closes its own.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        // With -quiet xclip stays in the foreground, so the pid kept here is the selection's owner
        // and killing it gives the clipboard up.
        const char* argv[] = {"xclip", "-quiet", "-selection", "clipboard", "-i", nullptr};
        EXPECT_EQ(posix_spawnp(&m_pid, "xclip", &actions, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        EXPECT_EQ(::write(in[1], text.data(), text.size()), ssize_t(text.size()));
        ::close(in[1]);
    }
    ~ClipboardText() {
        ::kill(m_pid, SIGKILL);
        // Waiting after the kill reaps the child, so no zombie is left behind.
        int status;
        ::waitpid(m_pid, &status, 0);
    }

  private:
    pid_t m_pid = 0;
};

// Each test gets a fully set-up Application with its own data folders and a fake tray watcher, on
// one context shared by the suite. The tests compare what the host says about the engine with the
// processes really running.
class EngineIdle : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("KR_ENGINE_IDLE_MS", kIdleMs, 1);
        init_gtk();
        s_context = new AppContext(build_context());
    }
    void SetUp() override {
        // The folders are switched first, so that the settings file below and the program's set-up
        // both follow the new environment.
        fresh_xdg_dirs("engine-idle");
        // A later run: the first run opens windows of its own.
        fs::create_directories(app_data_dir());
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before the program is set up.
        std::ofstream(app_data_dir() / "settings.json") << "{}";
        // The watcher stands before the set-up runs, so the tray icon has something to register
        // with.
        watcher = std::make_unique<tray_testing::FakeWatcher>();
        app = std::make_unique<Application>(*s_context, platform());
        ASSERT_TRUE(app->install_commands());
        ASSERT_TRUE(setup(*app, {}));
        // As the program does once it has started.
        keep_settings_window_ready(*app);
    }
    void TearDown() override {
        // The panel's outside-press watcher ends once the panel is hidden; it must not outlive the program.
        hide_lookup_panel(*app);
        EXPECT_TRUE(pump_until([&] { return !app->states().panel.watching.load(); }));
        keep_settings_window_ready(*app, false);
        destroy_tray();
        for (const auto& l : app->host().labels())
            app->host().destroy(l);
        // Lets work queued by closing the windows run while the Application still exists.
        pump_for(50ms);
        app.reset();
        watcher.reset();
    }

    // The host's flag alone does not show that the processes have exited, so the process list must
    // be empty too.
    bool engine_gone() { return !app->host().engine_running() && web_processes().empty(); }

    // A command from the window's page, through the page's own bridge; its resolved value, or null.
    static Json round_trip(HostWindow* w) {
        // The bridge answers with JSON text holding "ok" and "value". When the script fails,
        // eval_async gives an object without "ok", which ends as null here.
        Json r = eval_async(w->web_view(), "const text = await window.webkit.messageHandlers.kr.postMessage("
                                           "{cmd: 'platform_info', args: {}}); return JSON.parse(text);");
        return r.is_object() && r.value("ok", false) ? r["value"] : Json();
    }

    // Returns null when the window never appeared. The checks inside do not stop the calling test,
    // so callers assert the pointer before using it.
    HostWindow* open_settings() {
        open_window(*app, WindowKind::Settings, std::nullopt);
        HostWindow* w = nullptr;
        EXPECT_TRUE(pump_until([&] {
            w = app->host().find("settings");
            return w && gtk_widget_get_visible(GTK_WIDGET(w->gtk_window()));
        }));
        if (w)
            EXPECT_TRUE(wait_page(w->web_view(), "document.querySelector('.settings-view nav .nav')"));
        return w;
    }

    static inline AppContext* s_context = nullptr;
    std::unique_ptr<tray_testing::FakeWatcher> watcher;
    std::unique_ptr<Application> app;
};

TEST_F(EngineIdle, NoPanelPageIsMadeAtStartAndTheFirstLookUpMakesIt) {
    // Gives any work put off at start time to run, so that a panel made a little late is caught as
    // well.
    pump_for(300ms);
    EXPECT_EQ(app->host().find(kPanelLabel), nullptr) << "the look-up panel was made before any look-up";
    show_lookup_panel(*app, ShortcutAction::Lookup, "first look-up");
    HostWindow* panel = app->host().find(kPanelLabel);
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(wait_page(panel->web_view(), "document.body.innerText.includes('first look-up')"));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(panel->gtk_window())));
}

TEST_F(EngineIdle, AfterTheIdleTimeNoWebProcessRemainsAndEveryWindowWorksAgain) {
    // The user has used the program: settings opened and closed, a look-up shown and hidden.
    HostWindow* settings = open_settings();
    ASSERT_NE(settings, nullptr);
    // The answer and the languages from before the idle time are the measure for the second
    // engine, which must give the same ones.
    const Json before = round_trip(settings);
    ASSERT_TRUE(before.is_object());
    const Json languages = eval_async(settings->web_view(), "return navigator.languages;");
    gtk_window_close(settings->gtk_window());
    show_lookup_panel(*app, ShortcutAction::Lookup, "before idle");
    ASSERT_NE(app->host().find(kPanelLabel), nullptr);
    hide_lookup_panel(*app);
    // The processes must have been seen once; otherwise the wait for their end could pass without
    // an engine ever having run.
    ASSERT_TRUE(pump_until([&] { return !web_processes().empty(); }));

    ASSERT_TRUE(pump_until([&] { return engine_gone(); }, kIdleWait))
        << "still running: " << (web_processes().empty() ? std::string("the engine") : web_processes().front());
    // Windows that were only hidden, like the look-up panel, must have been destroyed along with
    // the engine.
    EXPECT_TRUE(app->host().labels().empty()) << app->host().labels().front();

    // Settings: the page loads, its commands answer, its languages and the image scheme are there.
    settings = open_settings();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(round_trip(settings), before);
    EXPECT_EQ(eval_async(settings->web_view(), "return navigator.languages;"), languages);
    // Any status number will do, an error status included, since it shows that a handler answered.
    // With the scheme unknown the fetch rejects, and the result is an error object instead.
    const Json image = eval_async(settings->web_view(), "const r = await fetch('snip://localhost/none.png');"
                                                        "return r.status;");
    EXPECT_TRUE(image.is_number()) << "the image scheme is gone: " << image.dump();
    gtk_window_close(settings->gtk_window());

    // A look-up.
    show_lookup_panel(*app, ShortcutAction::Lookup, "after idle");
    HostWindow* panel = app->host().find(kPanelLabel);
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(wait_page(panel->web_view(), "document.body.innerText.includes('after idle')"));
    EXPECT_TRUE(round_trip(panel).is_object());
    hide_lookup_panel(*app);

    // A pin of the clipboard's text, by its action.
    {
        // The block keeps xclip alive until the action has finished reading the clipboard.
        ClipboardText owner("pinned after idle");
        ASSERT_TRUE(pump_until([] {
            std::string out;
            // A second xclip reads the selection back from outside, which proves that the text can
            // be fetched before the action is started.
            if (FILE* f = popen("xclip -o -selection clipboard 2>/dev/null", "r")) {
                char buf[64];
                while (std::fgets(buf, sizeof buf, f))
                    out += buf;
                pclose(f);
            }
            return out == "pinned after idle";
        })) << "xclip never owned the clipboard";
        // The action runs on a worker thread while this one keeps pumping the main loop, so work
        // it hands to the main thread can still proceed.
        auto done = std::async(std::launch::async, [this] { app->action_targets().pin_from_clipboard(*app); });
        // A wait of zero only polls the future; a blocking wait here would stop the main loop.
        ASSERT_TRUE(pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 30s));
    }
    HostWindow* pin = nullptr;
    // The pin's window is looked for by its label's prefix, and pumped for, as it need not exist
    // yet when the action returns.
    ASSERT_TRUE(pump_until([&] {
        for (const auto& l : app->host().labels())
            if (l.starts_with("pin-") && (pin = app->host().find(l)))
                return true;
        return false;
    }));
    EXPECT_TRUE(wait_page(pin->web_view(), "document.body.innerText.includes('pinned after idle')"));
    EXPECT_TRUE(round_trip(pin).is_object());
}

TEST_F(EngineIdle, TheEngineSetUpDoneAheadLeavesNothingRunningAndTheFirstWindowOpens) {
    // Start from a state with no engine, so that whatever runs after the warm-up must come from
    // the warm-up.
    ASSERT_TRUE(pump_until([&] { return engine_gone(); }, kIdleWait)) << "an engine runs after start";
    // As the program does once its start has settled.
    app->host().warm_up();
    pump_for(500ms);
    EXPECT_FALSE(app->host().engine_running());
    EXPECT_TRUE(web_processes().empty()) << web_processes().front();

    HostWindow* settings = open_settings();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(round_trip(settings).is_object());
    gtk_window_close(settings->gtk_window());
    EXPECT_TRUE(pump_until([&] { return engine_gone(); }, kIdleWait));
    // A set-up asked for again once the engine has run changes nothing.
    app->host().warm_up();
    EXPECT_FALSE(app->host().engine_running());
}

TEST_F(EngineIdle, AShownWindowKeepsTheEngineUntilItIsHidden) {
    HostWindow* settings = open_settings();
    ASSERT_NE(settings, nullptr);
    // The generation is compared later to tell a page that stayed from one loaded again in the
    // same window.
    const std::uint64_t generation = settings->load_generation();
    // Several idle times with the window on screen.
    pump_for(std::chrono::milliseconds(4 * std::atoi(kIdleMs)));
    // 4 × 1500 = 6000 ms have passed, well beyond the point where an unused engine would have been
    // ended.
    EXPECT_TRUE(app->host().engine_running());
    EXPECT_FALSE(web_processes().empty());
    ASSERT_EQ(app->host().find("settings"), settings);
    EXPECT_EQ(settings->load_generation(), generation);
    EXPECT_TRUE(round_trip(settings).is_object());

    gtk_window_close(settings->gtk_window());
    EXPECT_TRUE(pump_until([&] { return engine_gone(); }, kIdleWait));
}

TEST_F(EngineIdle, TheOpeningStatusMenuMakesTheSettingsWindowReadyAndItsItemOnlyShowsIt) {
    // The window made ready stays hidden until the click: the engine's idle time must not end it meanwhile.
    ::setenv("KR_ENGINE_IDLE_MS", "600000", 1);
    // A failed assertion returns from the test at once; the destructor puts the short idle time
    // back on that path too, for the tests that follow.
    struct IdleBack {
        ~IdleBack() { ::setenv("KR_ENGINE_IDLE_MS", kIdleMs, 1); }
    } idle_back;
    ASSERT_EQ(app->host().find("settings"), nullptr);
    // The tray's menu is served by this very process, so the calls go to its own bus name.
    const std::string dest = tray_testing::own_bus_name();
    const std::string menu = std::string(kTrayObjectPath) + "/Menu";
    ASSERT_TRUE(pump_until([&] { return !watcher->items().empty(); })) << "the icon never registered";
    // What a panel sends before it shows the menu.
    std::string error;
    // Item 0 is the menu's root in the dbusmenu protocol, so this announces the whole menu.
    GVariant* reply = tray_testing::bus_call(dest, menu, "com.canonical.dbusmenu", "AboutToShow",
                                             g_variant_new("(i)", 0), &error);
    ASSERT_NE(reply, nullptr) << error;
    g_variant_unref(reply);
    HostWindow* w = nullptr;
    ASSERT_TRUE(pump_until([&] { return (w = app->host().find("settings")) != nullptr; }));
    // Made ready means loaded but not shown; the click below has to do the showing.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())));
    ASSERT_TRUE(wait_page(w->web_view(), "document.querySelector('.settings-view nav .nav')"));
    const std::uint64_t generation = w->load_generation();

    const Json layout = tray_testing::menu_layout(dest, menu);
    // Searches the layout depth first and gives the item's id, or -1 when none matches. The item
    // is known by its shortcut, so the language of its label does not matter.
    const int item = [&] {
        // A std::function, because the lambda has to call itself for submenus.
        std::function<int(const Json&)> walk = [&](const Json& n) -> int {
            if (n.is_array()) {
                for (const auto& c : n)
                    if (int id = walk(c); id >= 0)
                        return id;
                return -1;
            }
            if (n.is_object() && n.value("shortcut", "") == "Control+comma")
                return n["id"].get<int>();
            return n.is_object() && n.contains("submenu") ? walk(n["submenu"]) : -1;
        };
        return walk(layout);
    }();
    ASSERT_GE(item, 0) << layout.dump();
    ASSERT_TRUE(tray_testing::click_item(dest, menu, item));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())); }));
    // The same window with the same generation means the click showed the prepared page instead of
    // making another.
    EXPECT_EQ(app->host().find("settings"), w);
    EXPECT_EQ(w->load_generation(), generation) << "the item loaded the page again";
}

} // namespace
