// The shell's window, web, launch-at-login and permission commands end to end: called from real pages, they
// open and close real windows, start the default browser and write the autostart entry.
#include "commands/autostart.h"
#include "commands/desktop_entry.h"
#include "commands/url_opener.h"
#include "commands/web_pages.h"
#include "e2e/harness.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kr;
using namespace kr::e2e;
namespace fs = std::filesystem;

namespace {

// SetUpTestSuite hands the process this same address with three trailing slashes. The expected
// addresses are built as kWebBase + "/install", so they match only when the slashes are stripped
// before the page path is added.
constexpr const char* kWebBase = "https://web.kr-test.example";

// One context and one application serve the whole suite through static members, so state left
// behind by a test would be seen by the next. TearDown clears the windows and the member reader
// for that reason.
class WindowCommands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Read once per process, so it is set before anything can read it.
        ::setenv("KR_DESKTOP_WEB", "https://web.kr-test.example///", 1);
        install_stand_in_browser();
        init_gtk();
        s_context = new AppContext(build_context());
        s_app = new Application(*s_context, platform());
        ASSERT_TRUE(s_app->install_commands());
    }
    static void TearDownTestSuite() {
        // The application was built on a reference to the context, so it has to go first.
        delete s_app;
        delete s_context;
    }
    void TearDown() override {
        // Labels such as "settings" are reused across tests; a leftover window would satisfy the
        // next test's window_exists check before its command had done anything.
        for (const auto& l : s_app->host().labels())
            s_app->host().destroy(l);
        pump_for(std::chrono::milliseconds(50));
        // The web test installs a reader that reports member 42. Left in place, it would add
        // "&as=42" to addresses opened by a later test.
        set_member_reader(nullptr);
    }

    // A browser registered for https through the XDG rules of the private session; it logs each address.
    static void install_stand_in_browser() {
        const char* home = std::getenv("HOME");
        ASSERT_NE(home, nullptr);
        s_log = fs::path(home) / "window-commands-browser.log";
        fs::path script = fs::path(home) / "window-commands-browser.sh";
        // Appends its first argument as one line, so the log holds one address per launch, in
        // order. The temporary stream closes at the end of the statement, which means the script
        // is complete before anything can run it.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << s_log.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        // Desktop entries are looked up under the user data directory. The launcher replaces %u in
        // Exec with the address, which reaches the script as $1.
        fs::path apps = fs::path(g_get_user_data_dir()) / "applications";
        fs::create_directories(apps);
        std::ofstream(apps / "kr-window-commands-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/https;\n";
        fs::create_directories(g_get_user_config_dir());
        // The desktop entry only says that it can handle https; this list makes it the default.
        // Opening the stream replaces any mimeapps.list already there, so the config directory
        // must belong to the test session.
        std::ofstream(fs::path(g_get_user_config_dir()) / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=kr-window-commands-browser.desktop\n";
    }

    // The browser is a separate process whose log line lands some time after the command has
    // answered, hence the polling. On timeout the lines found so far are returned, and the
    // caller's comparison shows what is missing.
    static std::vector<std::string> browsed(std::size_t at_least) {
        std::vector<std::string> lines;
        pump_until(
            [&] {
                // Each poll rereads the log from its start; without the reset, earlier lines would
                // be counted again and the wait would end too soon. A log that does not exist yet
                // reads as empty.
                lines.clear();
                std::ifstream in(s_log);
                for (std::string l; std::getline(in, l);)
                    lines.push_back(l);
                return lines.size() >= at_least;
            },
            std::chrono::seconds(15));
        return lines;
    }

    static HostWindow* open(const std::string& label) {
        WindowOptions o;
        o.label = label;
        o.url = "index.html?view=" + label;
        o.title = label;
        HostWindow* w = s_app->host().create_window(o);
        EXPECT_NE(w, nullptr);
        // A window exists before its page can talk to the shell. call() posts to this message
        // handler, so no command may be sent until the page has it.
        EXPECT_TRUE(wait_page(w->web_view(), "!!(window.webkit && window.webkit.messageHandlers.kr)"));
        return w;
    }

    // {ok, value|error} of one command sent by the page in `w`.
    static Json call(HostWindow* w, const std::string& cmd, const Json& args = Json::object()) {
        // The dumped JSON is pasted into the script as an object literal, so quotes and special
        // characters in the arguments are already escaped. The shell answers with a JSON string,
        // which the page parses before returning it.
        return eval_async(w->web_view(),
                          "return JSON.parse(await window.webkit.messageHandlers.kr.postMessage(" +
                              Json{{"cmd", cmd}, {"args", args}}.dump() + "));");
    }

    // A missing window and one without an address both give an empty string, so a comparison fails
    // with a readable message instead of dereferencing null.
    static std::string uri_of(const std::string& label) {
        HostWindow* w = s_app->host().find(label);
        const char* uri = w ? webkit_web_view_get_uri(w->web_view()) : nullptr;
        return uri ? uri : "";
    }

    static bool window_exists(const std::string& label) { return s_app->host().find(label) != nullptr; }

    static inline AppContext* s_context = nullptr;
    static inline Application* s_app = nullptr;
    static inline fs::path s_log;
};

// The full reply of a command that succeeds and has no value to return.
const Json kNull = Json{{"ok", true}, {"value", nullptr}};

} // namespace

TEST_F(WindowCommands, CloseWindowClosesTheCallingWindowOnlyThroughItsCloseRequest) {
    // A bystander: it must survive when the other window closes itself.
    open("settings");
    HostWindow* feedback = open("feedback");
    bool close_requested = false;
    // The flag is only ever raised, so events that follow the close request cannot clear it again.
    s_app->host().on_window_event(
        "feedback", [&](WindowEvent e) { close_requested |= e == WindowEvent::CloseRequested; });

    // The page asking for the close must still get its answer, so the window cannot vanish before
    // the reply is delivered.
    EXPECT_EQ(call(feedback, "close_window"), kNull);
    EXPECT_TRUE(pump_until([] { return !window_exists("feedback"); }, std::chrono::seconds(10)))
        << "the calling window is still open";
    EXPECT_TRUE(close_requested) << "the window was destroyed without its close request";
    // A wrongly closed second window might disappear a little later than the first; the extra time
    // lets that show.
    pump_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(window_exists("settings")) << "another window was closed too";
}

TEST_F(WindowCommands, OpenSettingsLoadsTheGivenPageAndPassesAnEmptyPageOn) {
    HostWindow* pins = open("pins");
    struct Case {
        // Names what went wrong if the case fails; it is printed with each assertion.
        const char* fault;
        Json args;
        std::string uri;
    };
    // An empty page is still a page and gives "&page=", while null and a missing key both mean no
    // page and leave the parameter out.
    const Case cases[] = {
        {"page not loaded", Json{{"page", "menubar"}},
         "app://localhost/settings.html?view=settings&page=menubar"},
        {"empty page dropped", Json{{"page", ""}}, "app://localhost/settings.html?view=settings&page="},
        {"null page taken as a page", Json{{"page", nullptr}}, "app://localhost/settings.html?view=settings"},
        {"missing page taken as a page", Json::object(), "app://localhost/settings.html?view=settings"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(pins, "open_settings", c.args), kNull) << c.fault;
        ASSERT_TRUE(pump_until([] { return window_exists("settings"); }, std::chrono::seconds(10)))
            << c.fault;
        EXPECT_EQ(uri_of("settings"), c.uri) << c.fault;
        // The next case must create its window afresh; with this one still open, its presence and
        // address would prove nothing about the next call.
        s_app->host().destroy("settings");
        pump_until([] { return !window_exists("settings"); });
    }
    Json wrong = call(pins, "open_settings", Json{{"page", 5}});
    EXPECT_EQ(
        wrong["error"],
        "invalid args `page` for command `open_settings`: invalid type: integer `5`, expected a string");
    // Windows open after the reply, so checking at once could miss one that is still on its way.
    pump_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(window_exists("settings")) << "a refused call opened the window";
}

TEST_F(WindowCommands, EachWindowCommandOpensItsKind) {
    HostWindow* settings = open("settings");
    // The label doubles as the command suffix and the view name: "pins" is opened by open_pins and
    // shows view=pins. Settings is absent because it is the caller here and loads a page of its
    // own.
    for (const char* label : {"pins", "image", "feedback", "account", "input"}) {
        EXPECT_EQ(call(settings, std::string("open_") + label), kNull) << label;
        ASSERT_TRUE(pump_until([&] { return window_exists(label); }, std::chrono::seconds(10))) << label;
        EXPECT_EQ(uri_of(label), std::string("app://localhost/index.html?view=") + label);
    }
}

TEST_F(WindowCommands, OpenWebOpensServicePagesInTheDefaultBrowser) {
    // browsed() returns the whole log, so lines from earlier launches would break the comparison.
    // For the same reason `expected` grows with each call instead of being replaced.
    fs::remove(s_log);
    HostWindow* w = open("settings");
    std::vector<std::string> expected;

    EXPECT_EQ(call(w, "open_web", Json{{"page", "install"}}), kNull);
    expected.push_back(std::string(kWebBase) + "/install");
    EXPECT_EQ(browsed(expected.size()), expected) << "KR_DESKTOP_WEB's trailing slashes not removed";

    EXPECT_EQ(call(w, "open_web", Json{{"page", "plugin:vocab"}}), kNull);
    expected.push_back(std::string(kWebBase) + "/?open=plugin:vocab");
    EXPECT_EQ(browsed(expected.size()), expected) << "a signed-out address carries a member";

    // From here on a member is signed in. Only the id goes into the address, as "&as=42"; the
    // nickname does not.
    set_member_reader([] { return Json{{"id", 42}, {"nickname", "k"}}; });
    EXPECT_EQ(call(w, "open_web", Json{{"page", "plugin:nihongo"}}), kNull);
    expected.push_back(std::string(kWebBase) + "/?open=plugin:nihongo&as=42");
    EXPECT_EQ(browsed(expected.size()), expected) << "the signed-in member is missing";

    // Page names are case-sensitive, so "Install" is refused although "install" works. A missing
    // page fails earlier, while the arguments are read, and gets a different message.
    EXPECT_EQ(call(w, "open_web", Json{{"page", "Install"}}), (Json{{"ok", false}, {"error", "bad page"}}));
    EXPECT_EQ(call(w, "open_web")["error"],
              "invalid args `page` for command `open_web`: command open_web missing required key page");
    // Nothing was opened for the refused calls: the next address is the next line.
    EXPECT_EQ(call(w, "open_web", Json{{"page", "install"}}), kNull);
    expected.push_back(std::string(kWebBase) + "/install");
    EXPECT_EQ(browsed(expected.size()), expected);
}

TEST_F(WindowCommands, OpenerFailureIsReportedNotSwallowed) {
    auto r = open_uri("kr-no-handler-scheme://page");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

TEST_F(WindowCommands, AutostartSwitchWritesAndRemovesTheEntryAndRefusesAnUnusableFolder) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config, nullptr);
    fs::path folder = fs::path(config) / "autostart";
    fs::path entry = folder / "Corvane Tools.desktop";
    // The first autostart_get expects the switch to be off, whatever an earlier run left.
    fs::remove(entry);
    HostWindow* w = open("settings");

    EXPECT_EQ(call(w, "autostart_get"), (Json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(call(w, "autostart_set", Json{{"on", true}}), (Json{{"ok", true}, {"value", true}}));
    ASSERT_TRUE(fs::exists(entry));
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // /proc/self/exe links to the running program, here the test binary, so the entry must name
    // its resolved path.
    EXPECT_EQ(text, autostart_entry_text(fs::canonical("/proc/self/exe").string()));
    // The newline in the search text pins the flag to the end of its line, with no argument after
    // it.
    EXPECT_NE(text.find(" --autostart\n"), std::string::npos);
    EXPECT_EQ(call(w, "autostart_get"), (Json{{"ok", true}, {"value", true}}));

    EXPECT_EQ(call(w, "autostart_set", Json{{"on", false}}), (Json{{"ok", true}, {"value", false}}));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(call(w, "autostart_set", Json{{"on", false}}), (Json{{"ok", true}, {"value", false}}))
        << "turning off what is off must succeed";

    // The string "true" is not converted to a boolean, and the refused call must not touch the
    // entry.
    EXPECT_EQ(
        call(w, "autostart_set", Json{{"on", "true"}})["error"],
        "invalid args `on` for command `autostart_set`: invalid type: string \"true\", expected a boolean");
    EXPECT_FALSE(fs::exists(entry));

    // Tests run as root, which writes through any mode: a plain file where the folder belongs cannot be one.
    fs::remove_all(folder);
    std::ofstream(folder) << "not a folder";
    EXPECT_EQ(call(w, "autostart_set", Json{{"on", true}}),
              (Json{{"ok", false}, {"error", "Not a directory"}}));
    // With no usable folder there can be no entry, so the query answers "off" instead of failing.
    EXPECT_EQ(call(w, "autostart_get"), (Json{{"ok", true}, {"value", false}}));
    // Takes the plain file away so that the autostart folder can be created again later.
    fs::remove(folder);
}

TEST_F(WindowCommands, PermissionsAnswerTheRealStatesInOrderAndAPaneThatCannotOpenFails) {
    // The session bus stands in for the accessibility bus, so no bus launcher is started by the query.
    ::setenv("AT_SPI_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"), 1);
    HostWindow* w = open("settings");
    // Skips call() because that would parse the reply. The raw string is compared, so the order of
    // the entries and of their keys counts too.
    Json states = eval_async(w->web_view(), "const t = await window.webkit.messageHandlers.kr.postMessage("
                                            "{cmd:'permissions',args:{}}); return t;");
    EXPECT_EQ(
        states,
        R"({"ok":true,"value":[{"id":"accessibility","granted":true},{"id":"screen","granted":true}]})");
    ::unsetenv("AT_SPI_BUS_ADDRESS");

    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    std::string path = std::getenv("PATH");
    ::setenv("PATH", "/nonexistent-kr-bin", 1);
    // With PATH pointing at a folder that does not exist, the settings program cannot be found.
    // PATH is restored before the check, so a failed expectation does not leave it broken.
    Json pane = call(w, "open_permission_settings", Json{{"id", "screen"}});
    ::setenv("PATH", path.c_str(), 1);
    // Unlike the plain text errors above, this one is an object with a code and a detail.
    EXPECT_EQ(pane, (Json{{"ok", false},
                          {"error",
                           {{"code", "failed"}, {"detail", "open gnome-control-center privacy failed"}}}}));
}
