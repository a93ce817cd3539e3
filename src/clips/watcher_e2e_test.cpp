// The watcher against a real X server: a fixture client owns CLIPBOARD with a chosen target table, the watcher
// records into a real store. Each case is followed by a plain copy, so "nothing recorded" is seen without
// waiting on a clock.
#include "clips/clipboard_shared.h"
#include "clips/clips.h"
#include "clips/clip_test_support.h"
#include "clips/x11_clipboard.h"
#include "platform/linux/linux_platform.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

// Runs run_clip_watcher on a thread of its own with hooks that the fixture controls, and lets
// spawned processes take the clipboard from one another. The hooks count what the watcher does, so
// a test can wait for a look at the clipboard (polls) or a turn of the loop (wakes) and then
// compare the store's newest row. Expected totals are relative to a count read at the start of
// each test, because the warm-up in SetUp already leaves rows behind. The last test needs no
// watcher: it checks the frontmost application's name with windows it activates through the window
// manager.
extern char** environ;

namespace kr {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One fixture process owning the clipboard until the next one takes it.
class Owner {
public:
    // The child's stdout is a pipe, and the constructor blocks until the child prints or ends. The
    // parent has to close its own write end before reading: otherwise a fixture that exits early
    // would leave the read waiting for ever instead of returning 0.
    explicit Owner(const std::vector<std::string>& args) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string exe = std::string(KR_BINARY_DIR) + "/src/clips/clip_owner_fixture";
        // The pointers refer to exe and to the strings in args, which both outlive the spawn call;
        // the casts only satisfy its signature.
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The child gets this process's environment, and with it the DISPLAY that it connects to.
        EXPECT_EQ(posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char buf[16] = {};
        const ssize_t n = ::read(out[0], buf, sizeof buf - 1); // "ready" once it owns CLIPBOARD
        ::close(out[0]);
        EXPECT_GT(n, 0) << "fixture did not start";
    }
    // SIGKILL also ends a fixture that is asleep in slow mode. One that has already left remains a
    // zombie until the waitpid, so its pid cannot have passed to another process.
    ~Owner() {
        ::kill(m_pid, SIGKILL);
        int status;
        ::waitpid(m_pid, &status, 0);
    }

private:
    pid_t m_pid = 0;
};

// What the newest row must look like. For an image, an empty text means the text is not compared;
// chars is compared only from 0 up; rtf says only whether RTF was kept, not what it holds.
struct Expect {
    std::string kind;
    std::string text;
    std::vector<std::string> files;
    std::optional<std::string> html;
    bool rtf = false;
    std::uint32_t w = 0, h = 0;
    std::int64_t chars = -1;
};

struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<Expect> expect; // none: nothing is recorded
    std::string app;              // the frontmost application's name
    bool restored = false;        // the selection reader says it put these contents back
};

// Returns the path in the "@FILE" form that the fixture takes after ":=". The stream is a
// temporary, so the file is flushed and closed by the end of that statement. Names must differ
// within one table, since all its files are written before the first case runs.
std::string write_temp(const fs::path& dir, const std::string& name, const std::string& bytes) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return "@" + p.string();
}

// Gives each character a zero high byte, so only ASCII input comes out right: "<b>" becomes FF FE
// 3C 00 62 00 3E 00. The explicit length and push_back keep the zero bytes.
std::string utf16le_with_bom(const std::string& ascii) {
    std::string out("\xFF\xFE", 2);
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// A 2x3 24-bit BMP, which the reader turns into PNG.
std::string tiny_bmp() {
    // Two pixels of 3 bytes make 6, padded to a multiple of 4, hence 8 bytes a row. The whole file
    // is 54 + 8 * 3 = 78 bytes.
    const int w = 2, h = 3, row = 8;
    std::string b(54 + row * h, '\0');
    // BMP header numbers are little-endian, so the lowest byte goes first.
    auto put32 = [&](int at, std::uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF); };
    b[0] = 'B'; b[1] = 'M';
    put32(2, static_cast<std::uint32_t>(b.size()));
    // The pixels start after the 14-byte file header and the 40-byte info header. They stay zero,
    // so the order of the rows makes no difference.
    put32(10, 54);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    // The plane count and, below, the bits per pixel are 16-bit fields; their high bytes are
    // already zero.
    b[26] = 1;
    b[28] = 24;
    put32(34, row * h);
    return b;
}

// The watcher thread uses these members through hooks that capture this, so TearDown must join it
// before they are destroyed. current is declared last and therefore destroyed first, which ends
// the owner process before the temporary directory goes.
struct WatcherE2E : ::testing::Test {
    cliptest::TempDir tmp;
    ClipCfg cfg;
    // Held by the watcher's hooks while they copy cfg or app_name, and by the tests when they
    // change either one with the thread running.
    std::mutex mutex;
    std::string app_name;
    std::shared_ptr<ClipStore> store;
    std::atomic<bool> stop{false};
    std::thread thread;
    LinuxPlatform platform;
    int serial = 0;
    std::atomic<int> polls{0}; // changes the watcher has looked at
    std::atomic<int> wakes{0}; // times the watcher woke and read its switches
    std::atomic<bool> paused{false};
    std::unique_ptr<Owner> current; // the clipboard's owner until the next one takes over

    void SetUp() override {
        cfg.enabled = true;
        cfg.max_days = 0;
        cfg.max_items = 5000;
        store = std::make_shared<ClipStore>(tmp.path() / "clips", ClipStore::Hooks{.read_cfg = [this] { return cfg; }});
        WatcherLinks links{.read_cfg = [this] {
                               std::lock_guard lock(mutex);
                               return cfg;
                           },
                           .paused = [this] {
                               // The loop calls this hook once a turn, whether history is on or
                               // off, which makes it usable as a turn counter.
                               ++wakes;
                               return paused.load();
                           },
                           .store = [this] { return store; },
                           .snapshot = [this](std::int64_t last) {
                               ClipPoll p = platform.snapshot_clipboard(last);
                               // Counts every look that found a change, also one whose contents
                               // are then skipped. It moves before the watcher stores anything, so
                               // a test that expects a row must still wait for the total.
                               if (p.kind != ClipPoll::Kind::Unchanged) ++polls;
                               return p;
                           },
                           .app_name = [this] {
                               std::lock_guard lock(mutex);
                               return app_name;
                           },
                           .stop = &stop};
        thread = std::thread([links] { run_clip_watcher(links); });
        // The watcher counts only changes after it connected: copy until one lands.
        for (int i = 0; i < 40 && store->counts().total == 0; ++i) {
            // The number makes each warm-up text a new one, so a later try cannot merge with an
            // earlier row.
            take_over({"UTF8_STRING:=warm-up " + std::to_string(i)});
            wait_total(1, 500ms);
        }
        // A failure here skips the test body, but TearDown still runs and joins the thread.
        ASSERT_GE(store->counts().total, 1) << "the watcher never recorded a copy";
    }
    // A new owner takes the clipboard; the previous one, no longer the owner, leaves without another change.
    // Answers once the watcher has looked at the change.
    bool take_over(const std::vector<std::string>& args) {
        // Read before the new owner starts, because the watcher may look at the change while the
        // constructor is still waiting for "ready".
        const int before = polls.load();
        auto next = std::make_unique<Owner>(args);
        // The assignment kills the old process, so it has to come after the new one owns the
        // clipboard. Killing an owner in office would leave the clipboard without one, which is a
        // change of its own.
        current = std::move(next);
        return wait_until([&] { return polls.load() > before; });
    }
    template <class F>
    bool wait_until(F done, std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void TearDown() override {
        // The flag is set before the wake. The other way round, the thread could use up the wake,
        // still see false and go back to a sleep of up to an hour, with join() waiting on it.
        stop = true;
        wake_clip_watcher();
        thread.join();
    }
    // Accepts more rows than asked for, so callers that need an exact number compare the count
    // themselves.
    bool wait_total(std::int64_t n, std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (store->counts().total >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(WatcherE2E, EachTargetTableIsRecordedAsItsOwnKindOrSkipped) {
    const std::string png = cliptest::fake_png(5, 7);
    // One byte over 30 MiB (30 * 1024 * 1024 = 31457280). The bytes are not a PNG's; the case is
    // about length.
    const std::string big_png(31'457'281, 'x');
    // One byte over 2 MiB (2 * 1024 * 1024 = 2097152); huge_html below has the same length.
    const std::string huge_text(2'097'153, 'h');
    // Below 2 MiB but above the fixture's 64 KiB limit, so it travels as 15 full chunks, one of
    // 16960 bytes and the empty one.
    const std::string large_text(1'000'000, 'l');
    const std::string huge_html(2'097'153, '<');
    const fs::path d = tmp.path();
    // Each row is a target table and the record it should give. Where the data holds a NUL, the
    // expected text has U+FFFD in its place and the length is unchanged: caf, E9, 00 and "au lait"
    // are 12 Latin-1 bytes and 12 characters.
    const std::vector<Case> cases = {
        {"UTF-8 text", {"UTF8_STRING:=hello 世界"}, Expect{.kind = "text", .text = "hello 世界"}},
        {"Latin-1 STRING only", {"STRING:=caf\xe9"}, Expect{.kind = "text", .text = "café"}},
        {"Latin-1 STRING with a NUL, marked as in UTF8_STRING", {"STRING:=" + write_temp(d, "s0", std::string("caf\xe9\0au lait", 12))},
         Expect{.kind = "text", .text = "café\xef\xbf\xbd" "au lait", .chars = 12}},
        {"text/plain with charset", {"text/plain;charset=utf-8:=plain ü"}, Expect{.kind = "text", .text = "plain ü"}},
        {"charset in capitals", {"text/plain;charset=UTF-8:=capital ü"}, Expect{.kind = "text", .text = "capital ü"}},
        {"TEXT only, answered as itself in Latin-1", {"TEXT:=caf\xe9 au lait"}, Expect{.kind = "text", .text = "café au lait"}},
        {"TEXT only, answered as itself in UTF-8", {"TEXT:=日本語 ü"}, Expect{.kind = "text", .text = "日本語 ü"}},
        {"TEXT only, answered as itself in UTF-8 with a NUL", {"TEXT:=" + write_temp(d, "tn", std::string("日本\0語", 10))},
         Expect{.kind = "text", .text = "日本\xef\xbf\xbd語"}},
        {"TEXT only, answered as STRING", {"--type=TEXT=STRING", "TEXT:=na\xefve"}, Expect{.kind = "text", .text = "naïve"}},
        {"TEXT only, answered as UTF8_STRING", {"--type=TEXT=UTF8_STRING", "TEXT:=über"}, Expect{.kind = "text", .text = "über"}},
        {"compound text without escapes", {"COMPOUND_TEXT:=gar\xe7on"}, Expect{.kind = "text", .text = "garçon"}},
        {"compound text with escapes is left out", {"COMPOUND_TEXT:=\x1b$)A\xc4\xe3"}, std::nullopt},
        {"link with spaces around", {"UTF8_STRING:=  https://example.com/x  "}, Expect{.kind = "link", .text = "  https://example.com/x  "}},
        {"URL with a space inside is text", {"UTF8_STRING:=https://example.com/a b"}, Expect{.kind = "text", .text = "https://example.com/a b"}},
        {"upper-case scheme is text", {"UTF8_STRING:=HTTPS://EXAMPLE.COM"}, Expect{.kind = "text", .text = "HTTPS://EXAMPLE.COM"}},
        {"files from text/uri-list, file: only",
         {"text/uri-list:=file:///tmp/a%20b.txt\r\nhttp://example.com/y\r\nfile:///home/u/c.txt\r\n", "UTF8_STRING:=ignored"},
         Expect{.kind = "file", .text = "a b.txt\nc.txt", .files = {"/tmp/a b.txt", "/home/u/c.txt"}}},
        {"files from gnome-copied-files", {"x-special/gnome-copied-files:=copy\nfile:///tmp/z.txt"},
         Expect{.kind = "file", .text = "z.txt", .files = {"/tmp/z.txt"}}},
        {"gnome-copied-files when text/uri-list holds no file URI",
         {"text/uri-list:=https://example.com/page\r\n", "x-special/gnome-copied-files:=copy\nfile:///tmp/w.txt"},
         Expect{.kind = "file", .text = "w.txt", .files = {"/tmp/w.txt"}}},
        {"HTML in UTF-16 with a byte-order mark",
         {"UTF8_STRING:=bold", "text/html:=" + write_temp(d, "h16", utf16le_with_bom("<b>bold</b>"))},
         Expect{.kind = "text", .text = "bold", .html = "<b>bold</b>"}},
        {"RTF kept beside the text", {"UTF8_STRING:=rich", "text/rtf:={\\rtf1 rich}"}, Expect{.kind = "text", .text = "rich", .rtf = true}},
        {"PNG image with its size", {"image/png:=" + write_temp(d, "p", png)}, Expect{.kind = "image", .w = 5, .h = 7}},
        {"another image type made PNG", {"image/bmp:=" + write_temp(d, "b", tiny_bmp())}, Expect{.kind = "image", .w = 2, .h = 3}},
        {"link with an image is an image with the link as text",
         {"UTF8_STRING:=https://img.example.com/1.png", "image/png:=" + write_temp(d, "p2", cliptest::fake_png(9, 9))},
         Expect{.kind = "image", .text = "https://img.example.com/1.png", .w = 9, .h = 9}},
        {"large text by INCR", {"UTF8_STRING:=" + write_temp(d, "l", large_text)},
         Expect{.kind = "text", .text = std::string(400, 'l'), .chars = 1'000'000}},
        {"HTML over 2 MiB is dropped, the text kept", {"UTF8_STRING:=short", "text/html:=" + write_temp(d, "hh", huge_html)},
         Expect{.kind = "text", .text = "short"}},
        {"our own marker", {"net.velmor.corvanetools.clip:=1", "UTF8_STRING:=own write"}, std::nullopt},
        {"password manager hint", {"x-kde-passwordManagerHint:=secret", "UTF8_STRING:=hunter2"}, std::nullopt},
        {"concealed type", {"org.nspasteboard.ConcealedType:=", "UTF8_STRING:=hidden"}, std::nullopt},
        {"blank text only", {"UTF8_STRING:= \t\n"}, std::nullopt},
        {"text over 2 MiB drops the copy", {"UTF8_STRING:=" + write_temp(d, "t", huge_text)}, std::nullopt},
        {"PNG over 30 MiB and no text", {"image/png:=" + write_temp(d, "bp", big_png)}, std::nullopt},
        {"an owner slower than a second is skipped", {"--mode=slow", "UTF8_STRING:=late"}, std::nullopt},
        {"an owner that never answers is skipped", {"--mode=hang", "UTF8_STRING:=never"}, std::nullopt},
        {"a copy in an application on the skip list", {"UTF8_STRING:=from the vault"}, std::nullopt, "keepassxc"},
        {"an application name that only starts like a listed one", {"UTF8_STRING:=almost"},
         Expect{.kind = "text", .text = "almost"}, "KeePassXC2"},
        {"contents the selection reader put back", {"UTF8_STRING:=restored"}, std::nullopt, "", true},
    };
    {
        std::lock_guard lock(mutex);
        // Names are compared without regard to ASCII case and only at equal length: this entry
        // matches the case's "keepassxc" but not "KeePassXC2".
        cfg.skip_apps = {"KeePassXC"};
    }
    // Expected number of rows from here on; it goes up by one for a case that should be recorded
    // and by one for the plain copy after each case.
    std::int64_t total = store->counts().total;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            app_name = c.app;
        }
        // Names the change before it happens: with the count at 41, the copy below becomes 42. Set
        // after the copy, it could come too late, as the watcher might already have stored the
        // contents.
        if (c.restored) restored_change_count() = clipboard_change_count() + 1;
        ASSERT_TRUE(take_over(c.args)) << "the watcher never looked";
        if (c.expect) {
            // take_over returns when the clipboard has been read, which is before the row is
            // written.
            ASSERT_TRUE(wait_total(total + 1)) << "not recorded";
            total += 1;
            // Relies on the list starting with the newest row.
            const auto newest = store->list("", "")[0];
            EXPECT_EQ(newest["kind"], c.expect->kind);
            if (c.expect->kind != "image" || !c.expect->text.empty()) EXPECT_EQ(newest["text"], c.expect->text);
            EXPECT_EQ(newest["files"].get<std::vector<std::string>>(), c.expect->files);
            EXPECT_EQ(newest["w"], c.expect->w);
            EXPECT_EQ(newest["h"], c.expect->h);
            EXPECT_EQ(newest["app"], c.app);
            // The list shows shortened text, 400 characters in the large case, while chars still
            // gives the full 1000000.
            if (c.expect->chars >= 0) EXPECT_EQ(newest["chars"], c.expect->chars);
            // The list row is not compared for HTML, RTF or image bytes; those are checked on the
            // full clip.
            auto content = store->get_clip(newest["id"].get<std::int64_t>());
            ASSERT_TRUE(content);
            EXPECT_EQ(content->html, c.expect->html);
            EXPECT_EQ(content->rtf.has_value(), c.expect->rtf);
            if (c.expect->kind == "image") {
                ASSERT_TRUE(content->png);
                // The eight signature bytes show that what was stored is PNG, also in the case
                // that offered only a BMP.
                EXPECT_EQ(content->png->compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
            }
        }
        {
            std::lock_guard lock(mutex);
            // Without this the plain copy would carry the case's application name, and after the
            // skip-list case it would be skipped too.
            app_name.clear();
        }
        // A plain copy after the case: once it is recorded, the case has been looked at.
        ASSERT_TRUE(take_over({"UTF8_STRING:=after " + std::to_string(++serial)}));
        ASSERT_TRUE(wait_total(total + 1)) << "the copy after the case was not recorded";
        total += 1;
        EXPECT_EQ(store->list("", "")[0]["text"], "after " + std::to_string(serial)) << "the case itself was recorded";
    }
}

// A copy made while history is paused, off, or while the selection reader copies through the clipboard is
// not recorded, also not after the switch goes back; the next copy is.
TEST_F(WatcherE2E, CopiesWhileOffPausedOrSelectionCopyingStayUnrecorded) {
    struct Row {
        const char* name;
        std::function<void(bool)> set; // true: the state that keeps copies out
        bool restores = false;         // the selection reader puts the previous contents back before clearing
    };
    const Row rows[] = {
        {"paused", [this](bool on) { paused = on; }},
        {"history off", [this](bool on) {
             std::lock_guard lock(mutex);
             cfg.enabled = !on;
         }},
        {"selection reader copying", [](bool on) { selection_copy_active() = on; }, true},
    };
    std::int64_t total = store->counts().total;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.set(true);
        int before = wakes.load();
        // Waits on wakes, not on take_over: while paused or off the watcher never calls the
        // snapshot hook, so polls would not move.
        current = std::make_unique<Owner>(std::vector<std::string>{std::string("UTF8_STRING:=kept out while ") + row.name});
        ASSERT_TRUE(wait_until([&] { return wakes.load() > before; })) << "the watcher did not wake for the copy";
        if (row.restores) {
            // Taken again so that the wait further down needs a turn later than the one already
            // seen.
            before = wakes.load();
            const std::int64_t copied = clipboard_change_count();
            current = std::make_unique<Owner>(std::vector<std::string>{"UTF8_STRING:=kept out: put back"});
            // As the selection reader does it: the count after the restore, once the watcher has counted it.
            const std::int64_t after = wait_clipboard_change(copied, std::chrono::seconds(20));
            // An unchanged count means that the wait ran out before the put-back copy was seen.
            ASSERT_NE(after, copied);
            restored_change_count() = after;
            ASSERT_TRUE(wait_until([&] { return wakes.load() > before; }));
        }
        row.set(false);
        before = wakes.load();
        // Nothing on the clipboard has changed, so a turn must be forced. This is the turn in
        // which a copy made while the switch was set would be picked up late, had it not been
        // counted as seen.
        wake_clip_watcher();
        ASSERT_TRUE(wait_until([&] { return wakes.load() > before; }));
        ASSERT_TRUE(take_over({std::string("UTF8_STRING:=after ") + row.name}));
        ASSERT_TRUE(wait_total(total + 1));
        total += 1;
        EXPECT_EQ(store->list("", "")[0]["text"], std::string("after ") + row.name);
        // Both texts that must stay out contain these words, so one search covers them.
        EXPECT_TRUE(store->list("kept out", "").empty());
    }
}

// `cat big.log | xclip` with more text than one X request holds: xclip hands it over in chunks and waits for
// the reader to ask for each next one. The history keeps none of it, but reads it to its end, so that xclip
// can leave once another copy takes the clipboard instead of waiting for ever with the text in memory.
TEST_F(WatcherE2E, AnOverSizeTextInChunksFromXclipIsReadToItsEndSoXclipCanLeave) {
    const fs::path big = tmp.path() / "big.log";
    std::ofstream(big, std::ios::binary) << std::string(40'000'000, 'z'); // more than Xvfb's 16 MiB request
    const std::int64_t total = store->counts().total;
    const int before = polls.load();
    const std::string file = big.string();
    // With -quiet xclip stays in the foreground, so the spawned pid is the process that serves the
    // text and can be waited for below.
    const char* argv[] = {"xclip", "-quiet", "-selection", "clipboard", "-i", file.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "xclip", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // A failed ASSERT leaves the test at once; the destructor then kills and reaps xclip so that
    // it does not outlive the test.
    struct Reap {
        pid_t pid;
        bool done = false;
        ~Reap() {
            if (done) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    ASSERT_TRUE(wait_until([&] { return polls.load() > before; })) << "the watcher never looked at xclip's copy";
    ASSERT_TRUE(take_over({"UTF8_STRING:=after the big one"}));
    ASSERT_TRUE(wait_total(total + 1));
    EXPECT_EQ(store->list("", "")[0]["text"], "after the big one");
    EXPECT_EQ(store->counts().total, total + 1) << "the over-size text was recorded";
    // With WNOHANG waitpid answers 0 while xclip runs and its pid once it has ended. That one
    // success also reaps it, so the call is not repeated afterwards.
    EXPECT_TRUE(wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }))
        << "xclip still waits for the rest of its text to be read";
    reap.done = true;
}

// The fingerprint is made from kind and content without the application, so the second copy meets
// the first one's row instead of adding another.
TEST_F(WatcherE2E, CopyingTheSameTextFromTwoApplicationsKeepsOneRowWithTheSecondName) {
    const std::int64_t before = store->counts().total;
    {
        std::lock_guard lock(mutex);
        app_name = "Firefox";
    }
    ASSERT_TRUE(take_over({"UTF8_STRING:=twice"}));
    ASSERT_TRUE(wait_total(before + 1));
    {
        std::lock_guard lock(mutex);
        app_name = "Code";
    }
    ASSERT_TRUE(take_over({"UTF8_STRING:=twice"}));
    // The total does not move for the second copy, so the changed application name is the sign
    // that it was stored.
    EXPECT_TRUE(wait_until([&] { return store->list("twice", "")[0]["app"] == "Code"; }));
    EXPECT_EQ(store->counts().total, before + 1);
    const auto rows = store->list("twice", "");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["app"], "Code");
}

} // namespace
} // namespace kr

namespace kr {
namespace {

// A window of another program made active: the watcher's application name is its WM_CLASS class; a window
// carrying this process's pid has no name.
TEST(FrontmostApp, IsTheClassOfTheActiveWindowAndNothingForOurOwn) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto intern = [&](const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r->atom;
        std::free(r);
        return a;
    };
    const xcb_atom_t active = intern("_NET_ACTIVE_WINDOW"), pid_atom = intern("_NET_WM_PID");
    struct Row {
        const char* fault;
        std::string wm_class; // "instance\0class\0"
        bool ours;
        std::optional<std::string> name;
    };
    // WM_CLASS is two NUL-terminated strings in a row. The explicit lengths keep the NULs: 9 + 1 +
    // 9 + 1 = 20 and 2 + 1 + 7 + 1 = 11.
    const Row rows[] = {
        {"the class, not the instance", std::string("keepassxc\0KeePassXC\0", 20), false, "KeePassXC"},
        {"our own window has no name", std::string("kr\0Corvane\0", 11), true, std::nullopt},
    };
    LinuxPlatform platform;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(row.wm_class.size()), row.wm_class.data());
        // Pid 1 plays the other program; the row marked as ours carries this process's own pid.
        const std::uint32_t pid = row.ours ? static_cast<std::uint32_t>(::getpid()) : 1;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, pid_atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        xcb_map_window(c, w);
        xcb_flush(c);
        // Ask the window manager to activate it, until it has.
        bool is_active = false;
        // Asks again every 25 ms, up to 200 times or about 5 s, because a request may arrive
        // before the window manager has taken charge of the new window.
        for (int i = 0; i < 200 && !is_active; ++i) {
            xcb_client_message_event_t m{};
            m.response_type = XCB_CLIENT_MESSAGE;
            m.format = 32;
            m.window = w;
            m.type = active;
            // Source indication 2 marks a request made for the user, as a pager does; window
            // managers may hold back one that comes from an ordinary application.
            m.data.data32[0] = 2;
            // Window managers listen on the root window with these masks, so the message goes
            // there and not to the window itself.
            xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&m));
            xcb_flush(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
            // One window id is 4 bytes; any other length means that the property is missing or not
            // yet set.
            if (r && xcb_get_property_value_length(r) == 4) is_active = *static_cast<xcb_window_t*>(xcb_get_property_value(r)) == w;
            std::free(r);
        }
        ASSERT_TRUE(is_active) << "the window manager did not activate the window";
        auto app = platform.frontmost_app_info(false);
        ASSERT_TRUE(app);
        // For our own window an entry is still returned, but its name is empty.
        EXPECT_EQ(app->name, row.name);
        xcb_destroy_window(c, w);
        xcb_flush(c);
    }
    xcb_disconnect(c);
}

} // namespace
} // namespace kr
