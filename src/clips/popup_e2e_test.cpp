// The popup's commands on the test desktop: one Application with a real clip store and the real clipboard,
// doubles behind the entry points of pins, OCR and look-up.
#include "actions/action_targets.h"
#include "actions/run_action.h"
#include "clipboard/clipboard_writer.h"
#include "clips/clip_test_support.h"
#include "clips/clips.h"
#include "clips/popup.h"
#include "clips/x11_clipboard.h"
#include "e2e/harness.h"
#include "image/encode.h"
#include "lib/application.h"
#include "settings/state.h"
#include "shortcuts/testing/settings_fixture.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

// Runs a command without a shell and answers its standard output (reads of our own clipboard need the main
// loop running while they wait).
std::string run_output(std::vector<std::string> argv) {
    // The command runs on a worker thread because the clipboard it reads may belong to this very
    // process. The main thread has to keep its loop turning to answer the request, so waiting for
    // the child there directly would leave each side waiting for the other. The lambda copies
    // argv, which keeps the strings alive for the whole run.
    auto out = std::async(std::launch::async, [argv] {
        std::vector<const gchar*> args;
        for (const auto& a : argv)
            args.push_back(a.c_str());
        // g_subprocess_newv takes a null-terminated array. The pointers borrow from the captured
        // argv, so they stay valid as long as the lambda runs.
        args.push_back(nullptr);
        std::string result;
        GSubprocess* sp = g_subprocess_newv(args.data(),
                                            GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                            nullptr);
        // A program that cannot be started reads as empty output, so the caller's comparison fails
        // instead of the test process crashing.
        if (!sp)
            return result;
        GBytes* bytes = nullptr;
        if (g_subprocess_communicate(sp, nullptr, nullptr, &bytes, nullptr, nullptr) && bytes) {
            gsize len = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
            // Empty output may come back as a null pointer with length 0, hence the fallback to
            // "". The explicit length keeps NUL bytes, which PNG data contains.
            result.assign(data ? data : "", len);
        }
        if (bytes)
            g_bytes_unref(bytes);
        g_object_unref(sp);
        return result;
    });
    // Polls the future without blocking and serves the main loop between polls, for up to 20 s.
    pump_until([&] { return out.wait_for(0ms) == std::future_status::ready; }, 20s);
    return out.get();
}

std::string clipboard(const std::string& target) {
    return run_output({"xclip", "-selection", "clipboard", "-t", target, "-o"});
}

std::vector<std::string> clipboard_targets() {
    std::vector<std::string> names;
    // The owner's type list arrives as one name per line. With "TARGETS\nSTRING\n" the first
    // newline is at 7, the next search starts at 8 and finds 14, and at becomes 15, the size,
    // which ends the loop.
    std::string all = clipboard("TARGETS");
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t nl = all.find('\n', at);
        // A last line without a newline ends at the end of the text. The check below drops empty
        // lines.
        if (nl == std::string::npos) nl = all.size();
        if (nl > at) names.push_back(all.substr(at, nl - at));
        at = nl + 1;
    }
    return names;
}

std::string png_bytes(std::uint32_t w, std::uint32_t h) {
    // Four bytes per pixel. The cast comes first so that the product is computed in size_t rather
    // than in 32 bits.
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4, 0);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        // Every pixel becomes an opaque dark red: red 200, alpha 255, green and blue left at 0.
        rgba[i] = 200;
        rgba[i + 3] = 255;
    }
    auto png = encode_png_rgba(rgba, w, h);
    // A failed encoding gives an empty string, the same type the tests compare with.
    return png ? std::string(png->begin(), png->end()) : std::string();
}

class PopupCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        init_gtk();
        // Built once and shared by all tests of the process, after GTK is up. Each test gets its
        // own Application on top of it.
        if (!s_context) s_context = new AppContext(build_context());
    }
    void SetUp() override {
        // The directories are switched before the Application exists, so nothing it opens can
        // belong to the previous test.
        fresh_xdg_dirs("popup");
        app = std::make_unique<Application>(*s_context, platform());
        Settings s = build_default_settings(Capabilities{});
        s.clip.enabled = true;
        s.clip.max_days = 0; // the test clock lies in the past
        fakes::attach_settings(*app, s);
        ASSERT_TRUE(register_clip_commands(*app));
        store = clip_store(*app);
        // The doubles are installed after registration, so they replace whatever registration put
        // into these entries. Each one flattens its arguments into a single string, which lets a
        // test compare a whole call at once.
        ActionTargets& t = app->action_targets();
        t.pin_image = [this](Application&, std::vector<std::uint8_t> bytes, std::optional<Rect> box) -> Result<void> {
            note("pin_image " + std::to_string(bytes.size()) + (box ? " box" : " nobox"));
            return {};
        };
        t.pin_text_card = [this](Application&, std::string text, std::optional<std::string> html) {
            note("pin_text_card " + text + " | " + (html ? *html : "<none>"));
        };
        t.show_ocr_result = [this](Application&, OcrHandOff h) {
            note("ocr " + std::to_string(h.png.size()) + " " + std::to_string(h.width) + "x" +
                 std::to_string(h.height) + (h.ocr ? " ocr" : " translate") + " " + std::to_string(int(h.w)) + "x" +
                 std::to_string(int(h.h)));
        };
        t.show_lookup_panel = [this](Application&, LookupFailure f) {
            note("lookup " + std::to_string(f.action) + " " + f.text + " [" + f.error + "] " + f.source);
        };
        app->rebuild_tray_hook = [this] { ++rebuilds; };
    }
    void TearDown() override {
        // Order matters here: the windows go while the Application is alive, the pump lets their
        // destruction run, the store finishes its queued work, and the Application goes last.
        for (const auto& l : app->host().labels()) app->host().destroy(l);
        pump_for(100ms);
        store->drain();
        app.reset();
    }

    std::int64_t add(ClipRecord r) {
        // EXPECT is used because ASSERT cannot return from a function that yields a value. Only
        // Failed is an error, so any other outcome of the store passes.
        EXPECT_NE(store->store_clip(r), StoreOutcome::Failed);
        auto rows = store->list("", "");
        // The id is read from the first row of the list. That is the clip just stored, because the
        // callers stamp each record with a later time than the one before. An empty list gives 0.
        return rows.empty() ? 0 : rows[0]["id"].get<std::int64_t>();
    }
    std::int64_t add_text(const std::string& text, const std::string& kind = "text",
                          std::optional<std::string> html = {}, std::optional<std::string> rtf = {}) {
        ClipRecord r = cliptest::text_record(text, ++clock);
        r.kind = kind;
        r.html = std::move(html);
        r.rtf = std::move(rtf);
        // The fingerprint covers the kind and all three representations, so two clips with the
        // same text but different HTML do not count as the same content.
        r.hash = cliptest::fingerprint(kind, text + r.html.value_or("") + r.rtf.value_or(""));
        return add(r);
    }
    // names is the text the clip shows, while files holds the full paths. Tests use the difference
    // to tell which of the two was written.
    std::int64_t add_files(std::vector<std::string> files, const std::string& names) {
        ClipRecord r = cliptest::text_record(names, ++clock);
        r.kind = "file";
        r.files = std::move(files);
        r.hash = cliptest::fingerprint("file", names);
        return add(r);
    }
    std::int64_t add_image(const std::string& png, std::optional<std::string> text = {}) {
        ClipRecord r = cliptest::image_record(png, ++clock);
        r.text = std::move(text);
        return add(r);
    }
    void note(std::string s) {
        // The lock lets a double report from whatever thread its entry point is called on.
        std::lock_guard lock(mutex);
        notes.push_back(std::move(s));
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        // Reads and empties the list under one lock, so no call is lost in between and each table
        // row sees only calls made since the last one.
        return std::exchange(notes, {});
    }
    ModeFlags& flags() { return app->action_targets().flags; }

    static inline AppContext* s_context = nullptr;
    std::unique_ptr<Application> app;
    std::shared_ptr<ClipStore> store;
    // Milliseconds, advanced by one before each record. The clips therefore have strictly rising
    // times and a defined order without any sleeping.
    std::int64_t clock = 1'700'000'000'000;
    std::mutex mutex;
    std::vector<std::string> notes;
    // Cumulative over a test, and never reset within one.
    std::atomic<int> rebuilds{0};
};

} // namespace

TEST_F(PopupCommands, RefusedClipsLeaveThePopupOpenAndReachNoEntryPoint) {
    const auto text = add_text("hello");
    // Nothing but whitespace, which look-up answers with "empty" although the clip exists.
    const auto blank = add_text(" \n\t \r\n");
    // The replies are JSON text, so a string answer carries its own quotes. Id 999 stands for a
    // clip that is not in the store, which holds just the two added above.
    struct Row {
        const char* command;
        Json args;
        const char* reply;
    } rows[] = {
        {"clips_to_screen", {{"id", 999}}, "\"gone\""},
        {"clips_ocr", {{"id", 999}, {"translate", false}}, "\"gone\""},
        {"clips_ocr", {{"id", text}, {"translate", false}}, "\"text\""},
        {"clips_lookup", {{"id", 999}}, "\"gone\""},
        {"clips_lookup", {{"id", blank}}, "\"empty\""},
        {"clips_paste", {{"id", 999}, {"plain", false}}, "\"gone\""},
        {"clips_copy", {{"id", 999}}, "\"gone\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.command) + " " + r.args.dump());
        // Only the flag is set and no window is built. That is enough to see whether a command hid
        // the popup.
        flags().clip_visible = true;
        auto [ok, reply] = call(*app, r.command, r.args);
        EXPECT_FALSE(ok);
        EXPECT_EQ(reply, r.reply);
        EXPECT_TRUE(flags().clip_visible) << "the popup stays";
        // Gives a call posted to the main loop time to arrive. Without the pause an entry point
        // reached late would go unnoticed.
        pump_for(50ms);
        EXPECT_EQ(taken(), std::vector<std::string>{});
    }
}

TEST_F(PopupCommands, SuccessHidesThePopupAndHandsTheClipsFieldsOn) {
    const std::string png = png_bytes(3, 2);
    const auto image = add_image(png);
    // The length 16 is the 15 visible characters plus the terminating NUL. The data starts like a
    // PNG but has no readable header, so recognition is still called, with 16 bytes and a size of
    // 0x0.
    const auto broken = add_image(std::string("\x89PNG not really", 16));
    const auto rich = add_text("bold words", "text", "<b>bold words</b>");
    const auto link = add_text("https://example.com/a", "link", "<a>x</a>");
    const auto files = add_files({"/tmp/a.txt", "/tmp/b.txt"}, "a.txt\nb.txt");
    struct Row {
        const char* command;
        Json args;
        // The exact string the double notes. For recognition it holds the byte count, the pixel
        // size taken from the PNG, the mode, and the w x h of the hand-off cut to whole numbers.
        std::string call;
    } rows[] = {
        {"clips_to_screen", {{"id", image}}, "pin_image " + std::to_string(png.size()) + " nobox"},
        {"clips_to_screen", {{"id", rich}}, "pin_text_card bold words | <b>bold words</b>"},
        {"clips_to_screen", {{"id", link}}, "pin_text_card https://example.com/a | <none>"},
        {"clips_to_screen", {{"id", files}}, "pin_text_card a.txt\nb.txt | <none>"},
        {"clips_ocr", {{"id", image}, {"translate", false}}, "ocr " + std::to_string(png.size()) + " 3x2 ocr 1x1"},
        {"clips_ocr", {{"id", image}, {"translate", true}}, "ocr " + std::to_string(png.size()) + " 3x2 translate 1x1"},
        {"clips_ocr", {{"id", broken}, {"translate", false}}, "ocr 16 0x0 ocr 1x1"},
        {"clips_lookup", {{"id", rich}}, "lookup 0 bold words [] clip"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.command) + " " + r.args.dump());
        // Set again for every row, because the row before has just cleared it.
        flags().clip_visible = true;
        auto [ok, reply] = call(*app, r.command, r.args);
        EXPECT_TRUE(ok) << reply;
        EXPECT_EQ(reply, "null");
        EXPECT_FALSE(flags().clip_visible);
        std::vector<std::string> got;
        // The entry point may be called after the reply, so the loop runs until the first note
        // arrives. The comparison then also fails if a second call came in with it.
        pump_until([&] {
            auto t = taken();
            got.insert(got.end(), t.begin(), t.end());
            return !got.empty();
        }, 10s);
        EXPECT_EQ(got, std::vector<std::string>{r.call});
    }
}

TEST_F(PopupCommands, PauseSwitchesOneFlagAndRebuildsTheMenuEveryTime) {
    // The rows build on each other. The second repeats "on": the flag stays as it was, yet the
    // count still goes from 1 to 2.
    struct Row {
        bool on;
        bool paused;
        int rebuilds;
    } rows[] = {{true, true, 1}, {true, true, 2}, {false, false, 3}};
    for (const auto& r : rows) {
        auto [ok, reply] = call(*app, "clips_pause", {{"on", r.on}});
        EXPECT_TRUE(ok) << reply;
        EXPECT_EQ(clips_paused(*app), r.paused);
        EXPECT_EQ(rebuilds.load(), r.rebuilds);
    }
    EXPECT_FALSE(call(*app, "clips_pause", Json::object()).first) << "a missing argument is refused";
}

TEST_F(PopupCommands, ABlurHideRightAfterShowingKeepsThePopup) {
    // Wall-clock milliseconds since the epoch, the unit clip_shown_at is compared in.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    struct Row {
        const char* name;
        Json args;
        // The offsets are far wider than the 300 ms grace, so a slow machine cannot change a
        // result. A time 60 s ahead gives a negative age, which counts as just shown, and one 10 s
        // back is well past the grace.
        std::int64_t shown_at;
        bool visible;
    } rows[] = {
        {"blur just after showing", {{"blur", true}}, now + 60'000, true},
        {"blur long after showing", {{"blur", true}}, now - 10'000, false},
        {"no blur, just after showing", Json::object(), now + 60'000, false},
        {"blur null counts as no blur", {{"blur", nullptr}}, now + 60'000, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        flags().clip_visible = true;
        flags().clip_shown_at = r.shown_at;
        auto [ok, reply] = call(*app, "clips_hide", r.args);
        EXPECT_TRUE(ok) << reply;
        EXPECT_EQ(flags().clip_visible.load(), r.visible);
    }
}

TEST_F(PopupCommands, APressBeforeThePageIsReadyShowsThePopupExactlyOnce) {
    std::atomic<int> shows{0};
    ActionTargets& t = app->action_targets();
    // The real entry is copied before it is replaced. The wrapper counts and then forwards to it,
    // so the popup really appears and the visible flag is set by the code under test.
    auto real = t.show_clips_window;
    t.show_clips_window = [&shows, real](Application& a) {
        ++shows;
        real(a);
    };
    run_action(*app, ShortcutAction::Clip);
    run_action(*app, ShortcutAction::Clip); // a second press before the page answers: no second fallback
    // The first press has already built the window, even though showing it waits for the page.
    ASSERT_NE(app->host().find("clips"), nullptr);
    EXPECT_TRUE(call(*app, "clips_ready").first);
    EXPECT_TRUE(call(*app, "clips_ready").first); // the second finds nothing pending
    EXPECT_EQ(shows.load(), 1);
    // 2 s plus 800 ms. A fallback that ignored the page's answer would have raised the count to 2
    // by then.
    pump_for(kShowFallback + 800ms); // past the fallback's moment
    EXPECT_EQ(shows.load(), 1) << "the fallback showed it a second time";
    EXPECT_TRUE(flags().clip_visible);
}

TEST_F(PopupCommands, TheFallbackShowsThePopupWhenThePageNeverAnswers) {
    std::atomic<int> shows{0};
    ActionTargets& t = app->action_targets();
    auto real = t.show_clips_window;
    t.show_clips_window = [&shows, real](Application& a) {
        ++shows;
        real(a);
    };
    // A "clips" window whose page never says it is ready.
    WindowOptions o;
    // The label is what the popup code finds its window by, so this one stands in for the real
    // popup.
    o.label = "clips";
    o.url = "index.html?view=input";
    o.width = 420;
    o.height = 520;
    o.visible = false;
    ASSERT_NE(app->host().create_window(o), nullptr);
    // Set by hand, as no press takes place here. The fallback shows the popup only while this is
    // still pending.
    flags().clip_show_pending = true;
    // The fallback blocks for 2 s and its window work needs the main thread, so it gets a thread
    // of its own while this one pumps.
    std::thread fallback([this] { app->action_targets().clips_show_fallback(*app); });
    EXPECT_TRUE(pump_until([&] { return shows.load() == 1 && flags().clip_visible.load(); }, 10s));
    // Joined before the test returns, because the thread uses the fixture's Application.
    fallback.join();
    EXPECT_FALSE(flags().clip_show_pending);
    EXPECT_TRUE(call(*app, "clips_ready").first);
    EXPECT_EQ(shows.load(), 1) << "a late ready showed it again";
}

TEST_F(PopupCommands, ClipsEnableLosesNoSettingsWriteMadeAtTheSameTime) {
    constexpr int kWrites = 40;
    // The defaults may already contain entries, so the check counts from here.
    const std::size_t start = app->settings()->clone_settings().clip.skip_apps.size();
    std::thread other([this] {
        for (int i = 0; i < kWrites; ++i)
            ASSERT_TRUE(app->settings()->update(
                [i](Settings& s) { s.clip.skip_apps.push_back("app " + std::to_string(i)); }));
    });
    // Each toggle waits for its answer before the next is sent. The main thread sits in join()
    // meanwhile and does not pump, so the command has to answer without the main loop.
    std::thread toggles([this] {
        for (int i = 0; i < kWrites; ++i) {
            // Shared with the responder, so the flag stays valid for as long as either side holds
            // it.
            auto done = std::make_shared<std::atomic<bool>>(false);
            Invoke inv{"clips_enable", "clips", Json{{"on", i % 2 == 0}},
                       Responder([done](bool, std::string) { *done = true; })};
            app->commands().dispatch(std::move(inv));
            while (!*done) std::this_thread::yield();
        }
    });
    other.join();
    toggles.join();
    pump_for(50ms);
    // All 40 additions must survive. A toggle that wrote back a settings copy read earlier would
    // drop the entries appended in between.
    EXPECT_EQ(app->settings()->clone_settings().clip.skip_apps.size(), start + kWrites);
    // The last i is 39, which is odd, so the final request is off.
    EXPECT_FALSE(app->settings()->clone_settings().clip.enabled) << "the last toggle turned it off";
}

TEST_F(PopupCommands, EachModeIsReadBackByAnotherClientWithTheMarker) {
    const std::string png = png_bytes(4, 3);
    // The accented letter takes two bytes in UTF-8, so a wrong conversion in any of the text types
    // would show.
    const auto rich = add_text("héllo", "text", "<i>héllo</i>", "{\\rtf1 h}");
    // The blank in the first path must become %20 in the URI types but stay a blank in plain text.
    const auto files = add_files({"/tmp/a b.txt", "/srv/c.txt"}, "a b.txt\nc.txt");
    // The caption is there to show that an image clip offers no text unless plain is asked for.
    const auto image = add_image(png, "caption");
    struct Row {
        const char* name;
        std::int64_t id;
        bool plain;
        // Pairs of type and expected bytes. The marker is expected with no content at all.
        std::vector<std::pair<std::string, std::string>> reads;
        std::vector<std::string> absent;
    } rows[] = {
        {"text", rich, false,
         {{kClipMarkerType, ""}, {"UTF8_STRING", "héllo"}, {"text/plain;charset=utf-8", "héllo"},
          {"text/plain", "héllo"}, {"text/html", "<i>héllo</i>"}, {"text/rtf", "{\\rtf1 h}"}},
         {}},
        {"text, plain", rich, true, {{kClipMarkerType, ""}, {"UTF8_STRING", "héllo"}}, {"text/html", "text/rtf"}},
        {"files", files, false,
         {{kClipMarkerType, ""}, {"text/uri-list", "file:///tmp/a%20b.txt\r\nfile:///srv/c.txt\r\n"},
          {"x-special/gnome-copied-files", "copy\nfile:///tmp/a%20b.txt\nfile:///srv/c.txt"},
          {"UTF8_STRING", "a b.txt\nc.txt"}},
         {}},
        {"files, plain", files, true, {{"UTF8_STRING", "/tmp/a b.txt\n/srv/c.txt"}}, {"text/uri-list"}},
        {"image", image, false, {{kClipMarkerType, ""}, {"image/png", png}}, {"UTF8_STRING", "text/html"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Writes through the platform directly, so neither the popup nor the sending of keys plays
        // a part.
        ASSERT_TRUE(app->platform().write_clip_to_pasteboard(*get_clip(*app, r.id), r.plain));
        // The type list is checked apart from the bytes because a type that is not offered also
        // reads as an empty string. For the empty marker the list is the only proof that it is
        // there.
        const auto targets = clipboard_targets();
        for (const auto& [target, bytes] : r.reads) {
            EXPECT_NE(std::find(targets.begin(), targets.end(), target), targets.end()) << target;
            EXPECT_EQ(clipboard(target), bytes) << target;
        }
        for (const auto& target : r.absent)
            EXPECT_EQ(std::find(targets.begin(), targets.end(), target), targets.end()) << target;
    }
    // The image converts on request to the other types gdk-pixbuf writes.
    ASSERT_TRUE(app->platform().write_clip_to_pasteboard(*get_clip(*app, image), false));
    const auto targets = clipboard_targets();
    ASSERT_NE(std::find(targets.begin(), targets.end(), "image/bmp"), targets.end());
    // Every BMP file starts with the letters BM, so two bytes suffice to see that a conversion
    // took place.
    EXPECT_EQ(clipboard("image/bmp").substr(0, 2), "BM");
}

TEST_F(PopupCommands, ARefusedWriteKeepsThePreviousOwnerAndNothingIsTouched) {
    const auto image = add_image(png_bytes(2, 2)); // no text: nothing to write as plain text
    // Stored last and therefore listed first. If the refused paste had touched the image clip, the
    // image would have moved ahead of it.
    const auto later = add_text("later");
    // Gives the clipboard known content, so the read further down can tell whether the refused
    // write replaced it.
    ASSERT_TRUE(write_clipboard_text("before"));
    flags().clip_visible = true;
    auto [ok, reply] = call(*app, "clips_paste", {{"id", image}, {"plain", true}});
    EXPECT_FALSE(ok);
    // The raw string needs its own delimiter because the expected text itself contains a closing
    // parenthesis followed by a quote.
    EXPECT_EQ(reply, R"x("Failed(\"pasteboard\")")x");
    EXPECT_EQ(clipboard("UTF8_STRING"), "before");
    EXPECT_TRUE(flags().clip_visible) << "a failed write does not hide the popup";
    EXPECT_EQ(store->list("", "")[0]["id"], later) << "nor touch the clip";
}

TEST_F(PopupCommands, PasteWithPasteBackOffCopiesTouchesAndHides) {
    ASSERT_TRUE(app->settings()->update([](Settings& s) { s.clip.paste_back = false; }));
    // The clip to paste is the older one. It can only end up first in the list if the paste renews
    // its time.
    const auto first = add_text("first clip");
    add_text("second clip");
    flags().clip_visible = true;
    auto [ok, reply] = call(*app, "clips_paste", {{"id", first}, {"plain", false}});
    EXPECT_TRUE(ok) << reply;
    // With paste back off no keys are sent, and the answer says so: "copied" instead of "pasted".
    EXPECT_EQ(reply, "\"copied\"");
    EXPECT_FALSE(flags().clip_visible);
    EXPECT_EQ(clipboard("UTF8_STRING"), "first clip");
    EXPECT_EQ(store->list("", "")[0]["id"], first) << "the pasted clip is listed first";

    // Copying the same clip answers null, since there is no choice between copied and pasted to
    // report.
    auto [copied, copy_reply] = call(*app, "clips_copy", {{"id", first}});
    EXPECT_TRUE(copied) << copy_reply;
    EXPECT_EQ(copy_reply, "null");
}

TEST_F(PopupCommands, TheShellWriterPutsHtmlWithItsPlainAlternative) {
    ASSERT_TRUE(write_clipboard_html("<p>ein <b>Bild</b></p>", "ein Bild"));
    // Read by another client, so this covers what other programs get to see and not only what the
    // writer returned.
    const auto targets = clipboard_targets();
    for (const char* t : {"text/html", "UTF8_STRING", "text/plain"})
        EXPECT_NE(std::find(targets.begin(), targets.end(), t), targets.end()) << t;
    EXPECT_EQ(std::find(targets.begin(), targets.end(), kClipMarkerType), targets.end())
        << "only paste back marks its writes";
    EXPECT_EQ(clipboard("text/html"), "<p>ein <b>Bild</b></p>");
    EXPECT_EQ(clipboard("UTF8_STRING"), "ein Bild");
}
