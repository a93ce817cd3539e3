// The library's parts on their own: replies, the request decoder, the probe over real files made by the
// ffmpeg tool, the inert hider and the login switch.
#include "bar.h"
#include "login.h"
#include "probe.h"
#include "reply.h"
#include "request.h"
#include "run_sync.h"
#include "testing/media_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The sample files are made on the first call and shared by the tests that ask for them, so no
// test may change them. The static's destructor removes the folder when the process ends.
const media_fixtures::Files& files() {
    struct Made {
        media_fixtures::Files f =
            media_fixtures::make(fs::temp_directory_path() / ("kr-media-test-" + std::to_string(::getpid())));
        ~Made() { fs::remove_all(f.dir); }
    };
    static Made made;
    return made.f;
}

// Releases with free, so it fits only replies that live on the heap. A null reply becomes a
// readable "<null>" mismatch, since building a std::string from a null pointer is undefined.
std::string take(char* reply) {
    std::string s = reply ? reply : "<null>";
    std::free(reply);
    return s;
}

TEST(Replies, AreCompactUtf8WithInvalidBytesReplaced) {
    // The keys are given as ok, codec and come out as codec, ok: json objects keep their keys
    // sorted.
    EXPECT_EQ(take(cvm::make_reply({{"ok", true}, {"codec", "avc1"}})), R"({"codec":"avc1","ok":true})");
    // The literal is split after \xff because b is a hex digit too and would be taken into the
    // escape. EF BF BD is U+FFFD, the replacement character.
    EXPECT_EQ(take(cvm::make_reply({{"name", std::string("a\xff"
                                                         "b")}})),
              "{\"name\":\"a\xEF\xBF\xBD"
              "b\"}");
    EXPECT_EQ(take(cvm::failed_reply("disk full")), R"({"code":"failed: disk full","ok":false})");
    EXPECT_EQ(cvm::read_text(nullptr), "");
    // C3 opens a two-byte sequence that the text's end cuts off, so it is replaced like any other
    // invalid byte.
    EXPECT_EQ(cvm::read_text("x\xc3"), "x\xEF\xBF\xBD");
}

TEST(Replies, SuccessiveRepliesAreSeparateBlocks) {
    char* a = cvm::make_reply({{"ok", true}});
    char* b = cvm::make_reply({{"ok", true}});
    ASSERT_NE(a, b);
    std::free(a);
    EXPECT_STREQ(b, R"({"ok":true})");
    std::free(b);
}

// Only an object at the top level counts as a request; valid JSON such as [] or 3 is refused. An
// invalid UTF-8 byte inside a string does not refuse the request.
TEST(Requests, DecodeOnlyObjectsAndReadFieldsStrictly) {
    struct Row {
        const char* text;
        bool decodes;
    } rows[] = {{nullptr, false},   {"", false},  {"[]", false},       {"3", false},
                {"{\"a\":", false}, {"{}", true}, {"{\"a\":1}", true}, {"{\"path\":\"a\xff\"}", true}};
    for (const auto& r : rows)
        EXPECT_EQ(cvm::decode_request(r.text).has_value(), r.decodes) << (r.text ? r.text : "null");

    // The value of big is 2^64 - 1, which JSON parsing keeps as an unsigned 64-bit number; cast to
    // a signed one it would read as -1. The field n is present but null, which must look the same
    // as a missing flag.
    auto req =
        *cvm::decode_request(R"({"t":"x","i":3,"f":2.5,"b":true,"big":18446744073709551615,"n":null})");
    EXPECT_EQ(cvm::text_field(req, "t"), "x");
    EXPECT_EQ(cvm::text_field(req, "i"), std::nullopt);
    EXPECT_EQ(cvm::integer_field(req, "i"), 3);
    EXPECT_EQ(cvm::integer_field(req, "f"), std::nullopt) << "a fraction is not an integer";
    EXPECT_EQ(cvm::integer_field(req, "big"), std::nullopt) << "out of range must not wrap";
    EXPECT_EQ(cvm::number_field(req, "i"), 3.0);
    EXPECT_EQ(cvm::number_field(req, "f"), 2.5);
    EXPECT_EQ(cvm::flag_field(req, "b"), true);
    EXPECT_EQ(cvm::flag_field(req, "n"), std::nullopt);
    EXPECT_EQ(cvm::flag_field(req, "missing"), std::nullopt);
    // The value 2.5 satisfies Number but not Integer, and one absent field is enough to fail the
    // whole check.
    EXPECT_TRUE(cvm::has_fields(req, {{"t", cvm::Field::Text}, {"f", cvm::Field::Number}}));
    EXPECT_FALSE(cvm::has_fields(req, {{"t", cvm::Field::Text}, {"f", cvm::Field::Integer}}));
    EXPECT_FALSE(cvm::has_fields(req, {{"gone", cvm::Field::Text}}));
}

// The variables written by the work are plain ones without a lock, so the test holds only if
// run_sync returns after the work is done. Fifty rounds give a wrong order more chances to show.
TEST(BlockingBridge, ResultIsSetBeforeTheCallerWakes) {
    for (int i = 0; i < 50; ++i) {
        std::thread::id worker;
        int v = cvm::run_sync<int>(
            [&] {
                worker = std::this_thread::get_id();
                return i;
            },
            -1);
        EXPECT_EQ(v, i);
        EXPECT_NE(worker, std::this_thread::get_id()) << "work runs on the library's own thread";
    }
    // An exception in the work does not reach the caller; the fallback value -1 comes back
    // instead.
    EXPECT_EQ(cvm::run_sync<int>([]() -> int { throw std::runtime_error("x"); }, -1), -1);
}

TEST(Fourcc, ReadingOrderTrimmedAsciiOnly) {
    // Puts the first character in the lowest byte, so "avc1" becomes 0x31637661. The step through
    // uint8_t matters for '\xc3': where char is signed, widening it directly would set all the
    // higher bits as well.
    auto tag = [](char a, char b, char c, char d) {
        return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
               std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
    };
    struct Row {
        std::uint32_t tag;
        const char* text;
    } rows[] = {
        {tag('a', 'v', 'c', '1'), "avc1"}, {tag('h', 'v', 'c', '1'), "hvc1"},
        {tag('m', 'p', '4', 'v'), "mp4v"}, {tag('r', 'a', 'w', ' '), "raw"},
        {tag(' ', 'x', '\t', ' '), "x"},   {tag(' ', ' ', ' ', ' '), ""},
        {tag('a', 'v', '\xc3', '1'), ""},  {tag('j', 'p', 'e', 'g'), "jpeg"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(cvm::fourcc_text(r.tag), r.text);
}

// The matrices are in 16.16 fixed point, so 65536 is 1.0 and 32768 is 0.5; the last entry alone
// has 30 fraction bits. The scaled row gives 2.5 x 1.5, which rounds to 3 x 2, while rounding
// halves to even would give 2 x 2.
TEST(DisplayedSize, QuarterTurnsSwapAndHalvesRoundAway) {
    const std::int32_t identity[9] = {65536, 0, 0, 0, 65536, 0, 0, 0, 1 << 30};
    const std::int32_t quarter[9] = {0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30};
    const std::int32_t half[9] = {-65536, 0, 0, 0, -65536, 0, 0, 0, 1 << 30};
    const std::int32_t scaled[9] = {32768, 0, 0, 0, 32768, 0, 0, 0, 1 << 30}; // halves 5 x 3
    struct Row {
        double w, h;
        const std::int32_t* m;
        double ew, eh;
    } rows[] = {{1920, 1080, nullptr, 1920, 1080},
                {1920, 1080, identity, 1920, 1080},
                {1920, 1080, quarter, 1080, 1920},
                {1920, 1080, half, 1920, 1080},
                {5, 3, scaled, 3, 2}};
    for (const auto& r : rows) {
        // Starting from -1, a size the function failed to write cannot pass for a real result.
        double w = -1, h = -1;
        cvm::displayed_size(r.w, r.h, r.m, w, h);
        EXPECT_EQ(w, r.ew);
        EXPECT_EQ(h, r.eh);
    }
}

TEST(Duration, NotFiniteIsZero) {
    EXPECT_EQ(cvm::finite_seconds(std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(cvm::finite_seconds(std::nan("")), 0);
    EXPECT_EQ(cvm::finite_seconds(-1), 0);
    EXPECT_EQ(cvm::finite_seconds(2.5), 2.5);
}

// Durations are given as ranges because encoded audio comes in whole frames and seldom ends
// exactly at the requested length. Frame rates can be compared exactly, since 25 and 30 have exact
// single-precision values.
TEST(Probe, EveryKindOfFile) {
    const auto& f = files();
    struct Row {
        fs::path path;
        bool ok, video, audio, playable;
        double width, height, fps;
        const char* codec;
        double min_duration, max_duration;
    } rows[] = {
        {"/nonexistent/clip.mp4", false, false, false, false, 0, 0, 0, "", 0, 0},
        {"", false, false, false, false, 0, 0, 0, "", 0, 0},
        {f.m4a, true, false, true, true, 0, 0, 0, "", 1.9, 2.2},
        {f.silent_mp4, true, true, false, true, 320, 240, 25, "avc1", 0.9, 1.1},
        {f.av_mp4, true, true, true, true, 640, 360, 30, "avc1", 0.9, 1.1},
        {f.portrait_mp4, true, true, false, true, 1080, 1920, 30, "avc1", 0.4, 0.6},
        {f.hevc_mp4, true, true, false, true, 320, 240, 25, "hvc1", 0.4, 0.6},
        // Cover art is a picture, not a video track.
        {f.cover_mp3, true, false, true, true, 0, 0, 0, "", 0.9, 1.2},
        {f.truncated_mp4, false, false, false, false, 0, 0, 0, "", 0, 0},
        {f.text_mp4, false, false, false, false, 0, 0, 0, "", 0, 0},
        {f.dir, false, false, false, false, 0, 0, 0, "", 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path.string());
        // A sample file that was never made would answer just like the rows that expect a failure,
        // so its existence is checked first. Only the empty path and the one under /nonexistent
        // may be missing.
        ASSERT_TRUE(r.path.empty() || r.path.string().starts_with("/nonexistent") || fs::exists(r.path));
        cvm::Probe p = cvm::probe_file(r.path.string());
        json reply = cvm::probe_reply(p);
        EXPECT_EQ(reply.size(), 9u);
        EXPECT_EQ(reply["ok"], r.ok);
        EXPECT_EQ(p.has_video, r.video);
        EXPECT_EQ(p.has_audio, r.audio);
        EXPECT_EQ(p.playable, r.playable);
        EXPECT_EQ(p.width, r.width);
        EXPECT_EQ(p.height, r.height);
        EXPECT_EQ(p.fps, r.fps);
        EXPECT_EQ(p.codec, r.codec);
        EXPECT_GE(p.duration, r.min_duration);
        EXPECT_LE(p.duration, r.max_duration);
    }
}

// Compares the whole replies, so reading through the memory callbacks must find the same duration,
// tracks and codec as reading the file. An empty span ends at its first read and gives "ok" false.
TEST(Probe, FromMemoryAgreesWithTheFile) {
    std::ifstream in(files().av_mp4, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto m = cvm::probe_reply(
        cvm::probe_memory({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    EXPECT_EQ(m, cvm::probe_reply(cvm::probe_file(files().av_mp4)));
    EXPECT_EQ(cvm::probe_reply(cvm::probe_memory({}))["ok"], false);
}

TEST(Probe, EightConcurrentProbesAgree) {
    const auto& f = files();
    std::vector<fs::path> paths = {f.m4a, f.silent_mp4, f.av_mp4, f.portrait_mp4};
    std::vector<json> expected;
    // The expected replies are made one after another, before any thread starts, to have a result
    // free of concurrency to compare with.
    for (const auto& p : paths)
        expected.push_back(cvm::probe_reply(cvm::probe_file(p)));
    std::vector<json> got(8);
    std::vector<std::thread> threads;
    // With four paths and eight threads, threads i and i + 4 probe the same file, so both equal
    // and different files are read side by side.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { got[i] = cvm::probe_reply(cvm::probe_file(paths[i % paths.size()])); });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(got[i], expected[i % paths.size()]) << i;
}

// Needs a ctx that points to a bool; the flag is how an unwanted call becomes visible to the test.
void never_called(void* ctx, std::int32_t) {
    *static_cast<bool*>(ctx) = true;
}

// Every call replaces the stored settings, and the rows go from on to off and on again to show
// that nothing of an earlier row remains. Asking for the collapsed state leaves bar_collapsed at
// 0, with or without a delay.
TEST(Bar, StoresItsSettingsAndNeverFoldsUp) {
    bool called = false;
    struct Row {
        std::int32_t enabled, collapsed;
        double secs;
    } rows[] = {{1, 0, 10}, {1, 1, 0}, {1, 1, 10}, {0, 1, 10}, {1, 1, 0}};
    for (const auto& r : rows) {
        cvm::bar_apply(r.enabled, r.collapsed, r.secs, never_called, &called);
        auto s = cvm::bar_settings();
        EXPECT_EQ(s.enabled, r.enabled != 0);
        EXPECT_EQ(s.auto_secs, r.secs);
        EXPECT_EQ(s.callback, &never_called);
        EXPECT_EQ(s.ctx, &called);
        EXPECT_EQ(cvm::bar_collapsed(), 0) << "a fold-up is refused when no item can widen";
    }
    EXPECT_FALSE(called);
}

// Gives each test an empty config folder of its own through XDG_CONFIG_HOME, so the user's real
// autostart entry is neither read nor changed. The process id in the name keeps parallel runs
// apart.
class Login : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("kr-media-login-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        setenv("XDG_CONFIG_HOME", m_dir.c_str(), 1);
    }
    // Write permission comes back first: a folder left at 0500 would refuse the removal of
    // anything inside it.
    void TearDown() override {
        ::chmod(m_dir.c_str(), 0700);
        fs::remove_all(m_dir);
        unsetenv("XDG_CONFIG_HOME");
    }
    fs::path entry() const { return m_dir / "autostart" / "Corvane Tools.desktop"; }
    fs::path m_dir;
};

// The "on" in each reply is read back after the change, so it is checked together with the file on
// disk and a separate login_get.
TEST_F(Login, OnWritesTheEntryOffRemovesIt) {
    EXPECT_EQ(cvm::login_get(), 0);
    EXPECT_EQ(cvm::login_set(true), (json{{"ok", true}, {"on", true}}));
    EXPECT_TRUE(fs::exists(entry()));
    EXPECT_EQ(cvm::login_get(), 1);
    EXPECT_EQ(cvm::login_set(false), (json{{"ok", true}, {"on", false}}));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(cvm::login_get(), 0);
    EXPECT_EQ(cvm::login_set(false), (json{{"ok", true}, {"on", false}}))
        << "removing a missing entry is fine";
}

TEST_F(Login, UnwritableConfigFolderGivesTheSystemText) {
    // Both branches make it impossible to create the autostart folder: one by taking away write
    // permission, the other by putting a file in its place.
    if (::geteuid() == 0) {
        // Root writes through permissions: make the autostart place a file instead.
        std::ofstream(m_dir / "autostart") << "x";
    } else {
        ::chmod(m_dir.c_str(), 0500);
    }
    json r = cvm::login_set(true);
    EXPECT_EQ(r["ok"], false);
    ASSERT_TRUE(r["message"].is_string());
    EXPECT_FALSE(r["message"].get<std::string>().empty());
    // A failed switch explains itself in "message", unlike the replies of other exports that carry
    // a "code".
    EXPECT_FALSE(r.contains("code"));
    EXPECT_EQ(cvm::login_get(), 0);
}

} // namespace
