// The recording's rules that need no desktop: settings comparison, sources, elapsed time, placement, the
// JSON of ticks and cards, failure codes, and the recovery of stale temporary files.
#include "record/flows.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>

namespace kr {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each row starts from two default configs, changes one field in one of them and expects
// inequality. Flags are flipped, so those rows work whatever the default is; rows that assign a
// value, such as fps = 60, rely on it differing from the default. A new field in RecordCfg needs
// its own row here, because nothing else in this test would notice a comparison that skips it.
TEST(RecordCfgEquals, EveryFieldAndEveryCameraFieldCounts) {
    using Change = std::function<void(RecordCfg&)>;
    struct Row {
        const char* name;
        Change change;
        bool equal;
    } rows[] = {
        {"nothing", [](RecordCfg&) {}, true},
        {"sys", [](RecordCfg& c) { c.sys = !c.sys; }, false},
        {"mic", [](RecordCfg& c) { c.mic = !c.mic; }, false},
        {"clicks", [](RecordCfg& c) { c.clicks = !c.clicks; }, false},
        {"cursor", [](RecordCfg& c) { c.cursor = !c.cursor; }, false},
        {"hevc", [](RecordCfg& c) { c.hevc = !c.hevc; }, false},
        {"fps", [](RecordCfg& c) { c.fps = 60; }, false},
        {"countdown", [](RecordCfg& c) { c.countdown = !c.countdown; }, false},
        {"card", [](RecordCfg& c) { c.card = !c.card; }, false},
        {"segmentMin", [](RecordCfg& c) { c.segment_min = 5; }, false},
        {"camera", [](RecordCfg& c) { c.camera = !c.camera; }, false},
        {"saveDir", [](RecordCfg& c) { c.save_dir = "/x"; }, false},
        {"audioSource", [](RecordCfg& c) { c.audio_source = "both"; }, false},
        {"cam.size", [](RecordCfg& c) { c.cam.size = 300; }, false},
        {"cam.size NaN on both sides", [](RecordCfg& c) { c.cam.size = NAN; }, false},
        {"cam.x", [](RecordCfg& c) { c.cam.x = 0.1; }, false},
        {"cam.y", [](RecordCfg& c) { c.cam.y = 0.1; }, false},
        {"cam.keyStrength", [](RecordCfg& c) { c.cam.key_strength = 0.9; }, false},
        {"cam.mirror", [](RecordCfg& c) { c.cam.mirror = !c.cam.mirror; }, false},
        {"cam.border", [](RecordCfg& c) { c.cam.border = !c.cam.border; }, false},
        {"cam.key", [](RecordCfg& c) { c.cam.key = !c.cam.key; }, false},
        {"cam.device", [](RecordCfg& c) { c.cam.device = "v"; }, false},
        {"cam.shape", [](RecordCfg& c) { c.cam.shape = "square"; }, false},
        {"cam.keyColor", [](RecordCfg& c) { c.cam.key_color = "#0000ff"; }, false},
    };
    for (const auto& r : rows) {
        RecordCfg a, b;
        r.change(b);
        // The NaN row must change both configs. With NaN in b alone the row would pass merely
        // because NaN differs from the default size; with it in both, the row shows that sizes are
        // compared as floating-point numbers, where NaN is unequal even to itself.
        if (std::string(r.name).find("NaN") != std::string::npos)
            r.change(a);
        // Comparing in both directions catches a result that depends on the argument order.
        EXPECT_EQ(record_cfg_equals(a, b), r.equal) << r.name;
        EXPECT_EQ(record_cfg_equals(b, a), r.equal) << r.name;
    }
}

// The match is exact: "Mic" with a capital and " both" with a leading space are not corrected but
// fall back to "mic", as the empty string does.
TEST(AudioSource, AnythingButTheThreeWordsBecomesMicAndBothRecordsBoth) {
    struct Row {
        const char* given;
        const char* stored;
        bool sys, mic;
    } rows[] = {
        {"mic", "mic", false, true}, {"sys", "sys", true, false}, {"both", "both", true, true},
        {"Mic", "mic", false, true}, {"", "mic", false, true},    {" both", "mic", false, true},
    };
    for (const auto& r : rows) {
        const std::string stored = normalize_audio_source(r.given);
        EXPECT_EQ(stored, r.stored) << r.given;
        // The flags are derived from the normalized word rather than the raw input, so " both"
        // ends up recording the microphone only.
        auto [sys, mic] = audio_flags(stored);
        EXPECT_EQ(sys, r.sys) << r.given;
        EXPECT_EQ(mic, r.mic) << r.given;
    }
}

// The time is now minus start minus the finished pauses, cut to whole seconds; while paused, the
// moment of the pause replaces now. Resumed after a 30 s pause, 45 - 30 gives 15. The result is
// unsigned, so a negative difference such as 5 - 20 has to become 0 before conversion or it would
// wrap to a huge number.
TEST(ElapsedSeconds, PausesAreLeftOutAndTheValueNeverGoesBelowZero) {
    const auto t0 = RecClock::time_point(1000s);
    struct Row {
        const char* name;
        // In the rows below, the handle's second value is the total of finished pauses and the
        // third is when the current pause began, nullopt while running.
        RecHandle h;
        RecClock::time_point now;
        std::uint64_t secs;
    } rows[] = {
        {"running 10.9 s", {t0, {}, std::nullopt, 1, RecKind::Audio, {}}, t0 + 10900ms, 10},
        {"paused at 10 s, 30 s later", {t0, {}, t0 + 10s, 1, RecKind::Audio, {}}, t0 + 40s, 10},
        {"resumed after a 30 s pause", {t0, 30s, std::nullopt, 1, RecKind::Audio, {}}, t0 + 45s, 15},
        {"59:59", {t0, {}, std::nullopt, 1, RecKind::Screen, {}}, t0 + 3599s, 3599},
        {"clock before the start", {t0, {}, std::nullopt, 1, RecKind::Screen, {}}, t0 - 5s, 0},
        {"paused more than ran", {t0, 20s, std::nullopt, 1, RecKind::Screen, {}}, t0 + 5s, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(elapsed_secs(r.h, r.now), r.secs) << r.name;
}

// A monitor's right edge is exclusive: the first covers x from 0 to 1919, so a cursor at 1920 is
// on the second. With an empty list the result is a fixed 1440x900 rectangle, so callers get a
// usable size even then.
TEST(Placement, MonitorUnderTheCursorWithItsFallbacks) {
    const std::vector<Rect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Row {
        const char* name;
        std::vector<Rect> monitors;
        Point cursor;
        Rect expected;
    } rows[] = {
        {"first", two, {10, 10}, two[0]},
        {"second", two, {2000, 500}, two[1]},
        {"left edge belongs to the second", two, {1920, 0}, two[1]},
        {"outside every monitor: the first", two, {5000, 5000}, two[0]},
        {"no monitors", {}, {10, 10}, {0, 0, 1440, 900}},
    };
    for (const auto& r : rows) {
        Rect m = monitor_rect_for(r.monitors, r.cursor);
        EXPECT_EQ(m.x, r.expected.x) << r.name;
        EXPECT_EQ(m.y, r.expected.y) << r.name;
        EXPECT_EQ(m.w, r.expected.w) << r.name;
        EXPECT_EQ(m.h, r.expected.h) << r.name;
    }
    // The card is anchored to the bottom right corner: its top left point lies 336 left of the
    // right edge (1440 - 336 = 1104) and 128 above the bottom (900 - 128 = 772).
    const Point card = reccard_position(Rect{0, 0, 1440, 900});
    EXPECT_EQ(card.x, 1104);
    EXPECT_EQ(card.y, 772);
    // The monitor's own x must be added after centring the 372 wide bar: (1280 - 372) / 2 = 454,
    // so the bar starts at 2374. Without the offset it would land on the first monitor.
    const Point bar = recbar_position(Rect{1920, 0, 1280, 1024});
    EXPECT_EQ(bar.x, 1920 + (1280 - 372) / 2.0);
    EXPECT_EQ(bar.y, 36);
}

// The bar is 52 high and keeps 3 for the region's outline plus a gap of 4. Above is tried first: a
// region at y 60 gives 60 - 59 = 1, which still fits. At y 10 that would be -49, off the monitor,
// so the bar goes below at 317. For the tall region, below would be 1077 and end at 1129, past
// 1080, so the usual place is kept despite the overlap.
TEST(Placement, BarKeepsOutOfTheRecordedRegion) {
    const Rect mon{0, 0, 1920, 1080};
    const double usual_x = (1920 - 372) / 2.0;
    struct Row {
        const char* name;
        std::optional<Rect> region;
        Point expected;
    } rows[] = {
        {"audio or whole display: the usual place", std::nullopt, {usual_x, 36}},
        {"region far from the bar", Rect{100, 500, 400, 300}, {usual_x, 36}},
        {"region under the bar with room above", Rect{700, 60, 400, 300}, {usual_x, 60 - 3 - 4 - 52}},
        {"region at the top: below it", Rect{700, 10, 400, 300}, {usual_x, 10 + 300 + 3 + 4}},
        {"region too tall for either: the usual place", Rect{10, 20, 1900, 1050}, {usual_x, 36}},
    };
    for (const auto& r : rows) {
        Point p = recbar_position_beside(mon, r.region);
        EXPECT_EQ(p.x, r.expected.x) << r.name;
        EXPECT_EQ(p.y, r.expected.y) << r.name;
        // Rows at the usual height are skipped, because the too tall region is allowed to overlap
        // the bar there.
        if (r.region && p.y != 36) {
            // The bar never meets the region or its outline.
            EXPECT_TRUE(p.y + 52 <= r.region->y - 3 || p.y >= r.region->y + r.region->h + 3) << r.name;
        }
    }
}

// Comparing the dumped text rather than parsed values pins the key order and the number form too,
// such as 0.0 instead of 0.
TEST(PagePayloads, TickAndCardKeepTheirKeyOrder) {
    RecTick idle;
    idle.source = "both";
    EXPECT_EQ(rec_tick_json(idle).dump(),
              R"({"mode":"setup","kind":"audio","secs":0,"paused":false,"level":0.0,"source":"both"})");
    RecTick running{true, RecKind::Screen, 12, true, 0.5, "mic"};
    EXPECT_EQ(rec_tick_json(running).dump(),
              R"({"mode":"recording","kind":"screen","secs":12,"paused":true,"level":0.5,"source":"mic"})");

    // Absent optionals are written as null and an empty list as [], so the keys stay present on
    // both failed and finished cards.
    RecCard failed;
    failed.seq = 3;
    failed.kind = RecKind::Audio;
    failed.error = "noMic";
    EXPECT_EQ(
        rec_card_json(failed).dump(),
        R"({"seq":3,"kind":"audio","path":"","name":"","duration":0.0,"error":"noMic","note":null,"parts":[]})");
    RecCard done{7,   RecKind::Screen, "/v/a-1.mp4", "a-1.mp4",
                 2.5, std::nullopt,    "broken",     {"/v/a-1.mp4", "/v/a-2.mp4"}};
    EXPECT_EQ(
        rec_card_json(done).dump(),
        R"({"seq":7,"kind":"screen","path":"/v/a-1.mp4","name":"a-1.mp4","duration":2.5,"error":null,"note":"broken","parts":["/v/a-1.mp4","/v/a-2.mp4"]})");
}

// Either an error or a note is enough for 8 seconds, and having both does not add up.
TEST(ResultCard, FailuresAndBrokenRecordingsStayLonger) {
    struct Row {
        std::optional<std::string> error, note;
        int seconds;
    } rows[] = {
        {std::nullopt, std::nullopt, 5},
        {"noScreen", std::nullopt, 8},
        {std::nullopt, "broken", 8},
        {"failed", "broken", 8},
    };
    for (const auto& r : rows) {
        RecCard c;
        c.error = r.error;
        c.note = r.note;
        EXPECT_EQ(card_seconds(c), r.seconds);
    }
}

// Only the permission text "microphone" leads to "noMic"; other permission texts, here "screen"
// and the unknown "x", lead to "noScreen".
TEST(StartFailure, RecorderErrorsBecomeTheCardCodes) {
    struct Row {
        PlatformError error;
        const char* code;
    } rows[] = {
        {PlatformError::unsupported("media"), "unsupported"},
        {PlatformError::no_permission("microphone"), "noMic"},
        {PlatformError::no_permission("screen"), "noScreen"},
        {PlatformError::no_permission("x"), "noScreen"},
        {PlatformError::failed("busy"), "failed"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(start_failure_code(r.error), r.code) << r.error.text;
}

TEST(RecordFolder, SettingAsWrittenElseTheVideosFolder) {
    // The tilde stays a literal character here; this function does not expand it to the home
    // folder.
    EXPECT_EQ(record_dir_or_default("~/rec"), fs::path("~/rec"));
    // Only the last path component is compared, since the folder above it depends on the machine.
    EXPECT_EQ(record_dir_or_default("").filename(), fs::path("Corvane Capture"));
}

// Gives each test its own temporary folder, so the exact file names used below cannot collide
// between tests or runs.
class StaleFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so the template must be a
        // writable array, not a pointer to a literal.
        char tmpl[] = "/tmp/kr-stale.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // A file of `size` bytes modified `age` ago (negative: in the future).
    void make(const std::string& name, std::size_t size, std::chrono::seconds age) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement.
        // That has to happen before the time is set below, since a later write would reset it to
        // now.
        std::ofstream(dir / name, std::ios::binary) << std::string(size, 'x');
        const auto t = std::chrono::system_clock::now() - age;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
        timespec times[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // symlink_status does not follow links, so a dangling link would still count as present.
    bool has(const std::string& name) const { return fs::exists(fs::symlink_status(dir / name)); }
    fs::path dir;
};

// All files are created first and one cleanup runs over the whole folder, because some rows depend
// on each other: a recording and the empty file reserving its name, or two parts of one recording.
TEST_F(StaleFiles, EveryEdgeCaseOfTheRecovery) {
    // Matches the number in the name of the ".cv-rec-777-" row, which marks that file as the
    // caller's own, so it stays although no lock is held on it.
    constexpr long own = 777;
    struct Row {
        const char* name;
        std::size_t size;
        std::chrono::seconds age;
        const char* left_as; // the name afterwards; "" = deleted
    } rows[] = {
        {".cv-rec-123-clip-1.mp4", 0, 31s, ""},
        {".cv-rec-124-talk-2.m4a", 10, 31s, "talk-2.m4a"},
        {".cv-rec-125-taken-1.mp4", 10, 60s, "taken-1 (2).mp4"},
        {".cv-rec-777-mine-1.mp4", 10, 60s, ".cv-rec-777-mine-1.mp4"},
        // No writer holds them: recovered at once, whatever their age.
        {".cv-rec-126-young-1.mp4", 10, 0s, "young-1.mp4"},
        {".cv-rec-127-future-1.mp4", 10, -60s, "future-1.mp4"},
        // A writer holds it (its lock), however old it looks.
        {".cv-rec-129-busy-1.mp4", 10, 3600s, ".cv-rec-129-busy-1.mp4"},
        // One file takes over the empty name reserved for it; a cut recording's reservation goes.
        {".cv-rec-130-res-1.mp4", 11, 60s, "res.mp4"},
        {"res.mp4", 0, 60s, "res.mp4"},
        {".cv-rec-131-cut-1.mp4", 10, 60s, "cut-1.mp4"},
        {".cv-rec-131-cut-2.mp4", 10, 60s, "cut-2.mp4"},
        {"cut.mp4", 0, 60s, ""},
        // A name with content is another file: never taken.
        {".cv-rec-132-kept-1.mp4", 10, 60s, "kept-1.mp4"},
        {"kept.mp4", 4, 60s, "kept.mp4"},
        {".cv-rec-128-clip-1.mov", 10, 60s, ".cv-rec-128-clip-1.mov"},
        {".cv-rec-nodash.mp4", 10, 60s, ".cv-rec-nodash.mp4"},
        {".cv-rec-.mp4", 10, 60s, ".cv-rec-.mp4"},
        {"plain.mp4", 0, 60s, "plain.mp4"},
    };
    // Occupies the name that the 125 row would get, forcing the " (2)" suffix. Its 5 bytes against
    // the recording's 10 let the size checks below tell the two files apart.
    make("taken-1.mp4", 5, 60s);
    for (const auto& r : rows)
        make(r.name, r.size, r.age);
    // The recorder of another process, still writing: it holds the lock.
    int writer = ::open((dir / ".cv-rec-129-busy-1.mp4").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // A flock lock belongs to the open file description, so it also conflicts with a separate open
    // in this same process; that lets the test play the other recorder without forking. The
    // cleanup must run before the descriptor is closed, as closing releases the lock.
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
    cleanup_stale_recordings_in(dir, own);
    ::close(writer);
    for (const auto& r : rows) {
        if (std::string(r.left_as).empty()) {
            EXPECT_FALSE(has(r.name)) << r.name << " was not deleted";
            continue;
        }
        EXPECT_TRUE(has(r.left_as)) << r.name << " should be " << r.left_as;
        // Where both names are equal the file was to be left alone, so the old name is checked for
        // absence only after a rename.
        if (std::string(r.left_as) != r.name) {
            EXPECT_FALSE(has(r.name)) << r.name << " is still there";
        }
    }
    EXPECT_EQ(fs::file_size(dir / "taken-1.mp4"), 5u) << "an existing file was replaced";
    EXPECT_EQ(fs::file_size(dir / "taken-1 (2).mp4"), 10u);
    // Existence alone would not prove the takeover, since res.mp4 was there as an empty file
    // beforehand; the 11 bytes can only come from the recording.
    EXPECT_EQ(fs::file_size(dir / "res.mp4"), 11u) << "the recording took over its reserved name";
    EXPECT_FALSE(has("res-1.mp4"));
    EXPECT_EQ(fs::file_size(dir / "kept.mp4"), 4u);
}

TEST_F(StaleFiles, AMissingFolderIsNoError) {
    // The fixture creates dir but not this subfolder. Returning without an exception is the whole
    // check; SUCCEED adds no condition of its own.
    cleanup_stale_recordings_in(dir / "absent", 1);
    SUCCEED();
}

} // namespace
} // namespace kr
