// The settings window's language packs end to end: the real Application with the real translation bridge of the
// build, the pair states read from mode files, and a download through the bridge's own window with PackageKit
// played by a fake on a private bus. Clicks are real (XTest); the download window is judged as another X client
// sees it.
#include "e2e/harness.h"
#include "lib/setup.h"
#include "platform/linux/libraries.h"
#include "testing/fake_system.h"
#include "testing/x_view.h"
#include "windows/window_opener.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

// Last: the X11 headers define macros (None, Bool) that clash with the headers above.
#include <gdk/gdkx.h>

using namespace kr;
using namespace kr::e2e;
using cvb::testing::FakeSystem;
using cvb::testing::XView;
using cvb::testing::XWindow;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWindowTitle = "Download translation languages";

class TranslatePage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A folder of this process alone: its settings.json, the test's data folder for mode files, its bus.
        // Kept short: the bus socket's path must fit a socket address.
        s_dir = fs::temp_directory_path() / ("kr-trpage-" + std::to_string(::getpid()));
        fs::remove_all(s_dir);
        fs::create_directories(s_dir / "home");
        ::setenv("XDG_DATA_HOME", (s_dir / "home").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
        // No PackageKit until a test starts the fake.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (s_dir / "nobus").string()).c_str(), 1);
        init_gtk();
        s_context = new AppContext(build_context());
        s_app = new Application(*s_context, platform());
        ASSERT_TRUE(s_app->install_commands());
        ASSERT_TRUE(setup(*s_app, {}));
    }
    static void TearDownTestSuite() {
        delete s_app;
        delete s_context;
        ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
        fs::remove_all(s_dir);
    }
    void SetUp() override {
        if (!load_translation_bridge()) GTEST_SKIP() << "the bridge of this build was not found";
        ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    }
    void TearDown() override {
        for (const auto& l : s_app->host().labels()) s_app->host().destroy(l);
        pump_for(100ms);
    }

    // The Translate page in English, so that the window's title is known.
    static HostWindow* open_translate_page() {
        open_window(*s_app, WindowKind::Settings, std::string("general"));
        HostWindow* w = nullptr;
        pump_until([&] { return (w = s_app->host().find("settings")) != nullptr; });
        if (!w) {
            ADD_FAILURE() << "no settings window";
            return nullptr;
        }
        if (!wait_page(w->web_view(), "document.querySelector('[data-field=\"uiLang\"]')")) {
            ADD_FAILURE() << eval(w, "return document.body.innerHTML.slice(0, 3000);");
            return nullptr;
        }
        choose(w, "uiLang", "en");
        if (!page_true(w, "document.querySelector('[data-field=\"uiLang\"]').value === 'en'")) {
            ADD_FAILURE() << "the language stays " << eval(w, "return document.querySelector('[data-field=\"uiLang\"]').value;");
            return nullptr;
        }
        eval(w, "document.querySelector('nav [data-page=\"translate\"]').click(); return true;");
        if (!page_true(w, "document.querySelector('.page-translate [data-field=\"sourceLang\"]')")) {
            ADD_FAILURE() << eval(w, "return document.body.innerHTML.slice(0, 6000);");
            return nullptr;
        }
        return w;
    }

    static Json eval(HostWindow* w, const std::string& body) { return eval_async(w->web_view(), body); }

    static bool page_true(HostWindow* w, const std::string& expression, std::chrono::milliseconds timeout = 20s) {
        return kr::e2e::page_true(w->web_view(), expression, timeout);
    }

    // A choice in one of the page's lists, as the list reports it.
    static void choose(HostWindow* w, const std::string& field, const std::string& value) {
        eval(w, "const s = document.querySelector('[data-field=\"" + field + "\"]'); s.value = " + Json(value).dump() +
                    "; s.dispatchEvent(new Event('change')); return true;");
    }

    static bool choose_pair(HostWindow* w, const std::string& from, const std::string& to) {
        choose(w, "sourceLang", from);
        if (!page_true(w, "document.querySelector('[data-field=\"sourceLang\"]').value === '" + from + "'")) return false;
        choose(w, "targetLang", to);
        return page_true(w, "document.querySelector('[data-field=\"targetLang\"]').value === '" + to + "'");
    }

    static std::string row(const std::string& from, const std::string& to) {
        return "[data-from=\"" + from + "\"][data-to=\"" + to + "\"]";
    }

    // What a pack row shows, in one word: installed, checking, unsupported, download, downloading (with
    // ":off" when its button is disabled), or "" while there is no such row.
    static std::string row_state(HostWindow* w, const std::string& from, const std::string& to) {
        Json r = eval(w, "const r = document.querySelector(" + Json(row(from, to)).dump() +
                             "); if (!r) return '';"
                             "if (r.querySelector('.ok')) return 'installed';"
                             "const m = r.querySelector('.muted');"
                             "if (m) return m.textContent.trim() === 'Checking…' ? 'checking' : "
                             "m.textContent.trim() === 'Not supported' ? 'unsupported' : 'muted?' + m.textContent;"
                             "const b = r.querySelector('button'); if (!b) return '?';"
                             "const word = b.textContent.trim() === 'Download' ? 'download' : "
                             "b.textContent.trim() === 'Downloading in system window…' ? 'downloading' : b.textContent;"
                             "return b.disabled ? word + ':off' : word;");
        return r.is_string() ? r.get<std::string>() : r.dump();
    }

    static bool rows_show(HostWindow* w, const std::string& a, const std::string& b, const std::string& state_ab,
                          const std::string& state_ba) {
        return pump_until([&] { return row_state(w, a, b) == state_ab && row_state(w, b, a) == state_ba; });
    }

    // Real input goes to the window in front: bring ours there first.
    static bool click(HostWindow* w, const std::string& selector) {
        gtk_window_present(w->gtk_window());
        auto xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())));
        xdotool({"windowactivate", "--sync", std::to_string(xid)});
        pump_for(100ms);
        Json at = eval(w, "const e = document.querySelector(" + Json(selector).dump() +
                              "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                              "const b = e.getBoundingClientRect(); return {x: b.x + b.width / 2, y: b.y + b.height / 2};");
        if (!at.is_object()) return false;
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w->web_view())), &ox, &oy);
        click_at(ox + static_cast<int>(at["x"].get<double>()), oy + static_cast<int>(at["y"].get<double>()));
        return true;
    }

    static inline fs::path s_dir;
    static inline AppContext* s_context = nullptr;
    static inline Application* s_app = nullptr;
};

TEST_F(TranslatePage, PairStatesComeFromTheInstalledModeFiles) {
    HostWindow* w = open_translate_page();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(choose_pair(w, "en", "es"));
    EXPECT_TRUE(rows_show(w, "en", "es", "installed", "installed"))
        << row_state(w, "en", "es") << " / " << row_state(w, "es", "en");
    ASSERT_TRUE(choose_pair(w, "en", "zh-Hans"));
    EXPECT_TRUE(rows_show(w, "en", "zh-Hans", "unsupported", "unsupported"))
        << row_state(w, "en", "zh-Hans") << " / " << row_state(w, "zh-Hans", "en");
    EXPECT_EQ(row_state(w, "en", "es"), "") << "the rows of the old pair stay";
}

// French and Spanish: the one pair of the page's languages besides English-Spanish that a Debian package carries.
// The test's data folder hides the system's copy, so PackageKit (the fake) offers its package.
TEST_F(TranslatePage, ASupportedPairDownloadsBehindTheBridgesWindow) {
    HostWindow* w = open_translate_page();
    ASSERT_NE(w, nullptr);
    const fs::path data = s_dir / "system-data", release = s_dir / "release";
    fs::remove_all(data);
    fs::remove(release);
    fs::create_directories(data);
    FakeSystem system(s_dir / "sys", KR_FAKE_PACKAGEKIT,
                      {"--available", "apertium-fr-es=fr-es,es-fr", "--data", data.string(), "--install", "ok",
                       "--release", release.string()});
    ASSERT_TRUE(system.ready());
    ::setenv("XDG_DATA_DIRS", data.c_str(), 1);

    ASSERT_TRUE(choose_pair(w, "fr", "es"));
    ASSERT_TRUE(rows_show(w, "fr", "es", "download", "download"))
        << row_state(w, "fr", "es") << " / " << row_state(w, "es", "fr");

    // Every answer of translate_prepare this page receives, in order. On the prototype: the handler object itself
    // is a wrapper that WebKit may collect and make anew, losing anything set on it.
    ASSERT_EQ(eval(w, "const proto = Object.getPrototypeOf(window.webkit.messageHandlers.kr);"
                      "const post = proto.postMessage; window.__prepared = [];"
                      "proto.postMessage = function (m) { const p = post.call(this, m);"
                      "  if (m && m.cmd === 'translate_prepare')"
                      "    p.then((r) => window.__prepared.push(typeof r === 'string' ? JSON.parse(r) : r),"
                      "           (e) => window.__prepared.push({thrown: String(e)}));"
                      "  return p; };"
                      "return true;"),
              true);
    auto prepared = [&] { return eval(w, "return window.__prepared;"); };

    XView x;
    std::vector<XWindow> shown;
    ASSERT_TRUE(click(w, row("fr", "es") + " button"));
    ASSERT_TRUE(pump_until([&] { return !(shown = x.find(kWindowTitle)).empty() && shown[0].above; }))
        << "no download window kept above on the X server";
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].width, 360);
    EXPECT_EQ(shown[0].height, 120);
    EXPECT_TRUE(rows_show(w, "fr", "es", "downloading:off", "download:off"));

    // A second download while the window is open: busy, and no second window.
    Json second = eval(w, "const r = await window.webkit.messageHandlers.kr.postMessage({cmd: 'translate_prepare',"
                          " args: {from: 'es', to: 'fr', title: 'Second', message: 'm'}});"
                          "return typeof r === 'string' ? JSON.parse(r) : r;");
    EXPECT_EQ(second, Json::parse(R"({"ok":false,"error":{"code":"failed","detail":"busy"}})"));
    EXPECT_TRUE(x.find("Second").empty());
    EXPECT_EQ(x.find(kWindowTitle).size(), 1u);

    // Closed through the window manager before anything was installed: cancelled, and the pair can be
    // downloaded again.
    x.close(shown[0].id);
    ASSERT_TRUE(pump_until([&] { return prepared().size() == 2; }));
    EXPECT_EQ(prepared()[1], Json::parse(R"({"ok":false,"error":{"code":"failed","detail":"userCancelled"}})"));
    EXPECT_TRUE(pump_until([&] { return x.find(kWindowTitle).empty(); }));
    EXPECT_TRUE(rows_show(w, "fr", "es", "download", "download"))
        << row_state(w, "fr", "es") << " / " << row_state(w, "es", "fr");

    // Again, and this time the package installs: the window goes and both directions are installed.
    ASSERT_TRUE(click(w, row("es", "fr") + " button"));
    ASSERT_TRUE(pump_until([&] { return !x.find(kWindowTitle).empty(); }));
    std::ofstream(release) << "go\n";
    EXPECT_TRUE(pump_until([&] { return x.find(kWindowTitle).empty(); })) << "the window stays after the install";
    ASSERT_TRUE(pump_until([&] { return prepared().size() == 3; })) << prepared();
    EXPECT_EQ(prepared()[2], Json::parse(R"({"ok":true,"value":null})"));
    EXPECT_TRUE(rows_show(w, "fr", "es", "installed", "installed"))
        << row_state(w, "fr", "es") << " / " << row_state(w, "es", "fr");
    EXPECT_TRUE(fs::exists(data / "apertium" / "modes" / "fr-es.mode"));
}

} // namespace
