// A screenshot the way a user takes it, on the test desktop: the real global shortcut, drags and keys by
// xdotool on the real overlay page, the image read back from the clipboard by another X client, the file in
// the save folder or the one chosen in the save dialog, a picked colour as clipboard text.
#include "e2e/harness.h"
#include "fixtures/test_windows_client.h"
#include "image/decode.h"
#include "lib/application.h"
#include "settings/state.h"
#include "shortcuts/shortcuts.h"
#include "shortcuts/testing/settings_fixture.h"
#include "snip/session.h"
#include "snip/snip_shell.h"
#include "snip/snip_state.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program. It is passed to posix_spawnp so that the
// compositing manager inherits the test's environment, the display included.
extern char** environ;

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A solid window under the region, so every pixel of the shot is known.
constexpr int kWinX = 200, kWinY = 200, kWinW = 800, kWinH = 500;
// The same colour as color=2060c0 in the window patterns and #2060C0 in the colour tests; they
// have to change together.
constexpr std::uint8_t kR = 0x20, kG = 0x60, kB = 0xc0;

// Runs a command in another thread while this one keeps serving the main loop (the clipboard owner answers
// from here); its standard output.
std::string run_serving(const std::string& command) {
    // popen and fread block, so they run on a thread of their own. get() waits for the command to
    // end even when the 30 s of pumping are over, so a command that might hang needs a limit of
    // its own, like the "timeout 10" before the xclip reads.
    auto result = std::async(std::launch::async, [command] {
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            // Appended by byte count, because PNG data contains zero bytes that a C string would
            // stop at.
            char buf[65536];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    });
    pump_until([&] { return result.wait_for(0ms) == std::future_status::ready; }, 30s);
    return result.get();
}

// The clipboard's PNG image, read until it holds one: a capture's overlay ends first and its image reaches
// the clipboard after it. `bytes` gets what was read last.
std::optional<RgbaImage> clipboard_png(std::string& bytes) {
    // Empty or partial output does not decode, so the read is repeated; after 30 s the result is
    // empty and the caller can report the size of the last read. Any image that decodes is
    // accepted, so a test that may find an older one on the clipboard has to replace it first.
    std::optional<RgbaImage> img;
    pump_until([&] {
        bytes = run_serving("timeout 10 xclip -selection clipboard -t image/png -o 2>/dev/null");
        auto decoded = decode_image(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        if (decoded) img = std::move(*decoded);
        return img.has_value();
    }, 30s);
    return img;
}

struct Pixel {
    int r, g, b;
};

Pixel at(const RgbaImage& img, int x, int y) {
    // Four bytes per pixel, rows from the top with no padding. In a 400 wide image, (100, 50)
    // starts at byte (50 * 400 + 100) * 4 = 80400. The point must lie inside the image, and alpha
    // is left out.
    const std::size_t i = (std::size_t(y) * img.width + std::size_t(x)) * 4;
    return {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]};
}

// Each channel may be off by 2, so red 0x20 = 32 accepts 30 to 34.
bool is_window_colour(Pixel p) {
    return std::abs(p.r - kR) <= 2 && std::abs(p.g - kG) <= 2 && std::abs(p.b - kB) <= 2;
}

// The drawing colour #ff3b30.
bool is_red_outline(Pixel p) { return p.r > 230 && p.g < 90 && p.b < 80; }

// Every test gets its own application with the real shortcuts registered. Input goes in through
// xdotool, and the outcome is read from three sides: the session number, the overlay's page, and
// the clipboard or save folder. All of these change through the main loop, so the tests poll with
// it running and do not check straight after a key.
class ShotPath : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        init_gtk();
        s_context = new AppContext(build_context());
    }
    void SetUp() override {
        app = std::make_unique<Application>(*s_context, platform());
        ASSERT_TRUE(app->install_commands());
        // Kept so that a test can change settings while the overlay is open, as the language tests
        // do.
        settings = &fakes::attach_settings(*app, build_default_settings(Capabilities{}));
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // One folder per test name, so no test sees another's files. It is removed and not created
        // again: a save starts from a missing folder unless the test makes it.
        dir = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / "shot-path" / info->name();
        fs::remove_all(dir);
        ASSERT_TRUE(settings->update([&](Settings& s) { s.shot.save_dir = dir.string(); }));
        // Replaced by handlers that do nothing, so no look-up or text panel opens over the desktop
        // being captured.
        app->action_targets().show_lookup_panel = [](Application&, LookupFailure) {};
        app->action_targets().hide_ocr_panel = [](Application&) {};
        auto r = register_shortcuts(*app, Shortcuts{}); // the screenshot shortcut is Alt+A
        // The call can succeed and still list shortcuts it could not register. Both are checked,
        // since a missing grab would otherwise show up as a timeout much later.
        ASSERT_TRUE(r && r->empty());
    }
    void TearDown() override {
        // A failed assertion can leave a capture open, so the session is ended first, then the
        // windows are destroyed, and the application goes last, with the loop served in between.
        end_snip_session(*app);
        pump_for(100ms);
        for (const auto& l : app->host().labels()) app->host().destroy(l);
        pump_for(50ms);
        app.reset();
    }

    // 0 stands for no session. The tests wait for a value other than 0 after a shortcut and for 0
    // once the capture should be over.
    std::uint64_t seq() {
        return app->states().snip.session.with(
            [](const SessionSlot& s) { return s.current ? s.current->seq : std::uint64_t{0}; });
    }
    HostWindow* overlay() { return app->host().find("snip-0"); }
    // The window may exist while hidden, for instance behind a save dialog, so being mapped is
    // what counts and not merely being found.
    bool overlay_shown() {
        HostWindow* w = overlay();
        return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()));
    }
    // The body is run as a function body and needs its own return to give a value. The overlay
    // window must exist, as its web view is used without a check.
    Json page(const std::string& body) { return eval_async(overlay()->web_view(), body); }
    // Waits until a script expression in the overlay page is true.
    bool page_until(const std::string& expr) {
        // The double negation turns an element into true and a null or undefined into false, so a
        // bare querySelector works as a condition. The overlay is looked up first on every poll,
        // because page() cannot be called without one.
        return pump_until([&] { return overlay() && page("return !!(" + expr + ");") == true; }, 30s);
    }

    void mouse(int x, int y) { xdotool({"mousemove", std::to_string(x), std::to_string(y)}); }
    // Goes through the midpoint so that the page sees movement with the button down and not just a
    // jump to the end: 300,300 to 700,550 passes 500,425. Everything is one xdotool command, so
    // nothing comes between press and release.
    void drag(int x1, int y1, int x2, int y2) {
        auto s = [](int v) { return std::to_string(v); };
        xdotool({"mousemove", s(x1), s(y1), "mousedown", "1", "mousemove", s((x1 + x2) / 2), s((y1 + y2) / 2),
                 "mousemove", s(x2), s(y2), "mouseup", "1"});
    }
    void key(const std::string& k) { xdotool({"key", k}); }

    // The shortcut, then the overlay shown with the keyboard and its frozen image decoded (the magnifier
    // follows the pointer only then).
    void open_overlay() {
        // The pointer rests inside the solid window before the shortcut, so the overlay opens over
        // a known colour.
        mouse(kWinX + 50, kWinY + 50);
        key("alt+a");
        ASSERT_TRUE(pump_until([&] { return seq() != 0 && overlay_shown(); }, 30s)) << "the shortcut opens the overlay";
        // Keys sent by xdotool go to the focused window, so a key pressed before this point could
        // miss the overlay.
        ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(overlay()->gtk_window()); }));
        // A move of ten pixels gives the page a pointer event of its own; the magnifier needs one
        // before it has a colour to show.
        mouse(kWinX + 60, kWinY + 60);
        ASSERT_TRUE(page_until("document.querySelector('.magnifier .color')"));
    }

    // Drags the region 300,300 - 700,550 (inside the window) and draws a rectangle 400,350 - 600,450.
    void region_with_rectangle() {
        // Needs an open overlay. Each step waits for its sign in the page before the next: edit
        // mode before the key "1", and the rectangle tool being on before the second drag, which
        // would otherwise not draw a shape.
        drag(300, 300, 700, 550);
        ASSERT_TRUE(page_until("document.querySelector('.snip.edit')"));
        key("1");
        ASSERT_TRUE(page_until("document.querySelector('.shot-toolbar [data-tool=rect].on')"));
        drag(400, 350, 600, 450);
        ASSERT_TRUE(page_until("document.querySelector('[data-act=undo]:not([disabled])')"))
            << "the rectangle is drawn";
    }

    std::unique_ptr<Application> app;
    SettingsState* settings = nullptr;
    fs::path dir;
    static inline AppContext* s_context = nullptr;
};

TEST_F(ShotPath, EnterCopiesTheAnnotatedRegionAndClosesTheOverlay) {
    kr::testing::TestWindows windows({"pattern:solid:200,200,800,500:color=2060c0:undecorated"});
    ASSERT_TRUE(windows.ready());
    open_overlay();
    region_with_rectangle();
    key("Return");
    ASSERT_TRUE(pump_until([&] { return seq() == 0 && !overlay_shown(); }, 30s)) << "the overlay is gone";
    // The lambda returns a copy, so the value can be examined after the guarded access has ended.
    auto last = app->states().snip.last_region.with([](const std::optional<Rect>& r) { return r; });
    ASSERT_TRUE(last) << "the shot's rectangle is the last region";
    EXPECT_EQ(last->x, 300);
    EXPECT_EQ(last->y, 300);
    // 700 - 300 = 400 wide and 550 - 300 = 250 high.
    EXPECT_EQ(last->w, 400);
    EXPECT_EQ(last->h, 250);

    std::string png;
    auto img = clipboard_png(png);
    ASSERT_TRUE(img) << "clipboard holds " << png.size() << " bytes";
    // The size is asserted before any pixel is read, since the points below are valid only in an
    // image of 400 x 250.
    ASSERT_EQ(img->width, 400u);
    ASSERT_EQ(img->height, 250u);
    // The outline runs through the region's (100, 50) - (300, 150); everything else is the window.
    for (auto [x, y] : {std::pair{100, 100}, {300, 100}, {200, 50}, {200, 150}, {100, 50}})
        EXPECT_TRUE(is_red_outline(at(*img, x, y))) << x << "," << y;
    // The centre (200, 100) shows that the rectangle is not filled, and (110, 100) that its left
    // edge is less than ten pixels thick on the inside. (0, 0) and (399, 249) are the first and
    // last pixels, so the overlay's own frame must not be in the shot.
    for (auto [x, y] : {std::pair{0, 0}, {200, 100}, {50, 200}, {399, 249}, {110, 100}})
        EXPECT_TRUE(is_window_colour(at(*img, x, y))) << x << "," << y;
}

TEST_F(ShotPath, SpaceSavesTheShotInTheSaveFolderUnderPrefixAndStamp) {
    kr::testing::TestWindows windows({"pattern:solid:200,200,800,500:color=2060c0:undecorated"});
    ASSERT_TRUE(windows.ready());
    open_overlay();
    region_with_rectangle();
    key("space");
    ASSERT_TRUE(pump_until([&] { return seq() == 0 && !overlay_shown(); }, 30s));
    // The whole name has to match, so a temporary name beside or instead of the final one is not
    // taken for the result.
    const std::regex stamped(R"(Corvane Capture \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.png)");
    std::vector<fs::path> files;
    // The final name is claimed empty first and the image renamed over it: wait until only the finished file
    // is left and it decodes.
    std::optional<RgbaImage> img;
    ASSERT_TRUE(pump_until([&] {
        files.clear();
        // The folder may not exist yet during the first polls. With an error code the listing is
        // then simply empty, where the other form would throw.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) files.push_back(e.path());
        if (files.size() != 1 || !std::regex_match(files[0].filename().string(), stamped))
            return false;
        std::ifstream in(files[0], std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        if (auto decoded = decode_image(bytes))
            img = std::move(*decoded);
        // A name that was claimed but is still empty does not decode, so the wait goes on until
        // the image is in place.
        return img.has_value();
    })) << (files.empty() ? std::string("no file") : files[0].filename().string());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 400u);
    EXPECT_EQ(img->height, 250u);
    EXPECT_TRUE(is_red_outline(at(*img, 100, 100)));
    EXPECT_TRUE(is_window_colour(at(*img, 200, 100)));
}

// Folders a save cannot write into. Mounting needs root: without it the case is left out and said so.
struct BadFolder {
    // The name labels the case in traces and in the skip message. A plain function pointer is
    // enough because the lambdas in the table capture nothing.
    const char* name;
    const char* reason; // in the message the overlay shows
    // Makes `dir` such a folder; false when this machine cannot.
    bool (*make)(const fs::path& dir);
};

// True only for exit status 0, so a missing program counts as a failure just like a refused mount.
bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

bool mount_tmpfs(const fs::path& dir, const std::string& options) {
    fs::create_directories(dir);
    // The error output is dropped because a refusal is expected without root; the caller learns of
    // it from the return value.
    return run_command("mount -t tmpfs -o " + options + " tmpfs '" + dir.string() + "' 2>/dev/null");
}

// The order matters: the test tells cases apart by their address in this table. Entry 0 is the one
// retried in the same folder through the dialog, and entry 1 is the one that skips the dialog. A
// new case belongs at the end, where it is treated like the link and saved elsewhere.
const BadFolder kBadFolders[] = {
    {"a read-only folder", "Read-only file system", [](const fs::path& dir) { return mount_tmpfs(dir, "ro,size=1m"); }},
    {"a full disk", "No space left on device",
     [](const fs::path& dir) {
         if (!mount_tmpfs(dir, "size=64k"))
             return false;
         // Up to 64 blocks of 4096 bytes, 256 KiB in total, go into a file system limited to 64
         // KiB, so the disk is full well before the loop would end. Flushing each block makes the
         // failure visible to the loop condition at once.
         std::ofstream filler(dir / "filler", std::ios::binary);
         const std::string block(4096, 'x');
         for (int i = 0; i < 64 && filler.write(block.data(), block.size()) && filler.flush(); ++i) {
         }
         return true;
     }},
    {"a link to a missing folder", "which does not exist",
     [](const fs::path& dir) {
         // Only the parent is created. The target "gone" never is, so the link leads nowhere. The
         // link needs its name free, which the clean-up after the previous case sees to.
         fs::create_directories(dir.parent_path());
         std::error_code ec;
         fs::create_directory_symlink(dir.parent_path() / "gone", dir, ec);
         return !ec;
     }},
};

// Space into a folder that cannot take the file: the overlay stays with the region and its rectangle and says
// which folder and why; Ctrl+S then saves elsewhere (a dialog answer in the same bad folder fails the same way
// and brings the overlay back) and Return copies.
TEST_F(ShotPath, AFailedSaveKeepsTheOverlayAndSaysWhereAndWhy) {
    kr::testing::TestWindows windows({"pattern:solid:200,200,800,500:color=2060c0:undecorated"});
    ASSERT_TRUE(windows.ready());
    // A sibling of the save folder and not a child, so that neither the mounts nor their removal
    // touch it.
    const fs::path elsewhere = dir.parent_path() / (dir.filename().string() + "-elsewhere");
    for (const BadFolder& bad : kBadFolders) {
        SCOPED_TRACE(bad.name);
        // Cleans up at the end of each pass, also when the pass ends through continue or a failed
        // assertion. The unmount comes first because the contents of a read-only mount cannot be
        // removed; -l detaches it even while something still has it open. For the link, remove_all
        // takes away the link itself.
        struct Unmount {
            fs::path dir;
            ~Unmount() {
                run_command("umount -l '" + dir.string() + "' 2>/dev/null");
                std::error_code ec;
                fs::remove_all(dir, ec);
            }
        } unmount{dir};
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        if (!bad.make(dir)) {
            std::fprintf(stderr, "[ skipped ] %s: this machine cannot make one\n", bad.name);
            continue;
        }
        std::error_code ec; // a link to nothing lists nothing
        // The names are compared before and after, not checked for emptiness, because the full
        // disk already holds its filler file.
        std::set<std::string> before;
        for (const auto& e : fs::directory_iterator(dir, fs::directory_options::none, ec))
            before.insert(e.path().filename().string());

        open_overlay();
        region_with_rectangle();
        // Every flash the page shows, kept, so a short one is not missed on a slow machine.
        page("window.__flashes = []; new MutationObserver(() => { const f = document.querySelector('.flash');"
             " if (f) window.__flashes.push(f.textContent); }).observe(document.body,"
             " {subtree: true, childList: true, characterData: true}); return true;");
        // dump() writes each string as a quoted and escaped literal that the script can read. The
        // folder and the reason must be in the same message; two messages with one each do not
        // count.
        const std::string told = "window.__flashes.some(t => t.includes(" + Json(dir.string()).dump() +
                                 ") && t.includes(" + Json(bad.reason).dump() + "))";
        key("space");
        ASSERT_TRUE(page_until(told)) << page("return window.__flashes;").dump();
        EXPECT_NE(seq(), 0u) << "the session goes on";
        EXPECT_TRUE(overlay_shown());
        EXPECT_TRUE(page_until("document.querySelector('.snip.edit') && "
                               "document.querySelector('[data-act=undo]:not([disabled])')"))
            << "the region and its rectangle are still there";
        std::set<std::string> after;
        for (const auto& e : fs::directory_iterator(dir, fs::directory_options::none, ec))
            after.insert(e.path().filename().string());
        EXPECT_EQ(after, before) << "no partial file is left";

        // The full disk goes straight on to Return, which shows that copying still works right
        // after a failed save. The other two go through the dialog first.
        const bool save_as = &bad != &kBadFolders[1];
        if (save_as) {
            // Emptied so that the message from the first failure cannot pass for the one expected
            // after the dialog.
            page("window.__flashes = []; return true;");
            key("ctrl+s");
            ASSERT_TRUE(pump_until([] { return open_chooser() != nullptr; }, 30s)) << "no save dialog";
            GtkFileChooser* chooser = open_chooser();
            const bool retry_here = &bad == &kBadFolders[0];
            const fs::path target = retry_here ? dir : elsewhere;
            gtk_file_chooser_set_current_folder(chooser, target.c_str());
            // The chooser changes folder asynchronously. Answering before it reports the target
            // could save under the previous folder, so this waits. The returned string belongs to
            // the caller and is freed on every poll.
            ASSERT_TRUE(pump_until([&] {
                gchar* f = gtk_file_chooser_get_current_folder(chooser);
                const bool there = f && fs::path(f) == target;
                g_free(f);
                return there;
            }, 30s));
            gtk_file_chooser_set_current_name(chooser, "chosen.png");
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
            // The save to the other folder ends the capture, so there is no overlay left for the
            // Return step and the pass stops after checking the file.
            if (!retry_here) {
                ASSERT_TRUE(pump_until([&] { return seq() == 0 && !overlay_shown(); }, 30s))
                    << "a save elsewhere ends the capture";
                std::optional<RgbaImage> img;
                ASSERT_TRUE(pump_until([&] {
                    std::ifstream in(elsewhere / "chosen.png", std::ios::binary);
                    auto decoded = decode_image(std::vector<std::uint8_t>{std::istreambuf_iterator<char>(in), {}});
                    if (decoded) img = std::move(*decoded);
                    return img.has_value();
                }, 30s));
                EXPECT_EQ(img->width, 400u);
                EXPECT_TRUE(is_red_outline(at(*img, 100, 100)));
                continue;
            }
            ASSERT_TRUE(pump_until([&] { return overlay_shown(); }, 30s)) << "the overlay comes back";
            ASSERT_TRUE(page_until(told)) << page("return window.__flashes;").dump();
            ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(overlay()->gtk_window()); }))
                << "the overlay has the keyboard again";
        }
        // Text, so an image read later is this shot's.
        ASSERT_EQ(run_serving("printf before | xclip -selection clipboard -i >/dev/null 2>&1; echo done"), "done\n");
        // Copying needs no folder, so it has to succeed although the save has just failed. The red
        // pixel checked below shows that the rectangle survived the failure.
        key("Return");
        ASSERT_TRUE(pump_until([&] { return seq() == 0 && !overlay_shown(); }, 30s)) << "Return copies and ends it";
        std::string png;
        auto img = clipboard_png(png);
        ASSERT_TRUE(img) << "clipboard holds " << png.size() << " bytes";
        EXPECT_EQ(img->width, 400u);
        EXPECT_TRUE(is_red_outline(at(*img, 100, 100)));
    }
}

TEST_F(ShotPath, CCopiesTheColourUnderThePointerAndTheOverlayStays) {
    kr::testing::TestWindows windows({"pattern:solid:200,200,800,500:color=2060c0:undecorated"});
    ASSERT_TRUE(windows.ready());
    open_overlay();
    mouse(500, 400);
    // The key is pressed only after the magnifier shows the window's colour, so what gets copied
    // is known beforehand.
    ASSERT_TRUE(page_until("document.querySelector('.magnifier .value')?.textContent === '#2060C0'"));
    key("c");
    // The clipboard is answered from this process's main loop, so it is read through run_serving;
    // a plain blocking read here would wait for itself.
    EXPECT_TRUE(pump_until([&] {
        return run_serving("timeout 10 xclip -selection clipboard -o 2>/dev/null") == "#2060C0";
    }, 30s));
    EXPECT_TRUE(page_until("document.querySelector('.flash')?.textContent.includes('#2060C0')"));
    EXPECT_NE(seq(), 0u) << "C in a screenshot keeps the overlay";
    // Copying a colour left the session open, so Escape has to end it.
    key("Escape");
    EXPECT_TRUE(pump_until([&] { return seq() == 0 && !overlay_shown(); }, 30s));
}

TEST_F(ShotPath, CtrlSOpensTheSaveDialogProposingPrefixAndStamp) {
    kr::testing::TestWindows windows({"pattern:solid:200,200,800,500:color=2060c0:undecorated"});
    ASSERT_TRUE(windows.ready());
    // Made beforehand because is_empty at the end throws for a folder that does not exist.
    fs::create_directories(dir);
    open_overlay();
    region_with_rectangle();
    key("ctrl+s");
    ASSERT_TRUE(pump_until([] { return open_chooser() != nullptr; }, 30s)) << "no save dialog";
    GtkFileChooser* chooser = open_chooser();
    // The chooser returns a newly allocated string, possibly null. It is copied and then freed
    // before any check can leave the test.
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    const std::string proposed = name ? name : "";
    g_free(name);
    EXPECT_TRUE(std::regex_match(proposed, std::regex(R"(Corvane Capture \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.png)")))
        << proposed;
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Corvane Capture") << "the product's title";
    // Cancelling ends the whole capture here, unlike a failed save, which brings the overlay back.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return seq() == 0 && !overlay_shown(); }, 30s));
    EXPECT_TRUE(fs::is_empty(dir)) << "a cancelled dialog saves nothing";
}

TEST_F(ShotPath, TheColourShortcutAndAClickCopyTheColourAndEndTheCapture) {
    kr::testing::TestWindows windows({"pattern:solid:200,200,800,500:color=2060c0:undecorated"});
    ASSERT_TRUE(windows.ready());
    mouse(500, 400);
    key("alt+c"); // the colour shortcut
    ASSERT_TRUE(pump_until([&] { return seq() != 0 && overlay_shown(); }, 30s));
    // Moved again after the overlay is up, so that the page gets a pointer event and the magnifier
    // a value.
    mouse(510, 410);
    ASSERT_TRUE(page_until("document.querySelector('.magnifier .value')?.textContent === '#2060C0'"));
    xdotool({"click", "1"});
    ASSERT_TRUE(pump_until([&] { return seq() == 0 && !overlay_shown(); }, 30s)) << "a click ends the capture";
    std::string text;
    // The last text read is kept outside the lambda so that a timeout can say what the clipboard
    // held instead.
    EXPECT_TRUE(pump_until([&] {
        text = run_serving("timeout 10 xclip -selection clipboard -o 2>/dev/null");
        return text == "#2060C0";
    }, 30s)) << "the clipboard holds \"" << text << "\"";
}

// Choosing in the real overlay: a drag's size label, a click on a window taking its rectangle, and two windows
// picked with Ctrl combined into one subject over the checkerboard.
TEST_F(ShotPath, ADragAClickOnAWindowAndCtrlPicksChooseWhatIsCaptured) {
    // Red covers x 100 to 400 and blue x 500 to 700, both from y 100 to 300, which leaves bare
    // desktop between and below them.
    kr::testing::TestWindows windows({"pattern:red:100,100,300,200:color=ff0000:undecorated",
                                      "pattern:blue:500,100,200,200:color=0000ff:undecorated"});
    ASSERT_TRUE(windows.ready());
    open_overlay();
    // The box is joined into one string, such as 500,100,200,200, so that position and size are
    // compared together.
    const std::string box = "(() => { const r = document.querySelector('.selection').getBoundingClientRect();"
                            " return [r.left, r.top, r.width, r.height].join(','); })()";
    const std::string label = "document.querySelector('.size-label')?.textContent";

    // Starts below both windows, which end at y 300, so this is a free region and not a window
    // pick.
    drag(300, 400, 500, 500);
    ASSERT_TRUE(page_until("document.querySelector('.snip.edit') && " + label + " === '200 × 100'"))
        << page("return " + label + ";").dump();
    mouse(400, 450); // off the corner handle
    xdotool({"click", "3"});
    ASSERT_TRUE(page_until("!document.querySelector('.snip.edit') && !document.querySelector('.selection')"))
        << "a right click without shapes goes back to choosing";

    // The middle of the blue window. A click without a drag takes the window's own rectangle, not
    // a point.
    mouse(600, 200);
    xdotool({"click", "1"});
    ASSERT_TRUE(page_until("document.querySelector('.snip.edit') && " + box + " === '500,100,200,200'"))
        << page("return " + box + ";").dump();
    EXPECT_EQ(page("return " + label + ";"), "200 × 200");
    xdotool({"click", "3"});
    ASSERT_TRUE(page_until("!document.querySelector('.snip.edit')"));

    // Ctrl stays down across both clicks within a single command. Each click is at the centre of
    // its window.
    xdotool({"keydown", "ctrl", "mousemove", "200", "200", "click", "1", "mousemove", "600", "200", "click", "1"});
    ASSERT_TRUE(page_until("document.querySelectorAll('.pick').length === 2"));
    // Released only after both picks are counted, since letting go of Ctrl is what combines them.
    // The expected box follows from the row's width of 520: (1920 - 520) / 2 = 700 from the left
    // and (1080 - 200) / 2 = 440 from the top.
    xdotool({"keyup", "ctrl"});
    // One row of 300 + 20 + 200 points, centred on the 1920 x 1080 display.
    ASSERT_TRUE(page_until("document.querySelector('canvas.annot-layer.checker') && " + box + " === '700,440,520,200'"))
        << page("return document.querySelector('.selection') && " + box + ";").dump();
    // Within the layer, red takes x 0 to 299, the gap 300 to 319 and blue 320 to 519. So (150,
    // 100) and (420, 100) are the centres of the two windows, and exact opaque colours are
    // expected there.
    ASSERT_TRUE(page_until(
        "(() => { const g = document.querySelector('canvas.annot-layer').getContext('2d');"
        " const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data).join(',');"
        " return at(150, 100) === '255,0,0,255' && at(420, 100) === '0,0,255,255'; })()"))
        << "the layer shows the combined windows";
}

// The size label counts the frozen image's pixels: at scale 2 (registered a second time with GDK_SCALE=2) a
// drag of 200 x 100 screen pixels is a 100 x 50 point box labelled 200 x 100.
TEST_F(ShotPath, TheSizeLabelCountsPixelsAtTheDisplaysScale) {
    kr::testing::TestWindows windows({"pattern:solid:200,200,800,500:color=2060c0:undecorated"});
    ASSERT_TRUE(windows.ready());
    open_overlay();
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(overlay()->gtk_window()));
    drag(300, 400, 500, 500);
    const std::string label = "document.querySelector('.size-label')?.textContent";
    ASSERT_TRUE(page_until("document.querySelector('.snip.edit') && " + label + " === '200 × 100'"))
        << page("return " + label + ";").dump();
    // The label is the same at both scales while the box is not: 200 / 1 = 200 points, or 200 / 2
    // = 100. Rounding absorbs fractions in the page's layout.
    EXPECT_EQ(page("return Math.round(document.querySelector('.selection').getBoundingClientRect().width);"),
              200 / scale);
}

// Translation: a 4 x 4 drag is big enough and hands the region over at once.
TEST_F(ShotPath, AFourByFourDragInTheTranslateCaptureHandsTheRegionOver) {
    kr::testing::TestWindows windows({"pattern:solid:200,200,800,500:color=2060c0:undecorated"});
    ASSERT_TRUE(windows.ready());
    // Both the handler and the poll take the lock, so the test does not depend on which thread
    // delivers the region.
    std::mutex lock;
    std::optional<OcrHandOff> handed;
    app->action_targets().show_ocr_result = [&](Application&, OcrHandOff h) {
        std::lock_guard g(lock);
        handed = std::move(h);
    };
    mouse(500, 400);
    key("alt+t"); // the capture-and-translate shortcut
    ASSERT_TRUE(pump_until([&] { return seq() != 0 && overlay_shown(); }, 30s));
    ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(overlay()->gtk_window()); }));
    // From 500,400 to 504,404, which is 4 in each direction. No key or toolbar step follows, so
    // the release alone must hand the region over.
    drag(500, 400, 504, 404);
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard g(lock);
        return handed.has_value();
    }, 30s));
    std::lock_guard g(lock);
    EXPECT_EQ(handed->x, 500);
    EXPECT_EQ(handed->y, 400);
    EXPECT_EQ(handed->w, 4);
    EXPECT_EQ(handed->h, 4);
    EXPECT_FALSE(handed->ocr);
    // The hand-off also ends the session; nothing is left to be edited.
    EXPECT_EQ(seq(), 0u);
}

// The fast mode: the live desktop under a compositing manager, the display grabbed when the region is chosen,
// then edited and copied like any shot.
TEST_F(ShotPath, TheFastModeGrabsTheDisplayOnARegionThenEdits) {
    kr::testing::TestWindows windows({"pattern:solid:200,200,800,500:color=2060c0:undecorated"});
    ASSERT_TRUE(windows.ready());
    // posix_spawnp wants an array of non-const pointers ending in null, though it does not change
    // the strings.
    std::vector<char*> argv{const_cast<char*>("xcompmgr"), nullptr};
    pid_t compositor = 0;
    ASSERT_EQ(posix_spawnp(&compositor, "xcompmgr", nullptr, nullptr, argv.data(), environ), 0);
    // Stops the compositing manager however the test ends, so that later tests do not run on a
    // composited display. waitpid then collects the process so it does not stay behind as a
    // zombie.
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{compositor};
    // Starting the process is not enough: the shortcut is pressed only once the shell itself sees
    // a compositing manager.
    ASSERT_TRUE(pump_until([&] { return app->states().snip.shell->composited(); }, 10s));
    mouse(kWinX + 50, kWinY + 50);
    key("alt+q"); // the fast-mode shortcut
    ASSERT_TRUE(pump_until([&] { return seq() != 0 && overlay_shown(); }, 30s));
    ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(overlay()->gtk_window()); }));
    ASSERT_TRUE(page_until("document.querySelector('.snip.live')")) << "the overlay starts live";
    drag(300, 300, 700, 550);
    // Edit mode and the end of live mode are required together, so the drawing below happens on
    // the grabbed image and not over the moving desktop.
    ASSERT_TRUE(page_until("document.querySelector('.snip.edit') && !document.querySelector('.snip.live')"))
        << "the display is grabbed and the region edited";
    key("1");
    ASSERT_TRUE(page_until("document.querySelector('.shot-toolbar [data-tool=rect].on')"));
    drag(400, 350, 600, 450);
    ASSERT_TRUE(page_until("document.querySelector('[data-act=undo]:not([disabled])')"));
    key("Return");
    ASSERT_TRUE(pump_until([&] { return seq() == 0 && !overlay_shown(); }, 30s));
    std::string png;
    auto img = clipboard_png(png);
    ASSERT_TRUE(img) << "clipboard holds " << png.size() << " bytes";
    ASSERT_EQ(img->width, 400u);
    EXPECT_TRUE(is_red_outline(at(*img, 100, 100)));
    EXPECT_TRUE(is_window_colour(at(*img, 200, 100))) << "the grab holds the desktop, not the overlay";
}

// Over the bare desktop the hover box is the whole display: the screen keeps the overlay's dim, with the box's
// frame inside the display's edges.
TEST_F(ShotPath, OverTheBareDesktopTheScreenStaysDimmedWithAFrame) {
    // No test window is opened here, so the pointer is over the root window. A mid grey is set
    // because dimming would be invisible on black; the destructor puts black back.
    struct Root {
        Root() { std::system("xsetroot -solid '#808080'"); }
        ~Root() { std::system("xsetroot -solid black"); }
    } root;
    mouse(900, 500);
    key("alt+a");
    ASSERT_TRUE(pump_until([&] { return seq() != 0 && overlay_shown(); }, 30s));
    mouse(910, 510);
    ASSERT_TRUE(page_until("document.querySelector('.hover') && document.querySelector('.magnifier .color')"));
    // Same layout as the images read by the function of this name above, but for a screen grab and
    // returning an array. It hides that function within this test.
    auto at = [](const Screen& shot, int x, int y) {
        const auto* p = &shot.rgba[(std::size_t(y) * shot.width + std::size_t(x)) * 4];
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    // The bare grey is 0x80 = 128 in every channel, so a value below 0x70 = 112 in all three means
    // that the dim lies over it.
    auto dim = [](std::array<int, 3> c) { return c[0] < 0x70 && c[1] < 0x70 && c[2] < 0x70; };
    // Blue must exceed red by more than 60. Any grey has equal channels, dimmed or not, so it
    // cannot pass for the frame.
    auto frame = [](std::array<int, 3> c) { return c[2] > c[0] + 60; };
    std::array<int, 3> inside{}, top{}, left{};
    // Polled, because an element can be in the page before it is painted on the screen. All three
    // points must hold in the same grab: one inside, one on the top row and one in the left
    // column.
    EXPECT_TRUE(pump_until([&] {
        const Screen shot = grab_screen();
        inside = at(shot, 1500, 100);
        top = at(shot, 1500, 0);
        left = at(shot, 0, 600);
        return dim(inside) && frame(top) && frame(left);
    }, 10s)) << "the bare desktop #808080 shows as " << inside[0] << "," << inside[1] << "," << inside[2]
             << "; the top edge " << top[0] << "," << top[1] << "," << top[2] << ", the left edge " << left[0]
             << "," << left[1] << "," << left[2];
}

// The magnifier's hint is shown whole in every language: nothing cut off or hidden.
TEST_F(ShotPath, TheMagnifierHintIsWholeInEveryLanguage) {
    kr::testing::TestWindows windows({"pattern:solid:200,200,800,500:color=2060c0:undecorated"});
    ASSERT_TRUE(windows.ready());
    open_overlay();
    for (const char* lang : {"zh-CN", "en", "ja"}) {
        SCOPED_TRACE(lang);
        // The language changes while the overlay stays open. The wait on the document's lang then
        // makes sure that the hint measured is the new one.
        ASSERT_TRUE(settings->update([&](Settings& s) { s.ui_lang = lang; }));
        ASSERT_TRUE(page_until(std::string("document.documentElement.lang === '") + lang + "'"));
        mouse(500, 400);
        ASSERT_TRUE(page_until("document.querySelector('.magnifier .hint')"));
        // Text is cut when its scroll size exceeds its visible size in either direction. The hint
        // must also end within the magnifier, and the magnifier's lower edge within the window, or
        // it could be whole and still out of sight.
        const Json box = page(
            "const m = document.querySelector('.magnifier'), h = m.querySelector('.hint');"
            "const r = m.getBoundingClientRect(), b = h.getBoundingClientRect();"
            "return {text: h.textContent, cut: h.scrollWidth > h.clientWidth || h.scrollHeight > h.clientHeight,"
            " inside: b.right <= r.right && b.bottom <= r.bottom && r.bottom <= innerHeight};");
        EXPECT_EQ(box["cut"], false) << box.dump();
        EXPECT_EQ(box["inside"], true) << box.dump();
    }
}

// The toolbar with the rectangle's properties bar, in every language and both schemes, kept as artifacts.
TEST_F(ShotPath, ToolbarScreenshotsInThreeLanguagesLightAndDark) {
    kr::testing::TestWindows windows({"pattern:solid:200,200,800,500:color=2060c0:undecorated"});
    ASSERT_TRUE(windows.ready());
    open_overlay();
    region_with_rectangle();
    // An unset or empty variable falls back to the build directory, so the pictures are written in
    // a plain local run too.
    const char* dir_env = std::getenv("KR_ARTIFACTS");
    const std::string out = dir_env && *dir_env ? dir_env : KR_BINARY_DIR;
    // Two of the languages share the same button text, so the text alone cannot show that a switch
    // has happened; the document's lang is checked along with it.
    struct Lang {
        const char* name;
        const char* save; // the save button's text
    };
    for (const Lang& lang : {Lang{"zh-CN", "保存"}, Lang{"en", "Save"}, Lang{"ja", "保存"}}) {
        ASSERT_TRUE(settings->update([&](Settings& s) { s.ui_lang = lang.name; }));
        ASSERT_TRUE(page_until(std::string("document.documentElement.lang === '") + lang.name +
                               "' && document.querySelector('[data-act=save]').textContent.trim() === '" + lang.save +
                               "'"))
            << lang.name;
        for (bool dark : {false, true}) {
            // WebKitGTK takes the page's preferred colour scheme from this GTK setting, and the
            // media query shows when the change has arrived.
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
            ASSERT_TRUE(page_until(std::string("matchMedia('(prefers-color-scheme: dark)').matches === ") +
                                   (dark ? "true" : "false")));
            // Rounded outwards, so that a fractional edge does not lose a pixel column or row.
            Json r = page("const r = document.querySelector('.shot-toolbar').getBoundingClientRect();"
                          "return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.width), Math.ceil(r.height)];");
            const int x = r[0].get<int>(), y = r[1].get<int>(), w = r[2].get<int>(), h = r[3].get<int>();
            ASSERT_GT(w, 100);
            // Painted in the scheme: the main bar's padding, left of its first button.
            Screen shot;
            // The mean of the three channels must be below 80 in dark and above 200 in light. A
            // value between the two, as in a half-finished repaint, matches neither and the screen
            // is grabbed again.
            ASSERT_TRUE(pump_until([&] {
                shot = grab_screen();
                const auto* p = &shot.rgba[(std::size_t(y + 15) * shot.width + std::size_t(x + 2)) * 4];
                const int light = (p[0] + p[1] + p[2]) / 3;
                return dark ? light < 80 : light > 200;
            }, 10s)) << lang.name << (dark ? " dark" : " light");
            Screen crop;
            // Leaves a margin of 8 pixels on each side, hence the 16. The start is held at 0 and
            // the size at what remains of the screen: with x = 3 the crop begins at 0 and not at
            // -5, so the copy stays inside the grab.
            crop.width = std::min(w + 16, shot.width - std::max(0, x - 8));
            crop.height = std::min(h + 16, shot.height - std::max(0, y - 8));
            crop.rgba.resize(std::size_t(crop.width) * crop.height * 4);
            // Copied row by row because the crop and the screen have different row lengths.
            for (int row = 0; row < crop.height; ++row)
                std::memcpy(&crop.rgba[std::size_t(row) * crop.width * 4],
                            &shot.rgba[(std::size_t(std::max(0, y - 8) + row) * shot.width + std::max(0, x - 8)) * 4],
                            std::size_t(crop.width) * 4);
            const std::string path = out + "/shot-toolbar-" + lang.name + (dark ? "-dark" : "-light") + ".png";
            EXPECT_TRUE(save_png(crop, path)) << path;
        }
    }
    // The setting applies to the whole process, so it is put back to light for the tests that
    // follow.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

} // namespace
