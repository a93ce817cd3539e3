// The segment writer's sound placement: sample counts stay continuous under stamp jitter, and a sound card
// running off the monotonic clock is corrected against it instead of drifting away.
#include "record_segment.h"

#include "testing/record_rig.h"

#include <gtest/gtest.h>

#include <random>

namespace {
using namespace cvm::rec;
namespace fs = std::filesystem;

struct Made {
    fs::path file;
    double duration = 0;
    std::vector<float> samples;
};

// Writes `seconds` of a phase-continuous 440 Hz tone in 20 ms packets whose stamps follow a clock running
// `skew` faster than the samples, with up to `jitter_ms` of random error on each stamp.
// Samples between `mute_from` and `mute_to` seconds (on the samples' own count) are silent.
Made write_tone(const fs::path& dir, const char* name, double seconds, double skew, double jitter_ms,
                double mute_from = -1, double mute_to = -1) {
    Made m;
    m.file = dir / name;
    SegmentSpec spec;
    spec.file = m.file;
    spec.audio_only = true;
    spec.sys = true;
    std::string code;
    auto seg = Segment::open(spec, code);
    EXPECT_TRUE(seg) << code;
    if (!seg)
        return m;
    const std::int64_t start = 1'000'000'000;
    seg->begin(start);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> jitter(-jitter_ms, jitter_ms);
    std::vector<float> packet(960 * 2);
    std::int64_t n = 0;
    for (std::int64_t total = std::int64_t(seconds * 48000); n < total; n += 960) {
        for (int i = 0; i < 960; ++i) {
            double t = double(n + i) / 48000;
            bool mute = t >= mute_from && t < mute_to;
            packet[2 * i] = packet[2 * i + 1] = mute ? 0.0f : 0.25f * float(std::sin(2 * M_PI * 440 * t));
        }
        double at = double(n) / 48000 * (1 + skew) + jitter(rng) / 1000;
        seg->write_sound(SoundKind::System, packet.data(), 960, start + std::int64_t(at * 1e9));
    }
    std::int64_t end = start + std::int64_t(double(n) / 48000 * (1 + skew) * 1e9);
    EXPECT_TRUE(seg->finish(end));
    m.duration = std::stod(record_rig::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                           record_rig::q(m.file)));
    m.samples = record_rig::audio_of(m.file);
    return m;
}

// 5 ms windows after the first 50 ms whose level falls far below the tone's: inserted silence.
int quiet_windows(const std::vector<float>& s) {
    int quiet = 0;
    for (std::size_t i = 2400; i + 240 <= s.size() - 4800; i += 240) {
        double sum = 0;
        for (std::size_t j = i; j < i + 240; ++j)
            sum += double(s[j]) * s[j];
        if (std::sqrt(sum / 240) < 0.05)
            ++quiet;
    }
    return quiet;
}

TEST(RecordSegment, SoundFollowsTheMonotonicClockWithoutGapsFromJitter) {
    fs::path dir = fs::temp_directory_path() / ("kr-seg-" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Row {
        const char* name;
        double skew, jitter_ms;
        double want_duration;
        bool gaps_allowed;
    } rows[] = {
        {"steady clock", 0.0, 0.0, 10.0, false},
        {"stamps jitter 10 ms: count kept", 0.0, 10.0, 10.0, false},
        {"card 1 % slow: clock wins", 0.01, 2.0, 10.1, true},
        {"card 1 % fast: clock wins", -0.01, 2.0, 9.9, false},
    };
    for (const Row& r : rows) {
        Made m = write_tone(dir, (std::string(r.name).substr(0, 4) + std::to_string(r.skew) + ".m4a").c_str(), 10.0,
                            r.skew, r.jitter_ms);
        EXPECT_NEAR(m.duration, r.want_duration, 0.05) << r.name;
        if (!r.gaps_allowed) {
            EXPECT_EQ(quiet_windows(m.samples), 0) << r.name;
        }
    }
    fs::remove_all(dir);
}

// Where the tone comes back after the mute: the first sample above half its level after `after` seconds.
double onset(const std::vector<float>& s, double after) {
    for (std::size_t i = std::size_t(after * 48000); i < s.size(); ++i)
        if (std::fabs(s[i]) > 0.125f)
            return double(i) / 48000;
    return -1;
}

TEST(RecordSegment, SoundCardClockSlightlyOffIsFollowedSampleBySampleWithoutAStep) {
    // 500 ppm over 30 s moves the tone's return by 14.75 ms: under the 30 ms that re-anchors, so a writer
    // keeping the count alone leaves it where the card put it.
    fs::path dir = fs::temp_directory_path() / ("kr-seg-follow-" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Row {
        const char* name;
        double skew;
    } rows[] = {{"slow card", 0.0005}, {"fast card", -0.0005}};
    Made steady = write_tone(dir, "steady.m4a", 30.0, 0.0, 1.0, 29.0, 29.5);
    double base = onset(steady.samples, 29.2);
    ASSERT_GT(base, 29.4);
    for (const Row& r : rows) {
        Made m = write_tone(dir, (std::string(r.name).substr(0, 4) + ".m4a").c_str(), 30.0, r.skew, 1.0, 29.0, 29.5);
        double moved = (onset(m.samples, 29.2) - base) * 1000, want = 29.5 * r.skew * 1000;
        EXPECT_NEAR(moved, want, 5.0) << r.name << ": the tone returns " << moved << " ms off the steady file";
        // The mute's edges may fall into one 5 ms window more or less; a re-anchor inserts 30 ms or more.
        EXPECT_LE(std::abs(quiet_windows(m.samples) - quiet_windows(steady.samples)), 1)
            << r.name << ": silence was inserted";
    }
    fs::remove_all(dir);
}
} // namespace
