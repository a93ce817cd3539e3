// The program as a process: single instance, staying alive without windows, the quit path, start-up failures.
#include "account/secret.h"
#include "account/secret_store.h"
#include "context/app_context.h"
#include "e2e/harness.h"
#include "lib/run.h"
#include "settings/settings.h"
#include "shortcuts/accelerator.h"
#include "texts/texts.h"
#include "tray/menu_model.h"
#include "tray/testing/bus_client.h"
#include "tray/tray.h"

#include <dirent.h>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
// After the C++ headers: Xlib's macros.
#include <X11/Xlib.h>

using namespace std::chrono_literals;

namespace {

const std::string kBinary = std::string(KR_BINARY_DIR) + "/bin/kr-desktop";

struct Child {
    pid_t pid = -1;
    int status = -1;

    // Waits up to `timeout` for the process to end; true when it did.
    bool wait_exit(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid, &status, WNOHANG) == pid) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void kill_hard() {
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
};

// Starts the program; `install_env` null leaves KR_DESKTOP_UPDATE_INSTALL unset.
Child start(const char* install_env) {
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        if (install_env)
            setenv("KR_DESKTOP_UPDATE_INSTALL", install_env, 1);
        else
            unsetenv("KR_DESKTOP_UPDATE_INSTALL");
        execl(kBinary.c_str(), kBinary.c_str(), "--autostart", nullptr);
        _exit(127);
    }
    return c;
}

bool bus_name_owned(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (r) {
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
    }
    g_object_unref(bus);
    return owned;
}

std::string run_command(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// Visible windows of a process, by the X property the toolkit sets.
std::string visible_windows(pid_t pid) {
    return run_command("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
}

template <class F>
bool eventually(F f, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

// The web engine's processes (page and network) the program has started.
std::vector<std::string> web_processes_of(pid_t parent) {
    std::vector<std::string> found;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            const long pid = std::atol(e->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            // pid (comm) state ppid ...
            const auto close = line.rfind(')');
            const auto open = line.find('(');
            if (close == std::string::npos || open == std::string::npos) continue;
            long ppid = 0;
            char state = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != parent) continue;
            const std::string comm = line.substr(open + 1, close - open - 1);
            if (comm.starts_with("WebKit")) found.push_back(comm);
        }
        closedir(proc);
    }
    return found;
}

// The default shortcuts as X grabs: keysym and modifier mask (all are Alt+key).
std::vector<std::pair<KeySym, unsigned>> default_grabs() {
    std::vector<std::pair<KeySym, unsigned>> out;
    for (const auto& text : kr::Shortcuts{}.by_action) {
        if (text.empty()) continue;
        const auto hotkey = kr::parse_accelerator(text);
        if (!hotkey || hotkey->mods != kr::kModOption) continue;
        out.emplace_back(kr::keysym_of(hotkey->key), Mod1Mask);
    }
    return out;
}

// True when another client holds the key: this client's grab is refused. A grab that succeeds is let go.
bool held_by_another(Display* d, KeySym sym, unsigned mods) {
    static bool refused = false;
    refused = false;
    XErrorHandler before = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
        if (e->error_code == BadAccess) refused = true;
        return 0;
    });
    const KeyCode code = XKeysymToKeycode(d, sym);
    XGrabKey(d, code, mods, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    if (!refused) {
        XUngrabKey(d, code, mods, DefaultRootWindow(d));
        XSync(d, False);
    }
    XSetErrorHandler(before);
    return refused;
}

// The process that owns a bus name; -1 when none does.
long owner_pid(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return -1;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                              g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    long pid = -1;
    if (r) {
        guint32 p = 0;
        g_variant_get(r, "(u)", &p);
        pid = p;
        g_variant_unref(r);
    }
    g_object_unref(bus);
    return pid;
}

} // namespace

// A Secret Service that does not answer does not hold the icon back; the menu shows the stored account once
// it answers.
TEST(Startup, TheStatusIconRegistersWhileTheSecretServiceIsHeldAndShowsTheAccountOnceItAnswers) {
    if (!std::getenv("KR_TEST_KEYRING")) GTEST_SKIP() << "no gnome-keyring in this session";
    std::filesystem::create_directories(kr::app_data_dir());
    std::ofstream(kr::app_data_dir() / "settings.json") << "{}";
    auto store = kr::account::keyring_store();
    const kr::account::Secret secret{"tok-start", std::nullopt, kr::Json{{"id", 5}, {"nickname", "Held Keyring"}}};
    ASSERT_TRUE(store->save(kr::account::secret_json(secret)));
    const long keyring = owner_pid("org.freedesktop.secrets");
    ASSERT_GT(keyring, 0);
    kr::e2e::init_gtk();
    kr::tray_testing::FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    bool registered = false;
    // Held from before the start until the icon is registered, and no longer: other programs use it too.
    watcher.on_register = [&](const std::string&) {
        if (registered) return;
        registered = true;
        kill(static_cast<pid_t>(keyring), SIGCONT);
    };
    ASSERT_EQ(kill(static_cast<pid_t>(keyring), SIGSTOP), 0);
    Child c = start(nullptr);
    const bool came = kr::e2e::pump_until([&] { return registered; }, 30s);
    kill(static_cast<pid_t>(keyring), SIGCONT);
    ASSERT_TRUE(came) << "the icon never registered";
    const std::string sender = watcher.items().back().first;
    EXPECT_TRUE(kr::e2e::pump_until(
        [&] {
            const kr::Json layout = kr::tray_testing::menu_layout(sender, std::string(kr::kTrayObjectPath) + "/Menu");
            return kr::tray_testing::find_item(layout, "Held Keyring") >= 0;
        },
        30s))
        << "the menu never showed the stored account";
    kill(c.pid, SIGTERM);
    EXPECT_TRUE(c.wait_exit(15s));
    c.kill_hard();
    EXPECT_TRUE(store->remove());
}

// The icon is not held back by the key grabs: they are made once the panel has the icon, and all of them are.
TEST(Startup, TheShortcutsAreGrabbedAfterTheStatusIconIsRegistered) {
    std::filesystem::create_directories(kr::app_data_dir());
    std::ofstream(kr::app_data_dir() / "settings.json") << "{}";
    kr::e2e::init_gtk();
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const auto grabs = default_grabs();
    ASSERT_EQ(grabs.size(), 18u);
    for (const auto& [sym, mods] : grabs) ASSERT_FALSE(held_by_another(x, sym, mods)) << "already held: " << sym;
    kr::tray_testing::FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    bool registered = false;
    std::vector<KeySym> held_at_registration;
    // Looked at while the registration waits for its answer.
    watcher.on_register = [&](const std::string&) {
        if (registered) return;
        registered = true;
        for (const auto& [sym, mods] : grabs)
            if (held_by_another(x, sym, mods)) held_at_registration.push_back(sym);
    };
    Child c = start(nullptr);
    ASSERT_TRUE(kr::e2e::pump_until([&] { return registered; }, 30s)) << "the icon never registered";
    EXPECT_TRUE(held_at_registration.empty())
        << held_at_registration.size() << " shortcuts were grabbed before the icon was registered";
    // The grabs come before the media library starts loading, so its menu rows say they are done; a check of a
    // key while the program may still grab it would take it from the program.
    const std::string sender = watcher.items().back().first;
    const std::string convert = kr::tray_text(kr::ui_language("auto"), "convert");
    ASSERT_TRUE(kr::e2e::pump_until(
        [&] {
            const kr::Json layout = kr::tray_testing::menu_layout(sender, std::string(kr::kTrayObjectPath) + "/Menu");
            return kr::tray_testing::find_item(layout, convert) >= 0;
        },
        30s))
        << "the menu never showed the row the media library brings";
    std::size_t held = 0;
    for (const auto& [sym, mods] : grabs) held += held_by_another(x, sym, mods) ? 1 : 0;
    EXPECT_EQ(held, grabs.size())
        << "not every shortcut was grabbed after the icon";
    kill(c.pid, SIGTERM);
    EXPECT_TRUE(c.wait_exit(15s));
    c.kill_hard();
    XCloseDisplay(x);
}

TEST(Startup, TheStatusIconIsRegisteredBeforeTheWebEngineStartsAndNoPageIsMadeAhead) {
    std::filesystem::create_directories(kr::app_data_dir());
    std::ofstream(kr::app_data_dir() / "settings.json") << "{}";
    kr::e2e::init_gtk();
    kr::tray_testing::FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    pid_t program = -1;
    bool registered = false;
    std::vector<std::string> engine_at_registration;
    bool media_at_registration = false;
    bool webkit_at_registration = false;
    // Read while the registration waits for its answer: the program cannot go on before it has one.
    watcher.on_register = [&](const std::string&) {
        if (registered || program <= 0) return;
        registered = true;
        engine_at_registration = web_processes_of(program);
        std::ifstream maps("/proc/" + std::to_string(program) + "/maps");
        const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        media_at_registration = text.find("libcvmedia.so") != std::string::npos;
        webkit_at_registration = text.find("libwebkit2gtk") != std::string::npos;
    };
    Child c = start(nullptr);
    program = c.pid;
    ASSERT_TRUE(kr::e2e::pump_until([&] { return registered; }, 30s)) << "the icon never registered";
    EXPECT_TRUE(engine_at_registration.empty())
        << "the web engine ran before the icon was registered: " << engine_at_registration.front();
    EXPECT_FALSE(media_at_registration) << "the media library was loaded before the icon was registered";
    EXPECT_FALSE(webkit_at_registration) << "WebKit was loaded before the icon was registered";
    // The menu rows of the media library (loaded after the icon) come when it has: here, video conversion.
    const std::string sender = watcher.items().back().first;
    const std::string convert = kr::tray_text(kr::ui_language("auto"), "convert");
    EXPECT_TRUE(kr::e2e::pump_until(
        [&] {
            const kr::Json layout = kr::tray_testing::menu_layout(sender, std::string(kr::kTrayObjectPath) + "/Menu");
            return kr::tray_testing::find_item(layout, convert) >= 0;
        },
        30s))
        << "the menu never showed the row the media library brings";
    // No page is made ahead of use: the dot is native, the panel, overlays and settings come when first shown.
    const auto engine_after_start = web_processes_of(c.pid);
    EXPECT_TRUE(engine_after_start.empty()) << "a page was made at start: " << engine_after_start.front();
    kill(c.pid, SIGTERM);
    EXPECT_TRUE(c.wait_exit(15s));
    c.kill_hard();
}

// The web engine's one-time set-up is done once the start is over, so that the first window from the tray does not
// wait for it; it leaves no web process behind (a kept process is over the idle memory budget).
TEST(Startup, TheWebEngineIsSetUpAheadAfterTheIconAndNoWebProcessIsLeftRunning) {
    std::filesystem::create_directories(kr::app_data_dir());
    std::ofstream(kr::app_data_dir() / "settings.json") << "{}";
    kr::e2e::init_gtk();
    kr::tray_testing::FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    const std::string stamps = (std::filesystem::temp_directory_path() /
                                ("kr-startup-stamps-" + std::to_string(getpid()) + ".txt")).string();
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        unsetenv("KR_DESKTOP_UPDATE_INSTALL");
        setenv("KR_TRACE", "1", 1);
        if (FILE* f = std::freopen(stamps.c_str(), "w", stderr)) (void)f;
        execl(kBinary.c_str(), kBinary.c_str(), "--autostart", nullptr);
        _exit(127);
    }
    auto read_stamps = [&] {
        std::ifstream in(stamps);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_TRUE(kr::e2e::pump_until([&] { return read_stamps().find("web engine set-up done") != std::string::npos; },
                                    60s))
        << "the web engine was not set up ahead:\n" << read_stamps();
    const std::string text = read_stamps();
    const auto icon = text.find("icon registered"), set_up = text.find("web engine set-up");
    EXPECT_NE(icon, std::string::npos) << text;
    EXPECT_TRUE(icon == std::string::npos || set_up == std::string::npos || icon < set_up)
        << "the set-up came before the icon:\n" << text;
    // Nothing keeps running for it, now or a while later.
    EXPECT_TRUE(web_processes_of(c.pid).empty()) << "the set-up started " << web_processes_of(c.pid).front();
    kr::e2e::pump_for(2s);
    EXPECT_TRUE(web_processes_of(c.pid).empty()) << "a web process ran after the set-up";
    EXPECT_EQ(waitpid(c.pid, &c.status, WNOHANG), 0) << "the program ended";
    // And a window opens after it: a second copy hands over, and the running one shows its settings.
    Child second = start(nullptr);
    EXPECT_TRUE(second.wait_exit(15s)) << "the second copy stayed";
    EXPECT_TRUE(eventually([&] { return !visible_windows(c.pid).empty(); }, 30s))
        << "the settings window did not open after the set-up";
    kill(c.pid, SIGTERM);
    EXPECT_TRUE(c.wait_exit(15s));
    c.kill_hard();
    second.kill_hard();
    std::filesystem::remove(stamps);
}

// Linking WebKit costs about 100 ms of every start before main runs: the program loads it with its first window.
TEST(Startup, TheProgramIsNotLinkedWithWebKitAndOpensItsPagesThroughTheModule) {
    const std::string libs = run_command("ldd " + kBinary);
    ASSERT_NE(libs.find("libgtk-3"), std::string::npos) << libs;
    EXPECT_EQ(libs.find("libwebkit2gtk"), std::string::npos) << "kr-desktop is linked with WebKit:\n" << libs;
    EXPECT_EQ(libs.find("libjavascriptcoregtk"), std::string::npos) << libs;

    std::filesystem::create_directories(kr::app_data_dir());
    std::ofstream(kr::app_data_dir() / "settings.json") << "{}";
    Child first = start(nullptr);
    ASSERT_TRUE(eventually([] { return bus_name_owned("net.velmor.corvanetools"); }, 20s)) << "never registered";
    Child second = start(nullptr);
    EXPECT_TRUE(second.wait_exit(15s)) << "the second copy stayed";
    EXPECT_TRUE(eventually([&] { return !visible_windows(first.pid).empty(); }, 20s))
        << "the settings window never showed";
    std::ifstream maps("/proc/" + std::to_string(first.pid) + "/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("libkr-web.so"), std::string::npos) << "the window did not come from the module";
    kill(first.pid, SIGTERM);
    EXPECT_TRUE(first.wait_exit(15s));
    first.kill_hard();
    second.kill_hard();
}

// A copy of the program away from its module: the tray runs, windows cannot open, and the log says why.
TEST(Startup, WithoutItsWebModuleTheProgramKeepsItsTrayAndSaysWindowsCannotOpen) {
    std::filesystem::create_directories(kr::app_data_dir());
    std::ofstream(kr::app_data_dir() / "settings.json") << "{}";
    const auto dir = std::filesystem::temp_directory_path() / ("kr-no-web-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "bin");
    const auto binary = dir / "bin" / "kr-desktop";
    std::filesystem::copy_file(kBinary, binary, std::filesystem::copy_options::overwrite_existing);
    const auto log = dir / "log";
    auto launch = [&] {
        Child c;
        c.pid = fork();
        if (c.pid == 0) {
            if (FILE* f = std::fopen(log.c_str(), "a")) dup2(fileno(f), 2);
            unsetenv("KR_DESKTOP_UPDATE_INSTALL");
            execl(binary.c_str(), binary.c_str(), "--autostart", nullptr);
            _exit(127);
        }
        return c;
    };
    kr::e2e::init_gtk();
    kr::tray_testing::FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    Child first = launch();
    ASSERT_TRUE(kr::e2e::pump_until([&] { return !watcher.items().empty(); }, 30s)) << "the icon never registered";
    // The running copy is asked for its settings window, which needs the engine.
    Child second = launch();
    EXPECT_TRUE(second.wait_exit(15s)) << "the second copy stayed";
    auto log_text = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_TRUE(eventually([&] { return log_text().find("windows cannot open") != std::string::npos; }, 15s))
        << log_text();
    EXPECT_FALSE(first.wait_exit(1s)) << "the program ended without its module: " << log_text();
    EXPECT_TRUE(bus_name_owned("net.velmor.corvanetools"));
    kill(first.pid, SIGTERM);
    EXPECT_TRUE(first.wait_exit(15s));
    first.kill_hard();
    second.kill_hard();
    std::filesystem::remove_all(dir);
}

TEST(Startup, ASecondCopyHandsOverToTheRunningOneWhichShowsSettings) {
    // A later run: a store exists, so the first copy opens nothing by itself.
    std::filesystem::create_directories(kr::app_data_dir());
    std::ofstream(kr::app_data_dir() / "settings.json") << "{}";
    Child first = start(nullptr);
    ASSERT_TRUE(eventually([] { return bus_name_owned("net.velmor.corvanetools"); }, 20s)) << "never registered";
    EXPECT_TRUE(visible_windows(first.pid).empty()) << "an autostarted copy opens no window by itself";

    Child second = start(nullptr);
    EXPECT_TRUE(second.wait_exit(15s)) << "the second copy stayed";
    EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0);
    EXPECT_TRUE(eventually([&] { return !visible_windows(first.pid).empty(); }, 15s))
        << "the running copy did not show its settings window";

    // Closing the last window leaves the program running.
    std::string id = visible_windows(first.pid);
    id = id.substr(0, id.find('\n'));
    run_command("xdotool windowactivate --sync " + id + " key --clearmodifiers alt+F4");
    EXPECT_TRUE(eventually([&] { return visible_windows(first.pid).empty(); }, 10s));
    EXPECT_FALSE(first.wait_exit(1s)) << "closing the last window ended the program";

    // The quit path ends with status 0.
    kill(first.pid, SIGTERM);
    ASSERT_TRUE(first.wait_exit(15s));
    EXPECT_TRUE(WIFEXITED(first.status)) << first.status;
    EXPECT_EQ(WEXITSTATUS(first.status), 0);
    first.kill_hard();
    second.kill_hard();
}

TEST(Startup, AnyInstallVariableEvenEmptyTurnsTheGuardOff) {
    Child first = start("");
    std::this_thread::sleep_for(1s);
    Child second = start("");
    EXPECT_FALSE(second.wait_exit(3s)) << "with the variable set, a second copy must run beside the first";
    EXPECT_FALSE(first.wait_exit(100ms));
    kill(first.pid, SIGTERM);
    kill(second.pid, SIGTERM);
    EXPECT_TRUE(first.wait_exit(15s));
    EXPECT_TRUE(second.wait_exit(15s));
    first.kill_hard();
    second.kill_hard();
}

TEST(StartupDeathTest, AFailingConfigurationBuildExitsWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(kr::build_context_on_big_stack([] { return std::optional<kr::AppContext>(); }),
                ::testing::ExitedWithCode(101), "building the built-in configuration failed");
}

TEST(StartupDeathTest, AFailingApplicationBuildStopsWithTheStartupMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(kr::fail_startup("command registered twice: platform_info"), ::testing::ExitedWithCode(1),
                "启动失败 command registered twice: platform_info");
}

TEST(Startup, TheConfigurationThreadHasAnEightMegabyteStack) {
    std::size_t seen = 0;
    kr::build_context_on_big_stack([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &seen);
        pthread_attr_destroy(&attr);
        return std::optional<kr::AppContext>(kr::AppContext{});
    });
    EXPECT_EQ(seen, 8u * 1024 * 1024);
}
