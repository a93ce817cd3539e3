// A framed screenshot the way a user makes one, on the test desktop: the frame shortcut, a click on a GTK
// test window in the real overlay page, the frame window showing it, a shell chosen, Ctrl+C, and the PNG read
// back from the clipboard by another X client. Screenshots of the window in three languages, light and dark.
#include "e2e/harness.h"
#include "fixtures/test_windows_client.h"
#include "image/decode.h"
#include "lib/application.h"
#include "settings/state.h"
#include "settings/store.h"
#include "shortcuts/shortcuts.h"
#include "shortcuts/testing/settings_fixture.h"
#include "snip/session.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include <sys/stat.h>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The test window's place and size in screen pixels; they must agree with the 300,200,600,400 in
// the pattern strings below.
constexpr int kWinX = 300, kWinY = 200, kWinW = 600, kWinH = 400;

// Runs the command on a second thread while this one keeps the GTK loop turning. The clipboard's
// owner is this very process, so blocking here would leave xclip waiting for data that nobody
// sends.
std::string run_serving(const std::string& command) {
    auto result = std::async(std::launch::async, [command] {
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buf[65536];
            // Appends by the length read, since PNG data contains zero bytes.
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
                out.append(buf, n);
            ::pclose(p);
        }
        return out;
    });
    pump_until([&] { return result.wait_for(0ms) == std::future_status::ready; }, 30s);
    return result.get();
}

// Runs a real Application against the test desktop, with input from xdotool and page state read
// through JavaScript. Each test gets its own Application; the context is shared.
class FramePath : public ::testing::Test {
  protected:
    // Built once for the suite and kept until the process ends.
    static void SetUpTestSuite() {
        init_gtk();
        s_context = new AppContext(build_context());
    }
    void SetUp() override {
        app = std::make_unique<Application>(*s_context, platform());
        ASSERT_TRUE(app->install_commands());
        settings = &fakes::attach_settings(*app, build_default_settings(Capabilities{}));
        // The two panels are replaced by empty functions, as they play no part in framing.
        app->action_targets().show_lookup_panel = [](Application&, LookupFailure) {};
        app->action_targets().hide_ocr_panel = [](Application&) {};
        auto r = register_shortcuts(*app, Shortcuts{}); // the frame shortcut is Alt+R
        ASSERT_TRUE(r && r->empty());
    }
    // The session ends and the windows go while the Application still exists; the pumping between
    // lets queued work finish before reset() destroys what it refers to.
    void TearDown() override {
        end_snip_session(*app);
        pump_for(100ms);
        for (const auto& l : app->host().labels())
            app->host().destroy(l);
        pump_for(50ms);
        app.reset();
    }

    // Looked up afresh on each call, because the window comes and goes during a test; null while
    // it does not exist.
    HostWindow* overlay() { return app->host().find("snip-0"); }
    HostWindow* frame() { return app->host().find("frame"); }
    bool mapped(HostWindow* w) { return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())); }
    Json eval(HostWindow* w, const std::string& body) { return eval_async(w->web_view(), body); }
    // Takes a function rather than a pointer so that the window may appear during the wait. The
    // double negation turns an element or null into a plain true or false for the comparison.
    bool until(const std::function<HostWindow*()>& win, const std::string& expr) {
        return pump_until([&] { return win() && eval(win(), "return !!(" + expr + ");") == true; }, 30s);
    }
    void mouse(int x, int y) { xdotool({"mousemove", std::to_string(x), std::to_string(y)}); }

    // The frame shortcut over the test window, then a click on it in the overlay.
    void frame_the_window() {
        // Puts the pointer at (600, 400), the middle of the test window. An ASSERT in this helper
        // leaves just the helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        mouse(kWinX + kWinW / 2, kWinY + kWinH / 2);
        xdotool({"key", "alt+r"});
        ASSERT_TRUE(pump_until([&] { return mapped(overlay()); }, 30s)) << "the shortcut opens the overlay";
        ASSERT_TRUE(until([&] { return overlay(); }, "document.querySelector('[data-view-root=snip]')"));
        // Moves on to (605, 405): the first move came before the overlay existed, so the page
        // needs a fresh motion event to mark the window as hovered.
        mouse(kWinX + kWinW / 2 + 5, kWinY + kWinH / 2 + 5);
        ASSERT_TRUE(until([&] { return overlay(); }, "document.querySelector('.hover')"))
            << "the window under the pointer is offered";
        xdotool({"click", "1"});
        ASSERT_TRUE(pump_until([&] { return mapped(frame()); }, 30s)) << "the click opens the frame window";
        ASSERT_TRUE(until([&] { return frame(); },
                          "document.querySelector('canvas.preview') && "
                          "document.querySelector('.size').textContent.includes('×')"));
    }

    fs::path settings_store_path() { return app->store()->path(); }
    // Tells whether the store was saved: a save that puts a new file in place changes the inode,
    // even when the content is equal. Empty when there is no file yet.
    std::optional<ino_t> store_inode() {
        struct stat st {};
        if (::stat(settings_store_path().c_str(), &st) != 0)
            return std::nullopt;
        return st.st_ino;
    }
    // Gives an empty string for a missing or unparsable file or one without "settings", so it can
    // be polled before the first save; the parser is told not to throw.
    std::string stored_shell() {
        std::ifstream in(settings_store_path());
        std::string text{std::istreambuf_iterator<char>(in), {}};
        Json j = Json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.contains("settings"))
            return {};
        return j["settings"]["frame"].value("shell", "");
    }

    std::unique_ptr<Application> app;
    SettingsState* settings = nullptr;
    static inline AppContext* s_context = nullptr;
};

// Follows one picture from the shortcut to the clipboard, then copies twice to see when the style
// is saved. The expected size is worked out here by hand, independently of the page's renderer.
TEST_F(FramePath, AClickedWindowIsFramedInALaptopAndCopiedAtTheRenderersSize) {
    kr::testing::TestWindows windows({"pattern:solid:300,200,600,400:color=2060c0:undecorated"});
    ASSERT_TRUE(windows.ready());
    ASSERT_NO_FATAL_FAILURE(frame_the_window());
    EXPECT_FALSE(mapped(overlay())) << "the overlay closes once the window is captured";

    // The page shows this window: the core's payload is its pixel size at scale 1.
    Json current =
        eval(frame(), "const r = await window.webkit.messageHandlers.kr.postMessage("
                      "{cmd: 'frame_current', args: {}}); return typeof r === 'string' ? JSON.parse(r) : r;");
    // The bridge wraps its reply, so the payload sits under "value".
    ASSERT_TRUE(current.contains("value")) << current;
    EXPECT_EQ(current["value"]["width"], kWinW);
    EXPECT_EQ(current["value"]["height"], kWinH);

    ASSERT_TRUE(eval(frame(), "document.querySelector('[data-shell=laptop]').click(); return true;") == true);
    ASSERT_TRUE(until([&] { return frame(); }, "document.querySelector('[data-shell=laptop].on')"));

    // Laptop around 600 × 400: bezel max(10, round(12)) = 12, shell 624 × (400 + 12 + 19.2 + 14) = 445.2,
    // margin 48 (padding 48 > 1.3 × shadow 24), so 720 × 541.2 → 720 × 541 pixels.
    const int want_w = 624 + 96, want_h = int(std::lround(445.2 + 96));

    // Taken before the copy, as the copy is what saves the style.
    const auto before = store_inode();

    // xdotool sends keys to whichever window has the focus, so the shortcut must wait until the
    // frame window has it.
    gtk_window_present(frame()->gtk_window());
    ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(frame()->gtk_window()); }, 10s));
    xdotool({"key", "ctrl+c"});
    std::optional<RgbaImage> png;
    pump_until(
        [&] {
            // Polled because the copy finishes some time after the key press; until then xclip may
            // print nothing. The timeout keeps one stuck attempt from using up the whole wait.
            std::string bytes =
                run_serving("timeout 10 xclip -selection clipboard -t image/png -o 2>/dev/null");
            auto decoded = decode_image(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
            // Accepts by width alone, so that a wrong height shows up as a mismatch below and not
            // as a timeout.
            if (decoded && int(decoded->width) == want_w)
                png = std::move(*decoded);
            return png.has_value();
        },
        30s);
    ASSERT_TRUE(png) << "Ctrl+C puts the framed picture on the clipboard";
    EXPECT_EQ(int(png->width), want_w);
    EXPECT_EQ(int(png->height), want_h);

    // The style is remembered once: the store was rewritten with the laptop shell...
    ASSERT_TRUE(until([&] { return frame(); }, "!document.querySelector('[data-action=copy]').disabled"));
    ASSERT_TRUE(pump_until([&] { return stored_shell() == "laptop"; }, 10s));
    // Read after the new shell is visible in the file; taken earlier, it could still be the old
    // inode.
    const auto first = store_inode();
    ASSERT_TRUE(first);
    EXPECT_NE(first, before);
    // ...and a second copy with the same style leaves it alone.
    ASSERT_TRUE(until([&] { return frame(); }, "!document.querySelector('.note')"));
    // The first copy's note has gone by now, so the one awaited next belongs to this copy.
    xdotool({"key", "ctrl+c"});
    ASSERT_TRUE(until([&] { return frame(); }, "document.querySelector('.note') && "
                                               "!document.querySelector('[data-action=copy]').disabled"));
    // Leaves time for an unwanted save to reach the disk before the inode is compared.
    pump_for(200ms);
    EXPECT_EQ(store_inode(), first) << "an unchanged style is not saved again";
}

// Writes six pictures, three languages times two themes, for people to look at. The test itself
// checks the button's text, the colour scheme and that each file was saved, not the pixels.
TEST_F(FramePath, WindowScreenshotsInThreeLanguagesLightAndDark) {
    kr::testing::TestWindows windows({"pattern:solid:300,200,600,400:color=2060c0:undecorated"});
    ASSERT_TRUE(windows.ready());
    ASSERT_NO_FATAL_FAILURE(frame_the_window());
    ASSERT_TRUE(eval(frame(), "document.querySelector('[data-shell=laptop]').click(); return true;") == true);
    // An unset or empty variable falls back to the build directory.
    const char* dir_env = std::getenv("KR_ARTIFACTS");
    const std::string out = dir_env && *dir_env ? dir_env : KR_BINARY_DIR;
    // The button's text is the sign that the page has switched language.
    struct Lang {
        const char* name;
        const char* copy;
    };
    for (const Lang& lang : {Lang{"zh-CN", "复制"}, Lang{"en", "Copy"}, Lang{"ja", "コピー"}}) {
        // Changed while the frame window is open, so the page has to follow the setting without
        // being reopened.
        ASSERT_TRUE(settings->update([&](Settings& s) { s.ui_lang = lang.name; }));
        ASSERT_TRUE(
            until([&] { return frame(); },
                  std::string("document.querySelector('[data-action=copy]').textContent.trim() === '") +
                      lang.copy + "'"))
            << lang.name;
        for (bool dark : {false, true}) {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
            ASSERT_TRUE(
                until([&] { return frame(); }, std::string("matchMedia('(prefers-color-scheme: dark)')"
                                                           ".matches === ") +
                                                   (dark ? "true" : "false")));
            // The media query can match before the page has repainted, so the new colours get a
            // moment to reach the screen.
            pump_for(300ms);
            GdkRectangle r{};
            // Frame extents include the window manager's decorations and are in root coordinates,
            // as the grabbed screen is.
            gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(frame()->gtk_window())), &r);
            int x = r.x, y = r.y;
            const int w = r.width, h = r.height;
            Screen shot = grab_screen();
            Screen crop;
            // Keeps the copy inside the grabbed screen: on a screen 1000 pixels wide, a window at
            // x 700 and 400 wide is cut to 300. Without this the row copy would read beyond the
            // image.
            x = std::clamp(x, 0, shot.width - 1);
            y = std::clamp(y, 0, shot.height - 1);
            crop.width = std::min(w, shot.width - x);
            crop.height = std::min(h, shot.height - y);
            crop.rgba.resize(std::size_t(crop.width) * crop.height * 4);
            // Copied row by row because source rows are a whole screen width apart while the
            // crop's rows are packed.
            for (int row = 0; row < crop.height; ++row)
                std::memcpy(&crop.rgba[std::size_t(row) * crop.width * 4],
                            &shot.rgba[(std::size_t(y + row) * shot.width + x) * 4],
                            std::size_t(crop.width) * 4);
            const std::string path =
                out + "/frame-window-" + lang.name + (dark ? "-dark" : "-light") + ".png";
            EXPECT_TRUE(save_png(crop, path)) << path;
        }
    }
    // GTK's settings belong to the whole process, so later tests would otherwise start in dark
    // mode.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

} // namespace
