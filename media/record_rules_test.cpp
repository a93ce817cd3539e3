// The recorder's pure rules, one table per behaviour.
#include "record_level.h"
#include "record_queue.h"
#include "record_rules.h"
#include "record_screen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace {
using namespace cvm::rec;
namespace fs = std::filesystem;

namespace {
// Polls `ok` on the calling thread up to 400 times, 25 ms apart, so it gives up after about 10
// seconds. It returns at the first success, which keeps the passing case quick.
template <class F> bool record_wait(F ok) {
    for (int i = 0; i < 400; ++i) {
        if (ok())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}
} // namespace

TEST(RecordRules, PixelSizeNeverScalesUpAndKeepsEvenBoundedSides) {
    // The rows cover each limit in turn. 5120x2880 hits both at k = 0.75; 7680x1000 is bound by
    // the long side alone, k = 0.5, giving 3840x500. 1001x601 is not scaled and only loses its odd
    // pixels, and a side of 3 drops to 2.
    struct Row {
        double w, h;
        Size want;
    } rows[] = {
        {5120, 2880, {3840, 2160}}, {1001, 601, {1000, 600}}, {4, 4, {4, 4}},       {1920, 1080, {1920, 1080}},
        {3, 300, {2, 300}},          {2, 2, {2, 2}},           {7680, 1000, {3840, 500}}, {1000, 4000, {960, 3840}},
    };
    for (const Row& r : rows) {
        Size got = pixel_size(r.w, r.h);
        EXPECT_EQ(got.width, r.want.width) << r.w << "x" << r.h;
        EXPECT_EQ(got.height, r.want.height) << r.w << "x" << r.h;
    }
}

TEST(RecordRules, BitRateUsesClampedFpsButKeyFramesUseTheRequestedOne) {
    // At 1920x1080 there are 2,073,600 pixels, so 30 fps H.264 gives 30 * 2,073,600 * 0.1 =
    // 6,220,800 and HEVC 3,732,480. At 640x360 the formula gives 691,200, so the 2,000,000 floor
    // applies. The 5 and 120 fps rows tell the two rules apart: the rate uses 10 and 60, while the
    // key frame distance stays 10 and 240.
    struct Row {
        std::int64_t fps;
        Size size;
        bool hevc;
        std::int64_t rate, key;
    } rows[] = {
        {30, {1920, 1080}, false, 6'220'800, 60},
        {30, {640, 360}, false, 2'000'000, 60},
        {5, {1920, 1080}, false, 2'073'600, 10},   // rate computed with 10
        {120, {1920, 1080}, false, 12'441'600, 240}, // rate computed with 60
        {30, {1920, 1080}, true, 3'732'480, 60},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(video_bit_rate(r.fps, r.size, r.hevc), r.rate) << r.fps;
        EXPECT_EQ(key_frame_interval(r.fps), r.key) << r.fps;
    }
    EXPECT_EQ(clamp_fps(5), 10);
    EXPECT_EQ(clamp_fps(120), 60);
    EXPECT_EQ(clamp_fps(24), 24);
}

TEST(RecordRules, GrabQueueHoldsAboutTwentyFourMegabytesOfFramesBetweenThreeAndSix) {
    // The loop multiplies by 4 bytes a pixel. 1600x900 is 5,760,000 bytes, and 25,165,824 /
    // 5,760,000 rounds down to 4. For 3840x2160 not even one frame fits, so the lower bound of 3
    // decides; the 0x0 row covers the guard against dividing by zero.
    struct Row {
        std::size_t w, h, depth;
    } rows[] = {
        {640, 360, 6},   // small regions keep the most slack
        {1280, 720, 6},  // 3.7 MB a frame
        {1600, 900, 4},  // 5.8 MB
        {1920, 1080, 3}, // 8.3 MB: three frames, not six
        {3840, 2160, 3}, // never under three
        {0, 0, 6},
    };
    for (const Row& r : rows)
        EXPECT_EQ(grab_queue_depth(r.w * r.h * 4), r.depth) << r.w << "x" << r.h;
}

TEST(RecordRules, RegionIsCutToTheDisplayChosenByItsCentre) {
    // Two displays side by side, the second starting at pixel 1920, and one of 3840x2160 pixels
    // that measures 1920x1080 points at scale 2.
    std::vector<Display> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    std::vector<Display> hidpi = {{0, 0, 3840, 2160}};
    // In "centre on second" the request starts on the first display, but its centre is at 1800 +
    // 200 = 2000, so the second is chosen and the 120 points left of it are cut away: 280 remain.
    // In "scale 2 cut at the edge" the centre falls at pixel 4000, outside the display, so the
    // choice is the fallback to the first; 120x80 points still overlap it, so the cut region is
    // kept and not replaced by the whole display.
    struct Row {
        const char* name;
        const std::vector<Display>* displays;
        Rect points;
        int scale;
        std::size_t display;
        PixelRect want;
    } rows[] = {
        {"inside first", &two, {100, 100, 640, 360}, 1, 0, {100, 100, 640, 360}},
        {"centre on second", &two, {1800, 100, 400, 300}, 1, 1, {1920, 100, 280, 300}},
        {"3 points wide is whole display", &two, {10, 10, 3, 300}, 1, 0, {0, 0, 1920, 1080}},
        {"outside every display", &two, {5000, 5000, 100, 100}, 1, 0, {0, 0, 1920, 1080}},
        {"scale 2", &hidpi, {100, 50, 640, 360}, 2, 0, {200, 100, 1280, 720}},
        {"scale 2 cut at the edge", &hidpi, {1800, 1000, 400, 400}, 2, 0, {3600, 2000, 240, 160}},
    };
    for (const Row& r : rows) {
        auto chosen = choose_display(*r.displays, r.points, r.scale);
        // This must be an ASSERT: the lines below dereference `chosen`, so the test has to stop if
        // there is none.
        ASSERT_TRUE(chosen) << r.name;
        EXPECT_EQ(*chosen, r.display) << r.name;
        PixelRect got = source_rect((*r.displays)[*chosen], r.points, r.scale);
        EXPECT_EQ(got.x, r.want.x) << r.name;
        EXPECT_EQ(got.y, r.want.y) << r.name;
        EXPECT_EQ(got.width, r.want.width) << r.name;
        EXPECT_EQ(got.height, r.want.height) << r.name;
    }
    EXPECT_FALSE(choose_display({}, {0, 0, 10, 10}, 1));
}

TEST(RecordRules, LateTicksKeepTheirFramesOnTheFirstTicksGrid) {
    // 30 fps: a tick late by half an interval or more takes the next point of the grid, never its own time
    // (a grid restarted at each late tick shifts every later frame against the screen).
    constexpr std::int64_t p = 33'333'333, due = 1'000'000'000;
    // The rows sit on both sides of each rounding step. p is odd, so p / 2 is 16,666,666: one
    // nanosecond less keeps `due`, that value moves to due + p. The last row is ten periods and 5
    // ms late, and the 5 ms are under half a period, so it stays at the tenth point. A tick that
    // runs early keeps `due`.
    struct Row {
        std::int64_t now, want;
    } rows[] = {
        {due, due},                 {due - 1'000'000, due},        {due + p / 2 - 1, due},
        {due + p / 2, due + p},     {due + p - 1, due + p},        {due + p * 3 / 2 - 1, due + p},
        {due + p * 3 / 2, due + 2 * p}, {due + 10 * p + 5'000'000, due + 10 * p},
    };
    for (const Row& r : rows)
        EXPECT_EQ(grid_stamp(due, r.now, p), r.want) << "late by " << r.now - due << " ns";
    EXPECT_EQ(grid_stamp(due, due + 5, 0), due) << "no period";
}

TEST(RecordRules, AFrameReadLateIsStampedAtTheFirstTickAfterItsChange) {
    // 60 fps grid; the tick runs at `tick`, the screen changed at `change`, the last frame was at `previous`.
    constexpr std::int64_t p = 16'666'666, t0 = 1'000'000'000;
    // In "read 6 ticks late" the tick is 7p - 5 after the change; six whole periods fit, so the
    // stamp is 16p - 6p = 10p, the same as for a prompt read. With a change at 2p the grid point
    // would be 2p, before the frame at 8p, so the stamp is raised to 9p.
    struct Row {
        const char* name;
        std::int64_t tick, change, previous, want;
    } rows[] = {
        {"read at the first tick after the change", t0 + 10 * p, t0 + 9 * p + 5, t0 + 8 * p, t0 + 10 * p},
        {"read 6 ticks late", t0 + 16 * p, t0 + 9 * p + 5, t0 + 8 * p, t0 + 10 * p},
        {"a change exactly on a grid point", t0 + 16 * p, t0 + 12 * p, t0 + 8 * p, t0 + 12 * p},
        {"no earlier than a period after the last frame", t0 + 16 * p, t0 + 2 * p, t0 + 8 * p, t0 + 9 * p},
        {"a change seen after the tick", t0 + 16 * p, t0 + 17 * p, t0 + 8 * p, t0 + 16 * p},
        {"unknown change time", t0 + 16 * p, kNoStamp, t0 + 8 * p, t0 + 16 * p},
        {"the first frame takes its tick", t0 + 16 * p, t0 + 9 * p, kNoStamp, t0 + 16 * p},
    };
    for (const Row& r : rows)
        EXPECT_EQ(change_stamp(r.tick, r.change, r.previous, p), r.want) << r.name;
    // Period 0 has to return the tick before the division by the period is reached.
    EXPECT_EQ(change_stamp(t0 + 5, t0, t0 - 5, 0), t0 + 5) << "no period";
}

TEST(RecordRules, AFrameIsStampedWhenTheServerReadItWithinItsRoundTrip) {
    constexpr std::int64_t ms = 1'000'000, t0 = 1'000'000'000;
    // Each row lets one bound decide. A server time 45 ms before the sending is raised to t0, and
    // one 30 ms after the answer is lowered to the answer. In "after the previous frame" the
    // server says 2 ms, but the previous frame was at 4 ms, so the stamp is 5 ms.
    struct Row {
        const char* name;
        std::int64_t server, sent, answered, previous, want;
    } rows[] = {
        {"the server's time", t0 + 40 * ms, t0, t0 + 90 * ms, t0 - 33 * ms, t0 + 40 * ms},
        {"a stale server clock: not before the read was sent", t0 - 45 * ms, t0, t0 + 90 * ms, t0 - 80 * ms,
         t0},
        {"not after its answer came", t0 + 120 * ms, t0, t0 + 90 * ms, t0 - 33 * ms, t0 + 90 * ms},
        {"after the previous frame", t0 + 2 * ms, t0, t0 + 5 * ms, t0 + 4 * ms, t0 + 5 * ms},
        {"the first frame", t0 + 3 * ms, t0, t0 + 5 * ms, kNoStamp, t0 + 3 * ms},
        {"no server time", kNoStamp, t0, t0 + 5 * ms, t0 - 33 * ms, kNoStamp},
    };
    for (const Row& r : rows)
        EXPECT_EQ(read_stamp(r.server, r.sent, r.answered, r.previous), r.want) << r.name;
}

TEST(RecordRules, AFrameIsStampedWhenItsPictureWasLastDrawn) {
    // A read shows the screen as of its newest drawing, which stays on screen until the read.
    constexpr std::int64_t ms = 1'000'000, t0 = 1'000'000'000;
    // In the first row drawing at t0 wins over a read at 150 ms, since the lower bound is only
    // -199 ms. In "the previous frame 1 ms before the read" that frame is at 149.5 ms, so a full 1
    // ms step would give 150.5 ms; the cap at the read makes it 150 ms. A drawing at 155 ms,
    // between read and answer, moves the stamp to 155 ms, and one at 170 ms stops at the answer,
    // 160 ms.
    struct Row {
        const char* name;
        std::int64_t drawn, read, answered, previous, want;
    } rows[] = {
        {"drawn, then read 150 ms later", t0, t0 + 150 * ms, t0 + 160 * ms, t0 - 200 * ms, t0},
        {"drawn in the same ms as the read", t0 + 150 * ms, t0 + 150 * ms, t0 + 160 * ms, t0 - 200 * ms,
         t0 + 150 * ms},
        {"no earlier than 1 ms after the previous frame", t0 - 210 * ms, t0 + 150 * ms, t0 + 160 * ms,
         t0 - 200 * ms, t0 - 199 * ms},
        {"the previous frame 1 ms before the read", t0, t0 + 150 * ms, t0 + 160 * ms, t0 + 149 * ms + 500'000,
         t0 + 150 * ms},
        {"drawn between the read's marker and the read", t0 + 155 * ms, t0 + 150 * ms, t0 + 160 * ms,
         t0 - 200 * ms, t0 + 155 * ms},
        {"never after the answer", t0 + 170 * ms, t0 + 150 * ms, t0 + 160 * ms, t0 - 200 * ms, t0 + 160 * ms},
        {"nothing drawn since the previous frame", kNoStamp, t0 + 150 * ms, t0 + 160 * ms, t0 - 200 * ms,
         t0 + 150 * ms},
        {"no read time", t0, kNoStamp, t0 + 160 * ms, t0 - 200 * ms, kNoStamp},
        {"the first frame takes its read", t0, t0 + 150 * ms, t0 + 160 * ms, kNoStamp, t0 + 150 * ms},
        {"the first frame drawn after its marker", t0 + 155 * ms, t0 + 150 * ms, t0 + 160 * ms, kNoStamp,
         t0 + 155 * ms},
    };
    for (const Row& r : rows)
        EXPECT_EQ(drawn_stamp(r.drawn, r.read, r.answered, r.previous), r.want) << r.name;
}

TEST(RecordRules, RequestDecodingIsStrictExceptForTheTwoOptionalKeys) {
    // Every required key except "fps", without the braces, so that each row can close the object
    // with its own frame rate and optional keys.
    const std::string base = R"("kind":"screen","path":"/tmp/a.mp4","x":0,"y":0,"w":10,"h":10,)"
                             R"("sys":false,"mic":false,"clicks":false,"cursor":true,"hevc":false)";
    // A null optional key must decode just like a missing one, while a present key of the wrong
    // type fails the whole request. The last row is valid JSON but an array, not an object.
    struct Row {
        std::string text;
        bool ok;
    } rows[] = {
        {"{" + base + R"(,"fps":30})", true},
        {"{" + base + R"(,"fps":30,"segment":null,"camera":null})", true},
        {"{" + base + R"(,"fps":30,"segment":60,"camera":true})", true},
        {"{" + base + "}", false},                                  // no fps
        {"{" + base + R"(,"fps":30.5})", false},                   // fraction
        {"{" + base + R"(,"fps":30,"camera":"yes"})", false},      // wrong type
        {"[1]", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(decode_rec_request(r.text.c_str()).has_value(), r.ok) << r.text;
    EXPECT_FALSE(decode_rec_request(nullptr));
}

TEST(RecordRules, TemporaryAndFinalNames) {
    // final_segment_path looks at the real file system, so the names need a real folder; the
    // process id in it keeps test runs going on at the same time apart.
    fs::path dir = fs::temp_directory_path() / ("kr-rec-names-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto parts = file_parts((dir / "clip.mp4").string(), false);
    EXPECT_EQ(temp_segment_path(parts, 4711, 1), dir / ".cv-rec-4711-clip-1.mp4");
    auto bare = file_parts((dir / "clip").string(), false);
    EXPECT_EQ(temp_segment_path(bare, 4711, 1), dir / ".cv-rec-4711-clip-1.mp4");
    auto audio = file_parts((dir / "voice").string(), true);
    EXPECT_EQ(temp_segment_path(audio, 7, 2), dir / ".cv-rec-7-voice-2.m4a");
    // Never cut: the requested path as it is, even without an extension.
    EXPECT_EQ(final_segment_path((dir / "clip").string(), bare, 0, 1), dir / "clip");
    // With cuts above 0 the number is added even to the first segment; clip-1.mp4 does not exist
    // yet, so the first candidate is taken.
    EXPECT_EQ(final_segment_path((dir / "clip.mp4").string(), parts, 2, 1), dir / "clip-1.mp4");
    // Each stream is a temporary that closes at the end of its statement, so both files exist
    // before the call below. With "clip-2" and "clip-2 (2)" taken, the search has to go on to 3.
    std::ofstream(dir / "clip-2.mp4") << "x";
    std::ofstream(dir / "clip-2 (2).mp4") << "x";
    EXPECT_EQ(final_segment_path((dir / "clip.mp4").string(), parts, 2, 2), dir / "clip-2 (3).mp4");
    EXPECT_EQ(mix_temp_path(dir / "clip.mp4", 9), dir / ".cv-mix-9-clip.mp4");
    fs::remove_all(dir);
}

} // namespace

namespace {
using cvm::rec::SampleFormat;

// `raw` below takes its argument by `auto`, which cannot be deduced from a braced list; these
// helpers give the list a concrete vector type and so fix the size of its elements.
std::vector<float> floats(std::initializer_list<float> v) {
    return v;
}
std::vector<std::int16_t> shorts(std::initializer_list<std::int16_t> v) {
    return v;
}
} // namespace

TEST(RecordLevel, PeakReadsEveryFourthValueOfFloatAndSixteenBitSound) {
    struct Row {
        const char* name;
        std::vector<unsigned char> bytes;
        SampleFormat format;
        float peak;
    };
    // Copies the values' bytes in the machine's own order, so the result stays valid after the
    // temporary vector passed in is gone.
    auto raw = [](const auto& v) {
        const auto* p = reinterpret_cast<const unsigned char*>(v.data());
        return std::vector<unsigned char>(p, p + v.size() * sizeof(v[0]));
    };
    // In the first row only values 0 and 4 count, 0.25 and -0.5, so the peak is 0.5 although 0.9
    // appears four times. In the 16-bit row 16384 / 32768 = 0.5 beats 8192 / 32768 = 0.25, and the
    // 32767s are skipped. The last row has three bytes, one short of a float.
    const Row rows[] = {
        {"float: values 1-3 of each four are not read", raw(floats({0.25f, 0.9f, 0.9f, 0.9f, -0.5f, 0.9f})),
         SampleFormat::Float32, 0.5f},
        {"float: a negative peak counts by its size", raw(floats({-0.75f, 0, 0, 0, 0.1f})), SampleFormat::Float32,
         0.75f},
        {"float: above full scale is passed on (the meter caps it)", raw(floats({1.5f})), SampleFormat::Float32,
         1.5f},
        {"16-bit: -32768 is exactly 1", raw(shorts({-32768, 0, 0, 0})), SampleFormat::Int16, 1.0f},
        {"16-bit: every fourth, scaled by 2^-15", raw(shorts({16384, 32767, 32767, 32767, 8192})),
         SampleFormat::Int16, 0.5f},
        {"another format reads 0", raw(floats({0.9f})), SampleFormat::Other, 0.0f},
        {"an empty buffer reads 0", {}, SampleFormat::Float32, 0.0f},
        {"a partial last value is not read", {0, 0, 0x80}, SampleFormat::Float32, 0.0f},
    };
    // data() of an empty vector may or may not be null, so the empty row passes nullptr explicitly
    // and tests that case every time.
    for (const Row& r : rows)
        EXPECT_FLOAT_EQ(cvm::rec::sound_peak(r.bytes.empty() ? nullptr : r.bytes.data(), r.bytes.size(), r.format),
                        r.peak)
            << r.name;
}

TEST(RecordLevel, MeterRisesAtOnceDecaysByPointEightAndCapsAtOne) {
    struct Row {
        const char* name;
        float level, peak, after;
    };
    // The new level is the larger of the peak and 0.8 of the old level, capped at 1: from 0.5 a
    // peak of 0.1 leaves 0.4, while from 0.1 a peak of 0.7 gives 0.7.
    const Row rows[] = {
        {"rises at once to a louder peak", 0.1f, 0.7f, 0.7f},
        {"a quieter packet leaves 0.8 of the level", 0.5f, 0.1f, 0.4f},
        {"silence leaves 0.8 of the level", 0.5f, 0.0f, 0.4f},
        {"1.5 reads as 1", 0.0f, 1.5f, 1.0f},
        {"1.5 over a full level still reads 1", 1.0f, 1.5f, 1.0f},
    };
    for (const Row& r : rows)
        EXPECT_FLOAT_EQ(cvm::rec::meter_after_packet(r.level, r.peak), r.after) << r.name;
    // Two status reads without sound between them: x, then 0.6 x.
    EXPECT_FLOAT_EQ(cvm::rec::meter_after_read(0.5f), 0.3f);
}

TEST(RecordLevel, SilenceBringsTheMeterToZero) {
    // Decaying by packets and by reads alike, the level reaches 0 itself, not the smallest float.
    float by_packets = 1.0f, by_reads = 1.0f;
    // Multiplying by 0.8 alone reaches the smallest float after some 460 rounds and then sticks
    // there, because rounding brings it back to the same value. 2000 rounds go well past that
    // point, so only a cut-off to zero can pass.
    for (int i = 0; i < 2000; ++i) {
        by_packets = cvm::rec::meter_after_packet(by_packets, 0.0f);
        by_reads = cvm::rec::meter_after_read(by_reads);
    }
    // EXPECT_EQ is deliberate here: EXPECT_FLOAT_EQ accepts values a few units in the last place
    // apart and would take the smallest float for 0.
    EXPECT_EQ(by_packets, 0.0f);
    EXPECT_EQ(by_reads, 0.0f);
    // Together with the next line this brackets the floor: 5e-5 must vanish and 2e-4 must pass
    // unchanged.
    EXPECT_EQ(cvm::rec::meter_after_packet(0.0f, 5e-5f), 0.0f) << "a peak below the floor is silence";
    EXPECT_FLOAT_EQ(cvm::rec::meter_after_packet(0.0f, 2e-4f), 2e-4f);
}

TEST(RecordQueue, TasksRunInOrderOnOneThreadWithTicksBetweenAndNothingAfterShutdown) {
    std::atomic<int> ticks{0};
    // These ids and `seen` are plain variables without a lock. That holds because they are written
    // on the worker and read through `sync`, or while nothing is queued that writes them.
    std::thread::id tick_thread;
    std::vector<int> seen; // touched only on the queue
    std::thread::id task_thread;
    {
        // The queue is declared after everything its tick and tasks capture by reference, so its
        // destructor ends the worker while those variables still exist.
        cvm::rec::SerialQueue q(std::chrono::milliseconds(10), [&] {
            tick_thread = std::this_thread::get_id();
            ++ticks;
        });
        std::vector<std::thread> posters;
        for (int t = 0; t < 4; ++t)
            posters.emplace_back([&q, &seen, &task_thread, t] {
                for (int i = 0; i < 100; ++i)
                    q.post([&seen, &task_thread, t, i] {
                        // The value encodes poster and position: 2057 is task 57 of poster 2, and
                        // v / 1000 gives the poster back in the check below.
                        task_thread = std::this_thread::get_id();
                        seen.push_back(t * 1000 + i);
                    });
            });
        // The posters must be joined first: `sync` adds its task at the back, so it counts all 400
        // only if they are already queued.
        for (auto& p : posters)
            p.join();
        // A wait for a result sees every task posted before it.
        EXPECT_EQ(q.sync([&] { return seen.size(); }), 400u);
        // Tasks of different posters may interleave in any way, so order is checked for one poster
        // at a time. Reading `seen` here is sound because the `sync` above has returned and no
        // queued task writes to it now.
        for (int t = 0; t < 4; ++t) {
            int last = -1;
            for (int v : seen)
                if (v / 1000 == t) {
                    EXPECT_GT(v, last) << "one poster's tasks keep their order";
                    last = v;
                }
        }
        // `sync` returns before the next tick is due, so the count is polled; the 25 ms pause
        // between polls leaves room for the 10 ms period.
        EXPECT_TRUE(record_wait([&] { return q.sync([&] { return ticks.load(); }) >= 2; }));
        // The ids are compared on the queue because a tick may be writing tick_thread at that
        // moment. Both are set by now, after 400 tasks and at least two ticks.
        EXPECT_EQ(q.sync([&] { return task_thread == tick_thread; }), true);
        // Shut down explicitly so that the two calls below meet a closed queue; the destructor
        // calls shutdown again, which finds no thread left to join.
        q.shutdown();
        q.post([&] { seen.push_back(-1); });
        // After the worker has gone a wait runs on the caller's thread.
        EXPECT_EQ(q.sync([&] { return std::this_thread::get_id(); }), std::this_thread::get_id());
    }
    EXPECT_EQ(seen.size(), 400u) << "a post after shutdown is dropped";
}

TEST(RecordFrames, ABehindEncoderLosesTheOldestWaitingFrameNeverTheReadAboutToHappen) {
    // The grab reads a change as it happens; a frame kept waiting for room would show a later screen under
    // the change's earlier stamp, and the picture would run ahead of the sound.
    cvm::rec::FrameQueue queue(3);
    // Fills the queue to its capacity of 3 with nothing taken out, as when the encoder stands
    // still.
    for (std::int64_t ns = 1; ns <= 3; ++ns) {
        auto f = queue.acquire();
        ASSERT_TRUE(f);
        f->ns = ns;
        queue.submit(std::move(*f));
    }
    // Each further frame must still get a buffer at once, at the cost of the oldest waiting one: 4
    // pushes out 1 and 5 pushes out 2, hence two dropped.
    for (std::int64_t ns = 4; ns <= 5; ++ns) {
        auto f = queue.acquire();
        ASSERT_TRUE(f) << "a full queue still gives the grab a buffer";
        f->ns = ns;
        queue.submit(std::move(*f));
    }
    EXPECT_EQ(queue.dropped(), 2u);
    std::vector<std::int64_t> kept;
    // try_pop gives an empty result once nothing waits, which ends the loop.
    while (auto f = queue.try_pop())
        kept.push_back(f->ns);
    EXPECT_EQ(kept, (std::vector<std::int64_t>{3, 4, 5})) << "the newest frames, in order";
    // Closed only after it has been emptied, so the refusal below comes from the closing and not
    // from a full queue.
    queue.close();
    EXPECT_FALSE(queue.acquire()) << "a closed queue gives nothing";
}
