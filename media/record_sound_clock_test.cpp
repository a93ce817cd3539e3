// Sound stamps from the sample count: a sound card off the monotonic clock, latency figures that slide,
// late and bunched reads, and samples the server lost; then the same clock feeding a real segment file over
// ten simulated minutes, where each beep must stay with its flash.
#include "record_segment.h"
#include "record_sound_clock.h"

#include "testing/record_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

namespace {
using namespace cvm::rec;
namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr std::int64_t kPacket = 960; // 20 ms reads
constexpr double kStart = 5.0;        // monotonic seconds when the stream starts

// A simulated capture stream: what the server delivers and what it says about it.
struct Card {
    const char* name;
    double ppm;                 // the card's rate off nominal against the monotonic clock
    double latency_slide_ppm;   // the latency figures' error grows by this against elapsed time
    double latency_noise_ms;    // and jumps around by up to this
    double stall_every_s = 0;   // every so often the reader is held up ...
    double stall_ms = 0;        // ... this long, and then reads what piled up at once
    double lose_at_s = -1;      // half a second of samples the server drops
    double settle_s = 0;        // the figures stay 400 ms off for this long, then come right over 0.5 s
    double wander_ms = 0;       // the figures' error moves to this over the first 1.5 s, and stays
    double first_ms = 0;        // the very first packet's figure is this far off
    double ahead_ms = 0;        // a monitor: its sound can be read this long before it is played
    double swing_at_s = -1;     // from then the figures are swing_ms off for swing_s, then right again
    double swing_ms = 0;
    double swing_s = 0;
};

struct Packet {
    std::int64_t first;      // the card's index of the first sample (lost ones counted)
    std::int64_t frames;
    double heard;            // when its first sample really was heard, monotonic seconds
    double read;             // when the reader got it
    double latency;          // what the server says
};

double heard_at(const Card& c, std::int64_t n) {
    return kStart + double(n) / (kRate * (1 + c.ppm * 1e-6));
}

// Calls `each` for every packet of `seconds` of sound, in read order.
void simulate(const Card& c, double seconds, const std::function<void(const Packet&)>& each) {
    std::mt19937 rng(11);
    std::exponential_distribution<double> late(1 / 0.002);
    std::uniform_real_distribution<double> noise(-c.latency_noise_ms / 1000, c.latency_noise_ms / 1000);
    double last_read = 0;
    bool lost = false;
    for (std::int64_t n = 0; heard_at(c, n) - kStart < seconds; n += kPacket) {
        if (!lost && c.lose_at_s >= 0 && heard_at(c, n) - kStart >= c.lose_at_s) {
            lost = true;
            n += kRate / 2;
        }
        Packet p{n, kPacket, heard_at(c, n), 0, 0};
        double ready = heard_at(c, n + kPacket) - c.ahead_ms / 1000;
        p.read = ready + 0.001 + late(rng);
        if (c.stall_every_s > 0) {
            double into = std::fmod(ready - kStart, c.stall_every_s);
            if (into < c.stall_ms / 1000)
                p.read = std::max(p.read, ready - into + c.stall_ms / 1000);
        }
        p.read = std::max(p.read, last_read);
        last_read = p.read;
        double said = p.heard + (p.heard - kStart) * c.latency_slide_ppm * 1e-6 + noise(rng);
        double since = p.heard - kStart;
        if (c.settle_s > 0 && since < c.settle_s + 0.5)
            said -= 0.400 * std::clamp((c.settle_s + 0.5 - since) / 0.5, 0.0, 1.0);
        said += c.wander_ms / 1000 * std::min(since / 1.5, 1.0);
        if (n == 0)
            said += c.first_ms / 1000;
        if (c.swing_at_s >= 0 && since >= c.swing_at_s && since < c.swing_at_s + c.swing_s)
            said += c.swing_ms / 1000;
        p.latency = p.read - said;
        each(p);
    }
}

std::int64_t ns(double s) {
    return std::int64_t(std::llround(s * 1e9));
}

TEST(SoundClock, StampsStayOnTheCardsClockWhateverTheLatencyFiguresAndReadTimesDo) {
    const Card cards[] = {
        {"steady card, honest figures", 0, 0, 0.5},
        {"card 300 ppm fast", 300, 0, 0.5},
        {"card 300 ppm slow", -300, 0, 0.5},
        {"latency figures slide -47 ppm", 0, -47, 0.5},
        {"card 250 ppm fast, figures slide +60 ppm, 3 ms noise", 250, 60, 3.0},
        {"reads held up 300 ms every 7 s", -200, -47, 1.0, 7.0, 300},
        {"figures 400 ms off for the first 1.5 s", 100, 0, 1.0, 0, 0, -1, 1.5},
        {"figures 400 ms off for the first 6 s", -100, -47, 2.0, 0, 0, -1, 6.0},
        {"figures wander 7 ms over the first 1.5 s", 100, 0, 1.0, 0, 0, -1, 0, 7},
    };
    for (const Card& c : cards) {
        SoundClock clock(kRate);
        double worst = 0, worst_step = 0, prev_err = 0;
        bool first = true;
        simulate(c, 30 * 60, [&](const Packet& p) {
            double stamp = double(clock.stamp(p.frames, ns(p.read), ns(p.latency))) / 1e9;
            double err = (stamp - p.heard) * 1000;
            // The first seconds follow the figures, whatever they say.
            if (p.heard - kStart < c.settle_s + 1)
                return;
            worst = std::max(worst, std::fabs(err));
            // Past them the stamps move with the count alone.
            if (p.heard - kStart > 11 && !first)
                worst_step = std::max(worst_step, std::fabs(err - prev_err));
            prev_err = err;
            first = false;
        });
        // Over half an hour the figures' slide alone would be 85 ms and a 300 ppm card 540 ms.
        EXPECT_LT(worst, 3.0) << c.name << ": a stamp was " << worst << " ms from when its sound was heard";
        // Stamps move with the count: no step between two packets, so the writer never re-anchors.
        EXPECT_LT(worst_step, 1.0) << c.name << ": the stamps stepped by " << worst_step << " ms";
        EXPECT_NEAR(clock.ppm(), c.ppm, 5) << c.name;
        EXPECT_EQ(clock.replaced(), 0) << c.name;
    }
}

// A stream's first figures: the very first one several ms off the next, then a wander of several ms from
// the start while the samples come on time (as a monitor source's do). Followed, they stretched the sound by
// thousands of ppm, which garbles a tone. Packets are held while the clock settles, as the capture does, and
// every stamp of the first twelve seconds must stay with the card.
TEST(SoundClock, TheFirstSecondsHoldTheirPlaceWhileTheFiguresWander) {
    Card rows[] = {
        {"the first figure 8 ms late", 0, 0, 0.5},
        {"the first figure 9 ms early", 0, 0, 0.5},
        {"figures wander 7 ms later", 50, 0, 0.5},
        {"figures wander 7 ms earlier, 2 ms noise", -50, 0, 2.0},
    };
    rows[0].first_ms = 8;
    rows[1].first_ms = -9;
    rows[2].wander_ms = 7;
    rows[3].wander_ms = -7;
    rows[3].first_ms = 5;
    for (Card& c : rows)
        c.ahead_ms = 20;
    for (const Card& c : rows) {
        SoundClock clock(kRate);
        std::vector<std::pair<std::int64_t, double>> held; // count, when heard
        double worst = 0;
        auto check = [&](double stamp_s, double heard) {
            worst = std::max(worst, std::fabs(stamp_s - heard) * 1000);
        };
        simulate(c, 12, [&](const Packet& p) {
            std::int64_t count = clock.count();
            double stamp = double(clock.stamp(p.frames, ns(p.read), ns(p.latency))) / 1e9;
            if (clock.settling()) {
                held.emplace_back(count, p.heard);
                return;
            }
            for (auto [n, heard] : held)
                check(double(clock.at(n)) / 1e9, heard);
            held.clear();
            check(stamp, p.heard);
        });
        EXPECT_LT(worst, 2.0) << c.name << ": a stamp was " << worst << " ms from when its sound was heard";
    }
}

// The worst distance in ms between a stamp and when its sound was heard, over the packets heard more than
// `after_s` into a stream of `seconds`.
double worst_stamp_error_after(SoundClock& clock, const Card& c, double seconds, double after_s) {
    double worst = 0;
    simulate(c, seconds, [&](const Packet& p) {
        double stamp = double(clock.stamp(p.frames, ns(p.read), ns(p.latency))) / 1e9;
        if (p.heard - kStart > after_s)
            worst = std::max(worst, std::fabs(stamp - p.heard) * 1000);
    });
    return worst;
}

// A loaded machine: the figures of a monitor source jump by tens of ms for a second or two late in the
// stream's first seconds, and come back, while its samples keep arriving on time. Placed for good by those
// figures, every later beep was that far from its flash for the rest of the recording.
TEST(SoundClock, FiguresThatSwingJustBeforeThePlacementIsFixedDoNotPlaceItForGood) {
    Card rows[] = {
        {"figures 45 ms early from 8.5 s for 1.5 s", 50, 0, 1.0},
        {"figures 45 ms early from 8.8 s for 1.2 s, 2 ms noise", -50, 0, 2.0},
        {"figures 30 ms late from 9 s for 1.2 s", 0, -47, 1.0},
    };
    rows[0].swing_at_s = 8.5, rows[0].swing_ms = -45, rows[0].swing_s = 1.5;
    rows[1].swing_at_s = 8.8, rows[1].swing_ms = -45, rows[1].swing_s = 1.2;
    rows[2].swing_at_s = 9.0, rows[2].swing_ms = 30, rows[2].swing_s = 1.2;
    for (Card& c : rows) {
        c.ahead_ms = 20;
        SoundClock clock(kRate);
        const double worst = worst_stamp_error_after(clock, c, 60, 11);
        EXPECT_LT(worst, 3.0) << c.name << ": past the first seconds a stamp was " << worst
                              << " ms from when its sound was heard";
    }
}

TEST(SoundClock, SamplesLostByTheServerArePlacedAgainFromTheLatencyFigures) {
    // Half a second missing from the count: every later stamp would be 500 ms early.
    Card c{"loses 0.5 s at 120 s", 150, 0, 1.0, 0, 0, 120};
    SoundClock clock(kRate);
    const double worst_after = worst_stamp_error_after(clock, c, 300, 122);
    EXPECT_EQ(clock.replaced(), 1);
    EXPECT_LT(worst_after, 3.0) << "after the loss a stamp was " << worst_after << " ms off";
}

// Ten simulated minutes into a real segment file: a 64x64 video at 10 fps that turns white for one frame on
// every whole second, and system sound from a card 300 ppm fast, whose latency figures slide by -47 ppm, with
// a 50 ms beep at each whole second. Every beep must start within a few ms of its flash, at the end as at
// the start.
TEST(SoundClock, BeepsStayWithTheirFlashesOverTenMinutesOfACardOffTheClock) {
    fs::path dir = fs::temp_directory_path() / ("kr-sound-clock-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const Card card{"card 300 ppm fast", 300, -47, 1.0, 11.0, 200};
    const double seconds = 600;
    SegmentSpec spec;
    spec.file = dir / "clip.mp4";
    spec.width = spec.height = spec.src_width = spec.src_height = 64;
    spec.fps = 10;
    spec.sys = true;
    std::string code;
    auto seg = Segment::open(spec, code);
    ASSERT_TRUE(seg) << code;
    const std::int64_t start = ns(kStart);
    seg->begin(start);

    std::vector<std::uint8_t> black(64 * 64 * 4, 0), white(64 * 64 * 4, 0xff);
    std::int64_t frame = 0;
    auto video_until = [&](double t) {
        for (; kStart + double(frame) / 10 <= t; ++frame)
            seg->write_video(frame % 10 == 0 ? white.data() : black.data(), 64 * 4, ns(kStart + double(frame) / 10));
    };
    SoundClock clock(kRate);
    std::vector<float> pcm(kPacket * 2);
    simulate(card, seconds, [&](const Packet& p) {
        video_until(p.read);
        for (std::int64_t i = 0; i < p.frames; ++i) {
            // The beep starts where the card's clock reaches each whole second of monotonic time.
            double t = heard_at(card, p.first + i) - kStart;
            double into = t - std::floor(t);
            float v = into < 0.05 ? 0.5f * float(std::sin(2 * M_PI * 1000 * into)) : 0.0f;
            pcm[2 * i] = pcm[2 * i + 1] = v;
        }
        seg->write_sound(SoundKind::System, pcm.data(), p.frames, clock.stamp(p.frames, ns(p.read), ns(p.latency)));
    });
    video_until(kStart + seconds);
    ASSERT_TRUE(seg->finish(ns(kStart + seconds))) << seg->detail();

    // The flashes' times in the file, from the video's own stamps.
    std::vector<double> flashes;
    {
        std::string pts = record_rig::run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of "
                                          "csv=p=0 " + record_rig::q(spec.file));
        std::string lumas = record_rig::run("ffmpeg -nostdin -v error -i " + record_rig::q(spec.file) +
                                            " -map 0:v:0 -fps_mode passthrough -vf scale=1:1,format=gray -f rawvideo "
                                            "- 2>/dev/null");
        std::vector<double> times = record_rig::numbers_in(pts);
        ASSERT_EQ(times.size(), lumas.size());
        for (std::size_t i = 0; i < times.size(); ++i)
            if (std::uint8_t(lumas[i]) > 128)
                flashes.push_back(times[i]);
    }
    double audio_start = std::atof(record_rig::run("ffprobe -v error -select_streams a:0 -show_entries "
                                                   "stream=start_time -of csv=p=0 " + record_rig::q(spec.file))
                                       .c_str());
    std::vector<double> beeps = record_rig::beep_onsets(record_rig::audio_of(spec.file), audio_start);
    ASSERT_GE(flashes.size(), 590u);
    ASSERT_GE(beeps.size(), 590u);
    double lo = 1e9, hi = -1e9;
    std::size_t paired = 0;
    for (double f : flashes) {
        // The file's first AAC frame starts from silence: its beep is not read cleanly.
        if (f < 0.5)
            continue;
        auto it = std::lower_bound(beeps.begin(), beeps.end(), f - 0.5);
        if (it == beeps.end() || *it > f + 0.5)
            continue;
        double off = (*it - f) * 1000;
        lo = std::min(lo, off);
        hi = std::max(hi, off);
        ++paired;
    }
    EXPECT_GE(paired, 589u);
    // The beep's first loud sample comes a few samples after its start; AAC's delay is already removed.
    EXPECT_GT(lo, -4.0) << "a beep came " << -lo << " ms before its flash";
    EXPECT_LT(hi, 4.0) << "a beep came " << hi << " ms after its flash";
    EXPECT_LT(hi - lo, 4.0) << "beeps moved by " << hi - lo << " ms against their flashes";
    fs::remove_all(dir);
}
} // namespace
