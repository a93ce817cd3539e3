// Pins from the clipboard on the test desktop: a fixture client owns CLIPBOARD with a chosen table of
// targets, the pin action reads it through the real X11 reader (and the real unrtf), and the library holds
// what it made. Also the clips popup's "pin to screen" through the real pin makers.
#include "pin/clipboard_pin.h"
#include "pin/pin_index.h"
#include "pin/pins.h"

#include "actions/action_targets.h"
#include "clips/clip_test_support.h"
#include "clips/clips.h"
#include "e2e/app_fixture.h"
#include "e2e/harness.h"
#include "image/encode.h"
#include "settings/state.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <atomic>
#include <thread>

// posix_spawn takes the child's environment as an argument. Passing this one gives the fixture the
// same variables as the test process, among them the one that names the X display.
extern char** environ;

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One fixture process owning the clipboard until it is killed.
class Owner {
  public:
    // Starts the fixture with its standard output on a pipe, then waits for its first bytes. A
    // test may therefore run its action as soon as the constructor returns, without sleeping or
    // polling.
    explicit Owner(const std::vector<std::string>& args) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end. The read end is closed there, as only
        // the parent reads.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string exe = std::string(KR_BINARY_DIR) + "/src/clips/clip_owner_fixture";
        // argv holds bare pointers into exe and args, so both must stay alive and unchanged until
        // posix_spawn returns. The program's own path goes first, as argv[0].
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // posix_spawn finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent has closed its own write end by now. If the fixture exits without a word, the
        // read gives 0 and the expectation fails, where an open write end would leave the read
        // blocked.
        char buf[16] = {};
        EXPECT_GT(::read(out[0], buf, sizeof buf - 1), 0) << "the owner did not start";
        ::close(out[0]);
    }
    // SIGKILL works even on a fixture told to hang on a target. Waiting for it afterwards leaves
    // no zombie and makes sure that this owner is gone before the next one starts.
    ~Owner() {
        ::kill(m_pid, SIGKILL);
        int status;
        ::waitpid(m_pid, &status, 0);
    }

  private:
    pid_t m_pid = 0;
};

// Reserves the whole length first, since the largest input here is 20u << 20 units of two bytes,
// or 41,943,040 bytes.
std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

// Builds a plain picture of the given size. Every byte starts as 120 and each fourth one, from
// index 3, becomes 255: an opaque grey whose red, green and blue are equal, so the channel order
// makes no difference.
std::string png_of(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4, 120);
    for (std::size_t i = 3; i < bgra.size(); i += 4)
        bgra[i] = 255;
    auto png = encode_png_rgba(bgra, w, h);
    return {png->begin(), png->end()};
}

// Puts a zero byte after each character, low byte first, so "<" becomes 3C 00. That is right only
// for ASCII input. The mark's length is passed explicitly along with its two bytes.
std::string utf16le_with_bom(const std::string& ascii) {
    std::string out("\xFF\xFE", 2);
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Bold is confined to the inner group, so a correct conversion holds <b>bold</b> with "words"
// outside it. The two RTF cases look for exactly that part.
const std::string kRtf = "{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}\\f0 Plain {\\b bold} words\\par}";

// What one clipboard must turn into. Most fields left at their defaults are not checked for a text
// card, but html is: false means that the card must have no HTML at all.
struct Made {
    std::string kind;
    std::optional<std::string> text; // exactly; none: not checked
    std::size_t text_points = 0;     // when no text is given: its length in code points
    bool html = false;
    std::string html_has;        // a part the HTML holds
    std::size_t html_points = 0; // its length in code points (0: not checked)
    std::uint32_t w = 0, h = 0;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). E4 BD A0 counts as one,
// because only E4 passes the test.
std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Runs the pin action against an Owner with only the pin feature registered. The look-up panel is
// replaced by a recorder, so a test can tell "made a pin" from "asked for the panel" by looking at
// items() and lookups().
class PinFromClipboard : public AppFixture {
  protected:
    // The fresh directories come before the base SetUp, so the application starts with an empty
    // library. The action target is replaced after registration, so that registering cannot put
    // another function over the recorder.
    void SetUp() override {
        fresh_xdg_dirs("pins-clipboard");
        AppFixture::SetUp();
        ASSERT_TRUE(register_pin_feature(*app));
        // The action runs on a thread of its own and may call this from there, while the test
        // thread reads the list. Hence the mutex.
        app->action_targets().show_lookup_panel = [this](Application&, LookupFailure f) {
            std::lock_guard lock(m_mutex);
            m_lookups.push_back(f);
        };
        m_files = fs::path(std::getenv("XDG_DATA_HOME")) / "owner-files";
        fs::create_directories(m_files);
    }
    // Closing the pins is a command, so it has to come while the application is still there,
    // before the base TearDown.
    void TearDown() override {
        call(*app, "pin_close_all");
        AppFixture::TearDown();
    }
    // Stores the bytes and returns "@" and the path, to be put after "target:=" in an owner
    // argument. Large or binary contents thus stay out of the command line. The temporary stream
    // closes at the end of its statement, so the file is complete before its path is handed out.
    std::string file(const std::string& name, const std::string& bytes) {
        std::ofstream(m_files / name, std::ios::binary) << bytes;
        return "@" + (m_files / name).string();
    }
    // Runs the action on another thread while this one pumps the main loop, as the action may need
    // work done on the main thread. Calling it directly would leave nobody to do that work. The
    // final get() rethrows what the action threw.
    void run_action() {
        auto done = std::async(std::launch::async, [this] { pin_from_clipboard(*app); });
        ASSERT_TRUE(pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 30s));
        done.get();
    }
    // Hands over the recorded failures and empties the list in one locked step, so each case sees
    // only its own.
    std::vector<LookupFailure> lookups() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_lookups, {});
    }
    // A copy of the library's records. The tests rely on the newest being first.
    std::vector<PinItem> items() { return app->states().pin.index.items(); }

    fs::path m_files;
    std::mutex m_mutex;
    std::vector<LookupFailure> m_lookups;
};

// The library keeps growing from case to case, so each case compares the count with the one before
// it and inspects the front record only.
TEST_F(PinFromClipboard, EachClipboardMakesTheRightPinAndOnlyThat) {
    const std::string long_text = repeat("a", 25'000);
    const std::string long_html = repeat("\xE4\xBD\xA0", 300'000); // three bytes a code point
    struct Case {
        const char* name;
        std::vector<std::string> owner;
        Made made;
    } cases[] = {
        {"a picture with its file name as text: an image pin only",
         {"image/png:=" + file("a.png", png_of(30, 20)), "UTF8_STRING:=photo.png"},
         {.kind = "image", .w = 30, .h = 20}},
        {"HTML and text: a card with both",
         {"text/html:=<b>bold</b> words", "UTF8_STRING:=bold words"},
         {.kind = "text", .text = "bold words", .html = true, .html_has = "<b>bold</b> words"}},
        {"RTF only: its unrtf conversion",
         {"text/rtf:=" + file("a.rtf", kRtf), "UTF8_STRING:=Plain bold words"},
         {.kind = "text", .text = "Plain bold words", .html = true, .html_has = "<b>bold</b>"}},
        {"blank HTML with RTF: the RTF",
         {"text/html:= \n\t ", "text/rtf:=" + file("b.rtf", kRtf), "UTF8_STRING:=x"},
         {.kind = "text", .text = "x", .html = true, .html_has = "<b>bold</b>"}},
        {"UTF-16 HTML with a byte-order mark is decoded",
         {"text/html:=" + file("u16.html", utf16le_with_bom("<i>wide</i>")), "UTF8_STRING:=wide"},
         {.kind = "text", .text = "wide", .html = true, .html_has = "<i>wide</i>"}},
        {"25,000 characters of text keep 20,000",
         {"UTF8_STRING:=" + file("long.txt", long_text)},
         {.kind = "text", .text_points = 20'000}},
        {"40 MiB of text, over any read limit, keeps its first 20,000",
         {"UTF8_STRING:=" + file("huge.txt", repeat("\xC3\xA9", 20u << 20))},
         {.kind = "text", .text_points = 20'000}},
        {"300,000 characters of HTML keep 200,000 whole ones",
         {"text/html:=" + file("long.html", long_html), "UTF8_STRING:=t"},
         {.kind = "text", .text = "t", .html = true, .html_has = "\xE4\xBD\xA0", .html_points = 200'000}},
        {"HTML without any text: a card with the empty text",
         {"text/html:=<p>only html</p>"},
         {.kind = "text", .text = "", .html = true, .html_has = "<p>only html</p>"}},
        // Older X programs offer text only under these names.
        {"text only as TEXT, in Latin-1", {"TEXT:=caf\xe9 au lait"}, {.kind = "text", .text = "café au lait"}},
        {"text only as TEXT, answered as UTF8_STRING", {"--type=TEXT=UTF8_STRING", "TEXT:=über"},
         {.kind = "text", .text = "über"}},
        {"text/plain with the charset in capitals", {"text/plain;charset=UTF-8:=capital ü"},
         {.kind = "text", .text = "capital ü"}},
        {"an owner that never answers for HTML: the card without",
         {"--hang=text/html", "text/html:=<b>never</b>", "UTF8_STRING:=card text"},
         {.kind = "text", .text = "card text"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = items().size();
        {
            // The owner must outlive the action, which reads the clipboard while it runs. The
            // block then ends it, so the next case does not start with this clipboard.
            Owner owner(c.owner);
            run_action();
        }
        auto list = items();
        // The exact count also catches a clipboard that makes two pins, such as a picture plus a
        // card of its file name.
        ASSERT_EQ(list.size(), before + 1) << "exactly one new library entry";
        const PinItem& p = list.front();
        EXPECT_EQ(p.kind, c.made.kind);
        EXPECT_TRUE(is_pin_id(p.id));
        if (c.made.kind == "image") {
            EXPECT_EQ(p.w, c.made.w);
            EXPECT_EQ(p.h, c.made.h);
            // The first case offers "photo.png" as text beside the picture; that name must not end
            // up in the image record.
            EXPECT_FALSE(p.text);
            EXPECT_TRUE(fs::exists(*pin_image_path(pins_dir(), p.id)));
        } else {
            // A card has no pixel size, so its width is stored as 0, and its scale starts at 1.
            EXPECT_EQ(p.w, 0u);
            EXPECT_DOUBLE_EQ(p.scale, 1.0);
            ASSERT_TRUE(p.text);
            // An expected "" is still a value and is compared. The HTML-only case needs it: the
            // record must have a text, and that text must be empty. Only a case without any
            // expected text falls back to the length.
            if (c.made.text)
                EXPECT_EQ(*p.text, *c.made.text);
            else
                EXPECT_EQ(code_points(*p.text), c.made.text_points);
            EXPECT_EQ(p.html.has_value(), c.made.html) << p.html.value_or("");
            if (p.html) {
                EXPECT_NE(p.html->find(c.made.html_has), std::string::npos) << p.html->substr(0, 300);
                // For the long HTML, 200,000 characters of three bytes must come to 600,000 bytes.
                // A cut in the middle of a character would keep a lead byte and spoil that size.
                if (c.made.html_points) {
                    EXPECT_EQ(code_points(*p.html), c.made.html_points);
                    EXPECT_EQ(p.html->size(), c.made.html_points * 3) << "a code point was split";
                }
            }
        }
        EXPECT_TRUE(lookups().empty());
        // Windows are closed after each case, but the library records stay, which is why the
        // counts above are relative.
        call(*app, "pin_close_all");
    }
}

TEST_F(PinFromClipboard, NothingUsableOpensTheLookUpPanelWithClipEmptyAndStoresNothing) {
    // E3 80 80 is U+3000, the ideographic space, so blank means more than ASCII white space. In
    // the last row the picture cannot be decoded and the text beside it is blank, so neither gives
    // a pin.
    const std::vector<std::vector<std::string>> owners = {
        {"UTF8_STRING:= \t\n \xE3\x80\x80"},
        {"text/html:=   ", "UTF8_STRING:=\n"},
        {"image/png:=not a picture", "UTF8_STRING:=  "},
    };
    for (const auto& args : owners) {
        SCOPED_TRACE(args.front());
        {
            Owner owner(args);
            run_action();
        }
        EXPECT_TRUE(items().empty());
        // The index file must not even be created, which an empty list in memory would not show.
        EXPECT_FALSE(fs::exists(pins_dir() / "index.json"));
        auto seen = lookups();
        // One action gives one failure. lookups() has emptied the list after each earlier row, so
        // 1 is right for all of them.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].action, 13); // pin
        EXPECT_EQ(seen[0].text, "");
        EXPECT_EQ(seen[0].error, "clipEmpty");
        EXPECT_EQ(seen[0].source, "pin");
    }
}

// Goes through the function stored in the action targets instead of calling pin_from_clipboard
// directly, which shows that registration filled that slot.
TEST_F(PinFromClipboard, TheActionTargetRunsTheAction) {
    Owner owner({"UTF8_STRING:=from the shortcut"});
    auto done = std::async(std::launch::async, [this] { app->action_targets().pin_from_clipboard(*app); });
    ASSERT_TRUE(pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 30s));
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0].text, "from the shortcut");
    // The window may appear after the action has returned, so the test pumps for it. The
    // application is new, so its first pin has the label pin-1.
    EXPECT_TRUE(pump_until([&] { return app->host().find("pin-1") != nullptr; }));
}

// With the program's own wiring, the empty clipboard reaches the real look-up panel.
class PinActionWired : public AppFixture {
  protected:
    // install_commands takes the place of the bare pin registration, and no recorder is put in, so
    // the failure travels to the panel itself.
    void SetUp() override {
        fresh_xdg_dirs("pins-wired");
        AppFixture::SetUp();
        ASSERT_TRUE(app->install_commands());
    }
};

TEST_F(PinActionWired, AnEmptyClipboardShowsClipEmptyInTheLookUpPanel) {
    {
        Owner owner({"UTF8_STRING:= \n "});
        auto done = std::async(std::launch::async, [this] { app->action_targets().pin_from_clipboard(*app); });
        ASSERT_TRUE(pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 30s));
    }
    EXPECT_TRUE(pump_until([&] { return app->host().find("panel") != nullptr; }));
    // The panel's own command tells what it shows. The action is a name here, "pin", where the
    // recorded failure in the other fixture carries the number 13, and the source appears as
    // "from".
    auto [ok, payload] = call(*app, "panel_current");
    ASSERT_TRUE(ok) << payload;
    Json p = Json::parse(payload);
    EXPECT_EQ(p["action"], "pin");
    EXPECT_EQ(p["text"], "");
    EXPECT_EQ(p["from"], "pin");
    EXPECT_EQ(p["error"], "clipEmpty");
    EXPECT_TRUE(app->states().pin.index.items().empty());
}

// The clips popup's "pin to screen" reaches the real makers, and the library lists what they made.
class ClipToScreen : public AppFixture {
  protected:
    // Clip recording is switched on in the settings before the commands are installed, and the
    // store is asked for only after that.
    void SetUp() override {
        fresh_xdg_dirs("pins-clips");
        AppFixture::SetUp();
        ASSERT_TRUE(app->settings()->update([](Settings& s) {
            s.clip.enabled = true;
            s.clip.max_days = 0;
        }));
        ASSERT_TRUE(app->install_commands());
        store = clip_store(*app);
        ASSERT_TRUE(store);
    }
    // The store is drained between closing the pins and the base TearDown, so its queued work ends
    // while the application still exists.
    void TearDown() override {
        call(*app, "pin_close_all");
        store->drain();
        AppFixture::TearDown();
    }
    // Returns the id of the first listed row, which is the new one only if the record's time is
    // later than all before it. Callers therefore pass ++clock.
    std::int64_t add(ClipRecord r) {
        EXPECT_NE(store->store_clip(r), StoreOutcome::Failed);
        return store->list("", "")[0]["id"].get<std::int64_t>();
    }
    std::shared_ptr<ClipStore> store;
    // Raised before each use, so no two records share a time and their order is settled.
    std::int64_t clock = 1'700'000'000'000;
};

TEST_F(ClipToScreen, ImagesBecomeImagePinsAndTextLinksAndFilesCardsThatTheLibraryLists) {
    // Each record is newer than the one before, so the newest row is the one just added.
    ClipRecord image = cliptest::image_record(png_of(12, 8), ++clock);
    // Adding HTML changes what the record is, so its fingerprint is made again from the text
    // followed by the HTML.
    ClipRecord rich = cliptest::text_record("bold words", ++clock);
    rich.html = "<b>bold words</b>";
    rich.hash = cliptest::fingerprint("text", "bold words<b>bold words</b>");
    ClipRecord link = cliptest::text_record("https://example.com/a", ++clock);
    link.kind = "link";
    // The link carries HTML on purpose: the card made from it must come out without any.
    link.html = "<a href=\"https://example.com/a\">x</a>";
    link.hash = cliptest::fingerprint("link", "https://example.com/a");
    ClipRecord files = cliptest::text_record("a.txt\nb.txt", ++clock);
    files.kind = "file";
    // The paths differ from the text, which holds the bare names. The card must show the names.
    files.files = {"/tmp/a.txt", "/tmp/b.txt"};
    files.hash = cliptest::fingerprint("file", "a.txt\nb.txt");
    struct Case {
        const char* name;
        ClipRecord record;
        std::string kind, text;
        bool html;
        std::uint32_t w;
    } cases[] = {
        {"an image", image, "image", "", false, 12},
        {"styled text", rich, "text", "bold words", true, 0},
        {"a link: a card without HTML", link, "text", "https://example.com/a", false, 0},
        {"files: a card of their names", files, "text", "a.txt\nb.txt", false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t id = add(c.record);
        const std::size_t before = app->states().pin.index.items().size();
        // The reply is null whether or not the pin exists yet, so the library is pumped until it
        // has grown by one.
        EXPECT_EQ(call(*app, "clips_to_screen", {{"id", id}}), std::pair(true, std::string("null")));
        ASSERT_TRUE(pump_until([&] { return app->states().pin.index.items().size() == before + 1; }, 30s));
        auto [ok, text] = call(*app, "pins_list");
        ASSERT_TRUE(ok);
        Json first = Json::parse(text)[0];
        EXPECT_EQ(first["kind"], c.kind);
        EXPECT_EQ(first["w"], c.w);
        if (c.kind == "text")
            EXPECT_EQ(first["text"], c.text);
        EXPECT_EQ(app->states().pin.index.items()[0].html.has_value(), c.html) << "the card's HTML is kept";
        EXPECT_FALSE(first.contains("html")) << "the list leaves it out";
        // A record can be listed before its window is up, so "open" is waited for separately.
        EXPECT_TRUE(pump_until([&] {
            auto [ok2, t2] = call(*app, "pins_list");
            return ok2 && Json::parse(t2)[0]["open"] == true;
        }));
    }
}


// The image file of a clip is read off the main thread: while it is still unread (a pipe that nothing has
// written yet), the main thread serves other commands; then the pin, or the recognition panel, comes.
TEST_F(ClipToScreen, AnImageClipIsReadOffTheMainThread) {
    // The two pictures differ in width, 14 and 16, so the second is not a copy of the first. args
    // holds what the command needs besides the id.
    struct Case {
        const char* command;
        Json args;
        std::uint32_t w;
    } cases[] = {
        {"clips_to_screen", Json::object(), 14},
        {"clips_ocr", Json::object({{"translate", false}}), 16},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string png = png_of(c.w, 9);
        const std::int64_t id = add(cliptest::image_record(png, ++clock));
        const fs::path path = store->clip_image_path(id);
        // A named pipe takes the place of the stored picture. Opening it for reading blocks until
        // somebody opens it for writing, so whoever reads the clip is held for as long as the test
        // wishes.
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        std::atomic<bool> served{false}, fed{false};
        // Holds the pipe shut until the main thread has served a command. The limit, 3000 waits of
        // 10 ms, releases a main thread that is itself stuck on the pipe, so the test fails
        // instead of hanging.
        std::thread feeder([&] {
            for (int i = 0; i < 3000 && !served; ++i) std::this_thread::sleep_for(10ms); // at most 30 s
            const int fd = ::open(path.c_str(), O_WRONLY);
            if (fd >= 0) {
                // Set once the pipe is open for writing, which also means that a reader has
                // arrived.
                fed = true;
                (void)!::write(fd, png.data(), png.size());
                ::close(fd);
            }
        });
        const std::size_t before = app->states().pin.index.items().size();
        // Shared with the responder, which may be called or destroyed after this round of the loop
        // has ended.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        Json args = c.args;
        args["id"] = id;
        ASSERT_TRUE(app->commands().dispatch(
            Invoke{c.command, "clips", std::move(args), Responder([answered](bool, std::string) { *answered = true; })}));
        const auto status = call(*app, "clips_status");
        // Must be read before served is set. Afterwards the feeder is free to open the pipe, and
        // fed would say nothing about what held up the status call.
        const bool fed_before = fed;
        served = true;
        // The join does not pump the main loop, so it ends only if another thread has the pipe
        // open for reading.
        feeder.join();
        EXPECT_TRUE(status.first);
        EXPECT_FALSE(fed_before) << "the main thread waited for the image file";
        EXPECT_TRUE(pump_until([&] { return answered->load(); }, 30s));
        if (std::string(c.command) == "clips_to_screen") {
            ASSERT_TRUE(pump_until([&] { return app->states().pin.index.items().size() == before + 1; }, 30s));
            EXPECT_EQ(app->states().pin.index.items()[0].w, c.w);
        } else {
            EXPECT_TRUE(pump_until([&] {
                HostWindow* w = app->host().find("ocr");
                return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()));
            }, 30s)) << "no recognition panel";
            call(*app, "ocr_hide");
        }
        fs::remove(path);
    }
}

} // namespace
