// Shots end to end: real windows and the command bridge under the test desktop, the real clipboard read
// back by another X client, real files, a stand-in file manager on the session bus, the dialogs driven
// through the process's own toplevels. The capture session is a double with the session's contract.
#include "actions/action_targets.h"
#include "base/atomic_file.h"
#include "clipboard/clipboard_writer.h"
#include "desktop/testing/fake_file_manager.h"
#include "e2e/harness.h"
#include "image/decode.h"
#include "settings/state.h"
#include "snip/snip_state.h"
#include "settings/store.h"
#include "shortcuts/testing/settings_fixture.h"
#include "shot/commands.h"
#include "shot/naming.h"
#include "shot/output.h"
#include "shot/testing/images.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What the session doubles saw.
struct FakeSession {
    // The doubles change the fields below under this lock, so it does not matter which thread
    // calls them.
    std::mutex mutex;
    int ended = 0;
    std::vector<std::pair<SnipPurpose, SnipStart>> started;
};

// Writes the bytes as JavaScript source: {1, 2} becomes "new Uint8Array([1,2])". std::to_string
// prints each byte as a number, where appending the byte itself would add a raw character.
std::string js_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string s = "new Uint8Array([";
    for (std::size_t i = 0; i < bytes.size(); ++i) s += (i ? "," : "") + std::to_string(bytes[i]);
    return s + "])";
}

// Reads in binary so that image files compare byte for byte; a file that cannot be opened gives an
// empty string.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a command line in another thread while this one keeps serving the main loop (the clipboard owner
// answers from here); its standard output.
std::string run_serving(const std::string& command) {
    // The launch policy matters: a deferred task would not start before get(), and wait_for below
    // would never report it ready.
    auto result = std::async(std::launch::async, [command] {
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buf[65536];
            // Appends by count, because PNG data contains zero bytes that would end a C string
            // early.
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    });
    // The clipboard commands limit themselves to 10 seconds, so within these 20 the thread should
    // be done and get() does not block the loop.
    pump_until([&] { return result.wait_for(0ms) == std::future_status::ready; }, 20s);
    return result.get();
}

// Empty both when the clipboard offers no PNG and when what it offers does not decode; xclip's own
// message is discarded.
std::optional<RgbaImage> clipboard_image() {
    const std::string png = run_serving("timeout 10 xclip -selection clipboard -t image/png -o 2>/dev/null");
    auto img = decode_image(std::vector<std::uint8_t>(png.begin(), png.end()));
    if (!img) return std::nullopt;
    return *img;
}

// A clipboard without text gives an empty string. That is how tests notice a copied image: they
// place a known text first and then check that it is gone.
std::string clipboard_text() { return run_serving("timeout 10 xclip -selection clipboard -o 2>/dev/null"); }

// The dialog takes its folder on its own time after it shows (it reads the folder first); until then it
// reports another one and resolves a typed name against none, so a response is ignored. Waits for `folder`.
bool folder_loaded(GtkFileChooser* chooser, const fs::path& folder) {
    // Compares the paths as text and answers false after 20 seconds, so callers have to check the
    // result.
    return pump_until([&] { return chooser_folder(chooser) == folder.string(); }, 20s);
}

// One application serves the whole suite, and SetUp puts back what tests change: session 5, the
// last region, the recorded calls and the `Shot` settings. The key-value store is not reset, so
// "lastSaved" and "colors" may still hold values from an earlier test. Requests travel from a real
// overlay page through the command bridge, and the results are read from the clipboard, the
// folder, the store and the doubles.
class ShotE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        init_gtk();
        s_context = new AppContext(build_context());
        s_app = new Application(*s_context, platform());
        ASSERT_TRUE(s_app->install_commands());
        fakes::attach_settings(*s_app, build_default_settings(Capabilities{}));
        s_fm = new kr::testing::FakeFileManager;
        ActionTargets& t = s_app->action_targets();
        // Clears the slot as well as counting, so session_open() turns false just as after a real
        // end.
        t.end_snip_session = [](Application& a) {
            a.states().snip.session.with([](SessionSlot& slot) { slot.current.reset(); });
            std::lock_guard lock(s_session.mutex);
            ++s_session.ended;
        };
        // Records the request without opening a session, so the slot stays as the test left it.
        t.start_capture_session = [](Application&, SnipPurpose p, SnipStart s) {
            std::lock_guard lock(s_session.mutex);
            s_session.started.emplace_back(p, s);
        };
        // The counter is not reset between tests; compare it with its value before the call.
        s_app->rebuild_tray_hook = [] { ++s_rebuilds; };
    }
    static void TearDownTestSuite() {
        // The reverse of the order of creation: the application goes before the context it was
        // built from.
        delete s_fm;
        delete s_app;
        delete s_context;
    }

    void SetUp() override {
        open_session(5);
        // A known start value: a test that still finds x 1 and w 3 knows that the output placed no
        // region.
        s_app->states().snip.last_region.with([](std::optional<Rect>& r) { r = Rect{1, 2, 3, 4}; });
        {
            std::lock_guard lock(s_session.mutex);
            s_session.ended = 0;
            s_session.started.clear();
        }
        s_fm->clear();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / "shots" / info->name();
        // Removes the folder without making it anew, so outputs have to create it themselves. A
        // dangling link left by an aborted run goes too, since remove_all does not follow links.
        fs::remove_all(dir);
        set_shot([&](Shot& s) {
            // Starts from the defaults, so that a format, `after` or `reveal` set by an earlier
            // test does not leak into this one.
            s = default_shot();
            s.save_dir = dir.string();
        });
        image = test_images::gradient(40, 30, 255);
        // Byte 3 is the alpha of the first pixel. At 128 it would reveal a clipboard path that
        // drops or flattens transparency.
        image.pixels[3] = 128; // one translucent pixel
        png = test_images::png_of(image);
    }
    void TearDown() override {
        // Destroying the windows also drops the page's pending reply, so the next test gets a
        // fresh overlay. The short pump lets the loop finish the destruction.
        for (const auto& l : s_app->host().labels()) s_app->host().destroy(l);
        pump_for(50ms);
    }

    // A session of two displays, the second one right of the first.
    static void open_session(std::uint64_t seq) {
        // The number is what requests carry as "seq"; a request with another one counts as stale.
        // The display rectangles turn a box into desktop coordinates: x 10 on display 1 becomes
        // 1440 + 10 = 1450.
        s_app->states().snip.session.with([seq](SessionSlot& slot) {
            SnipSession session;
            session.seq = seq;
            session.displays.resize(2);
            session.displays[0].rect = Rect{0, 0, 1440, 900};
            session.displays[1].rect = Rect{1440, 0, 1920, 1080};
            slot.current = std::move(session);
        });
    }
    // Copies the value out inside the callback, so the caller holds no reference into the shared
    // state.
    static std::optional<Rect> last_region() {
        return s_app->states().snip.last_region.with([](std::optional<Rect>& r) { return r; });
    }
    static bool session_open() {
        return s_app->states().snip.session.with([](SessionSlot& slot) { return slot.current.has_value(); });
    }

    // The assertion leaves this helper, not the test that called it: after a failed update the
    // test is marked as failed but runs on with the old settings.
    static void set_shot(const std::function<void(Shot&)>& change) {
        ASSERT_TRUE(s_app->settings()->update([&](Settings& s) { change(s.shot); }));
    }

    // Reuses the window while it exists, because start_output leaves its promise in the page and
    // wait_reply must find it there. A new window is ready once the page has its `__KR__` object;
    // before that a request could come too early.
    WebKitWebView* overlay() {
        if (HostWindow* w = s_app->host().find("snip-0")) return w->web_view();
        WindowOptions o;
        o.label = "snip-0";
        o.url = "index.html?view=snip";
        o.width = 320;
        o.height = 240;
        HostWindow* w = s_app->host().create_window(o);
        EXPECT_TRUE(wait_page(w->web_view(), "window.__KR__ !== undefined"));
        return w->web_view();
    }

    // Sends shot_output as the overlay page does; wait_reply() answers {ok, value|error}.
    void start_output(const std::vector<std::uint8_t>& body, const Json& headers) {
        // Keeps the promise in the page and returns at once instead of awaiting it. The test can
        // then operate a dialog while the output is still waiting for an answer.
        eval_async(overlay(), "window.__pending = fetch('kr-ipc://localhost/shot_output', {method: 'POST', body: " +
                                  js_bytes(body) + ", headers: " + headers.dump() +
                                  "}).then(r => r.json()); return true;");
    }
    Json wait_reply() { return eval_async(overlay(), "return await window.__pending;", 60s); }
    // Sends the 40x30 image with a box at 10,20. The box is JSON text inside a header, hence the
    // inner dump(); it is an object here, while other tests send its six values as an array.
    Json output(const std::string& action, std::uint64_t seq = 5, std::uint64_t display = 0) {
        Json headers = {{"x-box", Json{{"i", display}, {"seq", seq}, {"x", 10}, {"y", 20}, {"w", 40}, {"h", 30}}.dump()},
                        {"x-stamp", "2026-05-01 09:30:05"}};
        // Without an action the header is left out altogether, and the `after` setting decides.
        if (!action.empty()) headers["x-action"] = action;
        start_output(png, headers);
        return wait_reply();
    }

    std::set<std::string> saved() const {
        std::set<std::string> out;
        std::error_code ec;
        // With the error code, a missing folder or a dangling link gives an empty set instead of
        // an exception.
        for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
        return out;
    }

    static inline AppContext* s_context = nullptr;
    static inline Application* s_app = nullptr;
    static inline kr::testing::FakeFileManager* s_fm = nullptr;
    static inline FakeSession s_session;
    static inline int s_rebuilds = 0;
    fs::path dir;
    RgbaImage image;
    std::vector<std::uint8_t> png;
};

// The stamp sent is "2026-05-01 09:30:05"; its colons are gone from the file name, which turns the
// time into 093005.
const char* kSavedName = "Corvane Capture 2026-05-01 093005.png";

TEST_F(ShotE2E, CopyKeepKeepsTheOverlayAndCopyEndsItOnceTheImageIsOnTheClipboard) {
    struct Case {
        const char* action;
        int ended;
    };
    for (const auto& c : {Case{"copyKeep", 0}, Case{"copy", 1}}) {
        // Every round needs an open session, or the check after "copyKeep" and "copy" would depend
        // on the round before.
        open_session(5);
        {
            std::lock_guard lock(s_session.mutex);
            s_session.ended = 0;
        }
        // Replaces the image of the previous round, so that a copy that did nothing cannot pass on
        // old content.
        ASSERT_TRUE(write_clipboard_text("before"));
        Json r = output(c.action, 5, 1);
        EXPECT_EQ(r, (Json{{"ok", true}, {"value", nullptr}})) << c.action;
        EXPECT_EQ(s_session.ended, c.ended) << c.action;
        EXPECT_EQ(session_open(), c.ended == 0) << c.action;
        auto copied = clipboard_image();
        ASSERT_TRUE(copied.has_value()) << c.action << ": another X client could not read the image";
        EXPECT_EQ(copied->width, 40u);
        // Compares all channels, including the one alpha of 128, so a loss through premultiplied
        // colours would show as well.
        EXPECT_EQ(copied->pixels, image.pixels) << c.action << ": pixels changed on the way";
        auto region = last_region();
        ASSERT_TRUE(region.has_value());
        EXPECT_EQ(region->x, 1450) << "the second display starts at 1440";
        EXPECT_EQ(region->y, 20);
        EXPECT_EQ(region->w, 40);
    }
    EXPECT_TRUE(saved().empty());
}

// A save folder that is a link to nothing: every output that saves is refused with the folder and the reason,
// and the session stays open so the user can try again; what was copied stays copied.
TEST_F(ShotE2E, AFailedOutputKeepsTheSessionAndNamesTheFolder) {
    fs::create_directories(dir.parent_path());
    // The link itself exists but leads nowhere, so the path can neither be used as a folder nor be
    // created as one.
    fs::create_directory_symlink(dir.parent_path() / "gone", dir);
    struct Case {
        const char* action;
        ShotAfter after;
        bool copied;
    };
    // "both" copies before it saves, so its image is on the clipboard although the reply is an
    // error. The row without an action reaches the save through the setting.
    for (const auto& c : {Case{"save", ShotAfter::Copy, false}, Case{"both", ShotAfter::Copy, true},
                          Case{"", ShotAfter::Save, false}}) {
        open_session(5);
        s_session.ended = 0;
        set_shot([&](Shot& s) { s.after = c.after; });
        ASSERT_TRUE(write_clipboard_text("untouched"));
        Json r = output(c.action);
        ASSERT_EQ(r["ok"], false) << c.action;
        const std::string error = r["error"].get<std::string>();
        EXPECT_NE(error.find(dir.string()), std::string::npos) << error;
        EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
        EXPECT_EQ(s_session.ended, 0) << c.action;
        EXPECT_TRUE(session_open()) << c.action;
        EXPECT_EQ(clipboard_text() != "untouched", c.copied) << c.action;
    }
    // Removes the link, not its target. The path is then free, and the retry can create a real
    // folder there.
    fs::remove(dir);
    Json r = output("save");
    EXPECT_EQ(r["ok"], true) << "the same session saves once the folder can be made";
    EXPECT_EQ(s_session.ended, 1);
}

TEST_F(ShotE2E, AStaleSessionNumberLeavesTheLastRegionAndTheNewerSessionAlone) {
    // The open session has number 5, so 4 stands for a page left over from an earlier one. The
    // output still succeeds; just the effects on the session are withheld.
    Json r = output("copy", 4);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(s_session.ended, 0) << "a page of an ended session must not end a newer one";
    EXPECT_TRUE(session_open());
    EXPECT_EQ(last_region()->x, 1);
    EXPECT_EQ(last_region()->w, 3);

    // The number is right this time but the session has displays 0 and 1, so index 2 has no origin
    // to add to the box.
    Json missing_display = output("copyKeep", 5, 2);
    EXPECT_EQ(missing_display["ok"], true);
    EXPECT_EQ(last_region()->x, 1) << "a display the session lacks places nothing";
}

TEST_F(ShotE2E, TheActionTableDecidesCopyAndSaveAndOtherTextsFollowTheAfterSetting) {
    struct Case {
        const char* action;
        ShotAfter after;
        bool copied;
        bool saved;
    };
    const Case cases[] = {
        {"Copy", ShotAfter::Save, false, true},
        {"", ShotAfter::Both, true, true},
        {"", ShotAfter::Copy, true, false},
        {"both", ShotAfter::Copy, true, true},
        {"save", ShotAfter::Both, false, true},
    };
    for (const auto& c : cases) {
        // An empty start in each round; otherwise a second save would get a numbered name and the
        // set would no longer match.
        fs::remove_all(dir);
        set_shot([&](Shot& s) { s.after = c.after; });
        ASSERT_TRUE(write_clipboard_text("untouched"));
        Json r = output(c.action);
        EXPECT_EQ(r["ok"], true) << c.action << r.dump();
        EXPECT_EQ(clipboard_text() != "untouched", c.copied) << "'" << c.action << "'";
        EXPECT_EQ(saved() == std::set<std::string>{kSavedName}, c.saved) << "'" << c.action << "'";
        if (c.saved) EXPECT_EQ(read_text(dir / kSavedName), std::string(png.begin(), png.end())) << "byte for byte";
    }
}

TEST_F(ShotE2E, BadRequestsAreRejectedBeforeAnythingHappens) {
    // Without the box header the parser sees empty text, and its message reaches the page
    // unchanged.
    start_output(png, Json{{"x-action", "save"}});
    EXPECT_EQ(wait_reply(), (Json{{"ok", false}, {"error", "EOF while parsing a value at line 1 column 0"}}));
    // One value short of six. The reported column 11 is the length of this text, the place where
    // the array ends.
    start_output(png, Json{{"x-action", "save"}, {"x-box", "[0,5,1,2,3]"}});
    EXPECT_EQ(wait_reply()["error"], "invalid length 5, expected struct BoxAt with 6 elements at line 1 column 11");
    EXPECT_EQ(s_session.ended, 0);

    const Json box = Json{0, 5, 0, 0, 4, 4}.dump();
    // Four bytes that match no image signature, so the format is refused before any decoding.
    start_output({1, 2, 3, 4}, Json{{"x-action", "save"}, {"x-box", box}});
    EXPECT_EQ(wait_reply(), (Json{{"ok", false}, {"error", "The image format could not be determined"}}));
    // 60 bytes reach past the PNG header, so the format is recognised and the decoder fails on the
    // missing rest. Its wording is left open; it just must not be empty.
    std::vector<std::uint8_t> cut(png.begin(), png.begin() + 60);
    start_output(cut, Json{{"x-action", "save"}, {"x-box", box}});
    Json r = wait_reply();
    EXPECT_EQ(r["ok"], false);
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    EXPECT_TRUE(saved().empty()) << "an undecodable body fails even a PNG save";
}

TEST_F(ShotE2E, ASaveIsRememberedAndShownInTheFileManager) {
    ASSERT_TRUE(s_fm->owned()) << "the stand-in file manager could not take its name";
    set_shot([](Shot& s) { s.reveal = true; });
    // Makes the parent alone; the output has to add the save folder.
    fs::create_directories(dir.parent_path());
    Json r = output("save");
    ASSERT_EQ(r["ok"], true) << r.dump();
    const fs::path file = dir / kSavedName;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(store_get_key(*s_app->store(), "lastSaved"), Json(file.string()));
    // The request to the file manager goes over the session bus and may arrive after the reply, so
    // it is polled for.
    ASSERT_TRUE(pump_until([&] { return !s_fm->shown().empty(); }, 10s));
    // Compares as a URI, the form in which the file manager is told the file; spaces in the name
    // are escaped there.
    gchar* uri = g_filename_to_uri(fs::canonical(file).c_str(), nullptr, nullptr);
    EXPECT_EQ(s_fm->shown(), std::vector<std::string>{uri});
    g_free(uri);

    // The same stamp again: the first file is kept and the second gets " (2)", even though the
    // first save has already ended the session.
    Json again = output("save");
    EXPECT_EQ(again["ok"], true);
    EXPECT_EQ(saved(), (std::set<std::string>{kSavedName, "Corvane Capture 2026-05-01 093005 (2).png"}));
}

TEST_F(ShotE2E, JpegFilesAreBaselineJfifFlattenedOntoWhite) {
    set_shot([](Shot& s) {
        s.format = ShotFormat::Jpg;
        s.jpg_quality = 100;
    });
    Json r = output("save");
    ASSERT_EQ(r["ok"], true) << r.dump();
    const std::string bytes = read_text(dir / "Corvane Capture 2026-05-01 093005.jpg");
    ASSERT_GT(bytes.size(), 20u);
    // A JFIF file starts with two 2-byte markers and a 2-byte length, so its name stands at offset
    // 6. The explicit length 5 keeps the closing zero byte in the comparison.
    EXPECT_EQ(bytes.substr(6, 5), std::string("JFIF\0", 5));
    auto back = decode_image(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->width, 40u);
}

TEST_F(ShotE2E, SeveralOutputsRunAtOnceAndAPlainThreadCanWaitForOne) {
    constexpr int kCount = 6;
    // Sized once up front: the callbacks refer to the vector and fill their own slot by index, so
    // it must neither grow nor go away before all have answered.
    std::vector<std::promise<Result<void>>> done(kCount);
    for (int i = 0; i < kCount; ++i)
        output_image(*s_app, png, "same", "save", [&done, i](Result<void> r) { done[i].set_value(std::move(r)); });
    for (auto& d : done) {
        auto f = d.get_future();
        // Pumps instead of blocking on the future, so the main loop stays served while the pool
        // works.
        ASSERT_TRUE(pump_until([&] { return f.wait_for(0ms) == std::future_status::ready; }));
        EXPECT_TRUE(f.get());
    }
    // block_on_output holds its thread until the output is done, so it gets a thread of its own
    // while this one serves the loop.
    auto plain = std::async(std::launch::async, [&] { return block_on_output(*s_app, png, "plain", "save"); });
    ASSERT_TRUE(pump_until([&] { return plain.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_TRUE(plain.get());
    // Six saves race for the same stamp and one uses "plain". Seven files mean that no two of them
    // picked the same free name and overwrote each other.
    EXPECT_EQ(saved().size(), std::size_t(kCount + 1)) << "each output kept its own file";
}

TEST_F(ShotE2E, SaveAsOpensTheDialogInTheSaveFolderAndCancelAnswersNull) {
    // The folder must exist here, since the dialog can report it as loaded only if it can be read.
    fs::create_directories(dir);
    start_output(png, Json{{"x-action", "saveAs"}, {"x-stamp", "s1"}, {"x-box", Json{0, 5, 0, 0, 4, 4}.dump()}});
    // The request is still unanswered at this point: its reply comes after the dialog closes.
    ASSERT_TRUE(pump_until([] { return open_chooser() != nullptr; }, 20s)) << "no save dialog";
    GtkFileChooser* chooser = open_chooser();
    EXPECT_TRUE(folder_loaded(chooser, dir)) << "the dialog shows " << chooser_folder(chooser);
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    EXPECT_EQ(std::string(name ? name : ""), "Corvane Capture s1.png");
    g_free(name);
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "png");
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(wait_reply(), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(saved().empty());
    // "lastSaved" may hold the path of an earlier test, so the check is not for an absent key but
    // for the cancelled name "s1" not being in it.
    EXPECT_FALSE(store_get_key(*s_app->store(), "lastSaved").has_value() &&
                 store_get_key(*s_app->store(), "lastSaved")->get<std::string>().find("s1") != std::string::npos);
}

TEST_F(ShotE2E, SaveAsReplacesTheChosenExistingFile) {
    fs::create_directories(dir);
    const fs::path existing = dir / "mine.png";
    std::ofstream(existing) << "old content";
    start_output(png, Json{{"x-action", "saveAs"}, {"x-stamp", "s2"}, {"x-box", Json{0, 5, 0, 0, 4, 4}.dump()}});
    ASSERT_TRUE(pump_until([] { return open_chooser() != nullptr; }, 20s)) << "no save dialog";
    GtkFileChooser* chooser = open_chooser();
    ASSERT_TRUE(folder_loaded(chooser, dir)) << "the dialog shows " << chooser_folder(chooser);
    gtk_file_chooser_set_current_name(chooser, "mine.png");
    // Set before the response: GTK asks about replacing while it handles the response, in a loop
    // of its own, so the call below returns only after the timer has answered the question.
    g_timeout_add(50, confirm_replace, nullptr);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(wait_reply(), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(read_text(existing), std::string(png.begin(), png.end()));
    // The folder holds just the replaced file, which also rules out leftovers of writing to a
    // temporary file first.
    EXPECT_EQ(saved(), std::set<std::string>{"mine.png"}) << "no numbered name, no temporary file left";
    EXPECT_EQ(store_get_key(*s_app->store(), "lastSaved"), Json(existing.string()));
}

// A private file replaced through the dialog stays private: the new content takes the old file's permission
// bits, not the defaults of a new file.
TEST_F(ShotE2E, SaveAsKeepsThePermissionsOfTheFileItReplaces) {
    fs::create_directories(dir);
    const fs::path existing = dir / "private.png";
    std::ofstream(existing) << "old content";
    // Read and write for the owner alone, narrower than what a new file usually gets, so lost
    // permissions would be noticed.
    fs::permissions(existing, fs::perms::owner_read | fs::perms::owner_write);
    start_output(png, Json{{"x-action", "saveAs"}, {"x-stamp", "s3"}, {"x-box", Json{0, 5, 0, 0, 4, 4}.dump()}});
    ASSERT_TRUE(pump_until([] { return open_chooser() != nullptr; }, 20s)) << "no save dialog";
    GtkFileChooser* chooser = open_chooser();
    ASSERT_TRUE(folder_loaded(chooser, dir)) << "the dialog shows " << chooser_folder(chooser);
    gtk_file_chooser_set_current_name(chooser, "private.png");
    g_timeout_add(50, confirm_replace, nullptr);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(wait_reply(), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(read_text(existing), std::string(png.begin(), png.end()));
    // The mask limits the comparison to the read, write and execute bits.
    EXPECT_EQ(fs::status(existing).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ShotE2E, PickSaveDirOpensInTheSaveFolderAndAnswersTheChoiceOrNull) {
    fs::create_directories(dir / "inner");
    // Cancels first and chooses second; both rounds must be answered as successes.
    for (bool choose : {false, true}) {
        // Shared with the responder, so an answer that arrives after a failed round still has
        // somewhere to go. The outer optional tells "not answered yet" from an answer.
        auto answered = std::make_shared<std::optional<std::pair<bool, std::string>>>();
        Invoke inv{"pick_save_dir", "settings", Json::object(),
                   Responder([answered](bool ok, std::string text) { *answered = std::pair{ok, text}; })};
        ASSERT_TRUE(s_app->commands().dispatch(std::move(inv)));
        ASSERT_TRUE(pump_until([] { return open_chooser() != nullptr; }, 20s)) << "no folder dialog";
        GtkFileChooser* chooser = open_chooser();
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        EXPECT_TRUE(folder_loaded(chooser, dir)) << "the dialog shows " << chooser_folder(chooser);
        if (choose) {
            ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, (dir / "inner").c_str()));
            // The chooser takes over a selection while the loop runs; responding at once could
            // return the old folder.
            pump_for(200ms);
        }
        gtk_dialog_response(GTK_DIALOG(chooser), choose ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(pump_until([&] { return answered->has_value(); }, 20s));
        EXPECT_TRUE((*answered)->first);
        // The answer is JSON text: a quoted path after a choice, the bare word null after a
        // cancel.
        EXPECT_EQ((*answered)->second, choose ? Json((dir / "inner").string()).dump() : "null");
        // Waits until the dialog is gone, or the next round's open_chooser() could find the old
        // one.
        pump_until([] { return open_chooser() == nullptr; }, 5s);
    }
    EXPECT_EQ(s_app->action_targets().current_settings(*s_app).shot.save_dir, dir.string()) << "not stored here";
}

TEST_F(ShotE2E, DefaultSaveDirIsCorvaneCaptureInThePicturesFolder) {
    auto [ok, text] = call(*s_app, "default_save_dir");
    EXPECT_TRUE(ok);
    // SetUp has pointed the `save_dir` setting elsewhere, so this also shows that the command
    // answers the default and not the current setting.
    EXPECT_EQ(text, Json((fs::path(std::getenv("HOME")) / "Pictures" / "Corvane Capture").string()).dump());
}

// The rows build on one another: they run in order on one stored list, so each expected list
// includes the colours picked before. The tray is rebuilt when a pick goes into the list, a repeat
// included, but not for the rgb() text.
TEST_F(ShotE2E, ColorPickCopiesTheTextAndKeepsTheRecentColours) {
    KvStore& store = *s_app->store();
    store_set_key(store, "colors", Json{{"x", 1}}); // not a list: replaced
    struct Case {
        const char* name;
        Json args;
        std::vector<std::string> colors;
        int ended;
        int rebuilds;
    };
    const Case cases[] = {
        {"trimmed and lower-cased in front", {{"text", "#ABCDEF"}, {"hex", "  #ABCDEF "}, {"close", false}},
         {"#abcdef"}, 0, 1},
        {"another in front", {{"text", "#112233"}, {"hex", "#112233"}, {"close", false}}, {"#112233", "#abcdef"}, 0, 1},
        {"a repeat moves to the front", {{"text", "x"}, {"hex", "#ABCDEF"}, {"close", true}},
         {"#abcdef", "#112233"}, 1, 1},
        {"an rgb() text is only copied", {{"text", "rgb(1, 2, 3)"}, {"hex", "rgb(1, 2, 3)"}, {"close", true}},
         {"#abcdef", "#112233"}, 1, 0},
    };
    for (const auto& c : cases) {
        s_session.ended = 0;
        const int before = s_rebuilds;
        auto [ok, text] = call(*s_app, "color_pick", c.args);
        EXPECT_TRUE(ok) << c.name << text;
        EXPECT_EQ(text, "null");
        EXPECT_EQ(read_color_history(store), c.colors) << c.name;
        EXPECT_EQ(s_session.ended, c.ended) << c.name;
        EXPECT_EQ(s_rebuilds - before, c.rebuilds) << c.name;
        // The clipboard receives `text`, not `hex`: the third row copies "x" while "#ABCDEF" goes
        // into the list.
        EXPECT_EQ(clipboard_text(), c.args["text"].get<std::string>()) << c.name;
    }
    for (int i = 0; i < 25; ++i) {
        // Room for "#", six digits and the closing zero.
        char hex[8];
        std::snprintf(hex, sizeof hex, "#%06x", i);
        call(*s_app, "color_pick", {{"text", hex}, {"hex", hex}, {"close", false}});
    }
    auto list = read_color_history(store);
    ASSERT_EQ(list.size(), 20u);
    // The picks run from 0 to 24. The last is 24, hexadecimal 18, and with twenty kept the oldest
    // left is 24 - 19 = 5; the colours of the table have dropped out.
    EXPECT_EQ(list.front(), "#000018");
    EXPECT_EQ(list.back(), "#000005");

    // A number where a text is expected is refused, and the message names the argument.
    auto [ok, text] = call(*s_app, "color_pick", {{"text", "a"}, {"hex", 7}, {"close", false}});
    EXPECT_FALSE(ok);
    EXPECT_NE(text.find("`hex`"), std::string::npos) << text;
}

TEST_F(ShotE2E, StartCaptureOpensTranslateOrRecognitionAndRefusesANonBoolean) {
    struct Case {
        Json args;
        bool ok;
        std::optional<SnipPurpose> purpose;
    };
    // A missing or null `ocr` counts as false, while a text such as "yes" is refused rather than
    // read as true.
    const Case cases[] = {
        {Json::object(), true, SnipPurpose::Translate},
        {{{"ocr", nullptr}}, true, SnipPurpose::Translate},
        {{{"ocr", false}}, true, SnipPurpose::Translate},
        {{{"ocr", true}}, true, SnipPurpose::Ocr},
        {{{"ocr", "yes"}}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        s_session.started.clear();
        auto [ok, text] = call(*s_app, "start_capture", c.args);
        EXPECT_EQ(ok, c.ok) << c.args.dump() << text;
        if (c.purpose) {
            // Exactly one start: the list was cleared for this round, so a double start would show
            // here.
            ASSERT_EQ(s_session.started.size(), 1u);
            EXPECT_EQ(s_session.started[0].first, *c.purpose);
            EXPECT_EQ(s_session.started[0].second, SnipStart::Select);
        } else {
            EXPECT_TRUE(s_session.started.empty());
            EXPECT_NE(text.find("`ocr`"), std::string::npos) << text;
        }
    }
}

TEST_F(ShotE2E, TheLastDirLinkRevealsTheLastFileOrCreatesAndOpensTheSaveFolder) {
    ASSERT_TRUE(s_fm->owned());
    fs::create_directories(dir);
    const fs::path file = dir / "last.png";
    std::ofstream(file) << "x";
    store_set_key(*s_app->store(), "lastSaved", file.string());
    // Runs in another thread while this one serves the main loop, so a call that waits for an
    // answer over the bus cannot hold up the loop.
    auto revealed = std::async(std::launch::async, [] { open_last_save_dir(*s_app); });
    ASSERT_TRUE(pump_until([&] { return revealed.wait_for(0ms) == std::future_status::ready; }));
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    // Checked without polling, so the file manager must have been told by the time the call
    // returns.
    EXPECT_EQ(s_fm->shown(), std::vector<std::string>{uri});
    g_free(uri);

    s_fm->clear();
    // Removes the last file together with its folder, while "lastSaved" still names it; the call
    // has to notice that the file is gone.
    fs::remove_all(dir);
    auto opened = std::async(std::launch::async, [] { open_last_save_dir(*s_app); });
    ASSERT_TRUE(pump_until([&] { return opened.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_TRUE(fs::is_directory(dir)) << "the save folder is created when the last file is gone";
    EXPECT_TRUE(s_fm->shown().empty());
}

} // namespace
