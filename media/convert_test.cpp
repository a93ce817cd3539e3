// Conversion jobs: the rules on their own, then whole jobs over files made by the ffmpeg tool, their outputs
// read back with ffprobe and a GIF reader.
#include "convert_job.h"
#include "testing/convert_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace convert_fixtures;

const Sources& src() {
    return shared_sources(fs::path(KR_BINARY_DIR) / "test-media" / "convert");
}

// A fresh output folder per test.
struct Folder {
    fs::path dir;
    // The process id keeps two runs of the test program apart and the test's name keeps its tests
    // apart. The folder is emptied first, since an ended process with the same id could have left
    // one behind.
    Folder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() /
              ("kr-convert-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Folder() { fs::remove_all(dir); }
    fs::path operator/(const std::string& name) const { return dir / name; }
    // Everything in the folder, hidden files included.
    std::vector<std::string> names() const {
        // directory_iterator gives no particular order and does not skip dot files. Callers
        // therefore compare lists of at most one name, and a forgotten partial file shows up as an
        // extra entry.
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(dir))
            n.push_back(e.path().filename().string());
        return n;
    }
};

// The dumped text is a temporary that lives until the call returns, which suffices because
// convert_job does not return before its job is done.
json run(const json& job, Recorder& rec) {
    return cvm::convert_job(job.dump().c_str(), &Recorder::call, &rec);
}
json run(const json& job) {
    Recorder rec;
    return run(job, rec);
}

json with(json job, const json& changes) {
    for (auto& [k, v] : changes.items())
        job[k] = v;
    return job;
}

// ---- rules ----

TEST(ConvertJob, DecodingRejectsEveryMissingOrMistypedKey) {
    // The unchanged job has to pass first; otherwise the rejections below could come from some
    // other fault in it.
    json good = job("/in.mp4", "/out.mp4", "mp4");
    ASSERT_TRUE(cvm::decode_job(good.dump().c_str()));
    struct Row {
        const char* key;
        json wrong;
    } rows[] = {{"input", 1},        {"output", false},  {"format", nullptr}, {"height", 1.5},
                {"quality", 3},      {"mute", 0},        {"start", "0"},      {"end", true},
                {"gifWidth", "480"}, {"gifFps", 10.5}};
    for (const auto& r : rows) {
        json missing = good;
        missing.erase(r.key);
        EXPECT_FALSE(cvm::decode_job(missing.dump().c_str())) << "without " << r.key;
        json mistyped = with(good, {{r.key, r.wrong}});
        EXPECT_FALSE(cvm::decode_job(mistyped.dump().c_str())) << r.key << " as " << r.wrong.dump();
    }
    EXPECT_TRUE(cvm::decode_job(with(good, {{"extra", 1}, {"start", 1}}).dump().c_str()))
        << "an integer is a number; other keys are ignored";
    EXPECT_FALSE(cvm::decode_job(nullptr));
    EXPECT_FALSE(cvm::decode_job("[]"));
}

TEST(ConvertJob, BadJobNeverCallsTheProgressFunction) {
    json good = job(src().av, "/tmp/never.mp4", "mp4");
    json no_fps = good;
    no_fps.erase("gifFps");
    // One key missing, JSON cut short, and no text: all three are turned away before a Reporter
    // exists, so not even the opening 0.0 is sent.
    for (const std::string& text : {no_fps.dump(), std::string("{"), std::string("")}) {
        Recorder rec;
        EXPECT_EQ(cvm::convert_job(text.c_str(), &Recorder::call, &rec),
                  (json{{"ok", false}, {"code", "badJob"}}));
        EXPECT_TRUE(rec.values.empty());
    }
    EXPECT_EQ(cvm::convert_job(good.dump().c_str(), nullptr, nullptr), (json{{"ok", false}, {"code", "badJob"}}))
        << "a missing progress function is a bad call";
}

TEST(ConvertJob, ProgressRuleClampsStepsAndCancels) {
    // Row one: 0.005 is a full step from 0, 0.0099 is only 0.0049 further and is dropped, 0.0101
    // is 0.0051 further and passes. Row two: -1 becomes 0 and is dropped, 2 becomes 1. Row three:
    // 1 is let through each time, without a step. The last two rows go silent after the call that
    // answers 0.
    struct Row {
        std::vector<double> fed;
        std::vector<double> called;
        int cancel_on_call; // 1-based call that answers 0; 0 never
    } rows[] = {
        {{0.001, 0.004, 0.005, 0.0099, 0.0101}, {0.005, 0.0101}, 0},
        {{-1, 0.5, 0.502, 2}, {0.5, 1}, 0},
        {{0.995, 1, 1}, {0.995, 1, 1}, 0},
        {{0.1, 0.2, 0.3}, {0.1}, 1},
        {{0.1, 0.2, 0.3, 1}, {0.1, 0.2}, 2},
    };
    for (const auto& r : rows) {
        struct Ctx {
            std::vector<double> got;
            int cancel_on;
        } ctx{{}, r.cancel_on_call};
        cvm::Reporter rep(
            +[](void* c, double f) -> std::int32_t {
                auto* x = static_cast<Ctx*>(c);
                x->got.push_back(f);
                return static_cast<int>(x->got.size()) == x->cancel_on ? 0 : 1;
            },
            &ctx);
        for (double f : r.fed)
            rep.report(f);
        // finish adds one more 1.0, even straight after a reported 1, but says nothing once the
        // job is cancelled; hence the extra value only for rows that never cancel.
        rep.finish();
        std::vector<double> want = r.called;
        if (r.cancel_on_call == 0)
            want.push_back(1.0);
        EXPECT_EQ(ctx.got, want) << "row fed " << r.fed.size();
        EXPECT_EQ(rep.cancelled(), r.cancel_on_call != 0);
    }
}

TEST(ConvertJob, TimeRangeRule) {
    struct Row {
        // Start 20 of 10 is pulled back to 10, and an empty or reversed range (5 to 5, 6 to 3)
        // gets the minimum of 0.1 s. 50 is cut to 10, leaving 9 s from 1; an end of 0 or -1 means
        // the source's end. 2.0004 x 600 is 1200.24, which rounds to 1200, so 2 s.
        double d, start, end, want_start, want_length;
    } rows[] = {
        {10, 0, 0, 0, 10},     {10, 2, 5, 2, 3},     {10, -3, 4, 0, 4},   {10, 20, 0, 10, 0.1},
        {10, 5, 5, 5, 0.1},    {10, 6, 3, 6, 0.1},   {10, 1, 50, 1, 9},   {10, 0, -1, 0, 10},
        {2.0004, 0, 0, 0, 2}, // on the 1/600 s grid
    };
    for (const auto& r : rows) {
        auto range = cvm::job_range(r.d, r.start, r.end);
        EXPECT_NEAR(range.start, r.want_start, 1e-9) << r.d << " " << r.start << " " << r.end;
        EXPECT_NEAR(range.duration, r.want_length, 1e-9) << r.d << " " << r.start << " " << r.end;
    }
}

TEST(ConvertJob, OutputSizeRule) {
    // A quarter turn in the display matrix format: 65536 is 1.0 in the first two columns, and 1 <<
    // 30 is 1.0 in the last. output_size reads only the four entries for turn and scale, so the
    // shift entries can be 0.
    const std::int32_t quarter[9] = {0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30};
    // Heights of 0, -5 and 2160 leave 1920x1080 alone: the first two ask for no limit and the
    // third is above the shorter side. The turned row has a shown size of 1080x1920, so 720 gives
    // a scale of 2/3 and stored sides of 1280x720. A 1x1 picture rises to 2x2.
    struct Row {
        int w, h;
        const std::int32_t* matrix;
        std::int64_t height;
        int want_w, want_h;
    } rows[] = {
        {1920, 1080, nullptr, 720, 1280, 720},  {1920, 1080, nullptr, 1080, 1920, 1080},
        {1920, 1080, nullptr, 0, 1920, 1080},   {1920, 1080, nullptr, -5, 1920, 1080},
        {1920, 1080, nullptr, 2160, 1920, 1080}, {1920, 1080, quarter, 720, 1280, 720},
        {1921, 1080, nullptr, 0, 1922, 1080},   {1, 1, nullptr, 0, 2, 2},
        {1000, 750, nullptr, 500, 666, 500}, // 666.67 -> 666 (2 x round(333.33))
        {1010, 606, nullptr, 303, 506, 304}, // 505 and 303 are halves: away from zero
    };
    for (const auto& r : rows) {
        auto s = cvm::output_size(r.w, r.h, r.matrix, r.height);
        EXPECT_EQ(s.width, r.want_w) << r.w << "x" << r.h << " to " << r.height;
        EXPECT_EQ(s.height, r.want_h) << r.w << "x" << r.h << " to " << r.height;
    }
}

TEST(ConvertJob, BitRateFormula) {
    // The base is 921600 pixels x 30 x 0.07 = 1935360, and HEVC takes 0.6 of it. At 12 fps the
    // budget uses 24, giving 1548288. 29.97 gives 1933424.64, where the fraction is cut, and the
    // unknown quality "x" counts as medium.
    struct Row {
        cvm::Size size;
        double nominal_fps;
        const char* quality;
        bool hevc;
        std::int64_t want;
    } rows[] = {
        {{1280, 720}, 30, "medium", false, 1935360}, {{1280, 720}, 30, "medium", true, 1161216},
        {{1280, 720}, 30, "high", false, 3317760},   {{1280, 720}, 30, "small", false, 1105920},
        {{1280, 720}, 12, "medium", false, 1548288}, // budgeted at 24
        {{1280, 720}, 0, "medium", false, 1935360},  // unknown: 30
        {{1280, 720}, 29.97, "x", false, 1933424},   // truncated
    };
    for (const auto& r : rows)
        EXPECT_EQ(cvm::video_bit_rate(r.size, cvm::budget_fps(r.nominal_fps), r.quality, r.hevc), r.want)
            << r.nominal_fps << " " << r.quality << " " << r.hevc;
    EXPECT_EQ(cvm::audio_bit_rate("small"), 96000);
    EXPECT_EQ(cvm::audio_bit_rate("medium"), 160000);
    EXPECT_EQ(cvm::audio_bit_rate("high"), 160000);
}

TEST(ConvertJob, GifPlanRule) {
    // Frames are fps x seconds rounded up: 10 x 0.25 = 2.5 becomes 3, and 1 x 0.1 becomes 1. 30 x
    // 100 = 3000 is cut to 1200. A width of 1279 is the largest kept as it is; 0, -1 and 4000 all
    // become 1280.
    struct Row {
        std::int64_t fps, width;
        double seconds;
        int want_fps, want_frames, want_width;
    } rows[] = {
        {0, 480, 10, 1, 10, 480},      {60, 0, 10, 30, 300, 1280},   {15, 4000, 10, 15, 150, 1280},
        {30, 1279, 100, 30, 1200, 1279}, {30, 1280, 2, 30, 60, 1280}, {-4, -1, 0.1, 1, 1, 1280},
        {10, 1, 0.25, 10, 3, 1},
    };
    for (const auto& r : rows) {
        auto p = cvm::gif_plan(r.fps, r.width, r.seconds);
        EXPECT_EQ(p.fps, r.want_fps) << r.fps;
        EXPECT_EQ(p.frames, r.want_frames) << r.fps << " " << r.seconds;
        EXPECT_EQ(p.width_limit, r.want_width) << r.width;
    }
    for (int fps : {1, 7, 10, 15, 24, 29, 30}) {
        // Delays are added up over 1200 frames, the most a plan can hold, to show that rounding
        // does not drift. Each sum may be off by half a centisecond, 5 ms: at 7 fps the first
        // frame ends at 14 instead of 14.29, which is 2.9 ms early.
        int total = 0;
        for (int i = 0; i < 1200; ++i) {
            int d = cvm::gif_delay_cs(i, fps);
            total += d;
            EXPECT_LE(std::abs(total * 10.0 - (i + 1) * 1000.0 / fps), 5.0) << fps << " frame " << i;
        }
    }
}

// ---- whole jobs ----

struct Shape {
    int width = 0, height = 0;
    std::string codec;
    bool audio = false;
    double rotation = 0;
};

Shape shape(const fs::path& file) {
    json p = probe(file);
    Shape s;
    if (const json* v = stream_of(p, "video")) {
        s.width = (*v)["width"];
        s.height = (*v)["height"];
        s.codec = (*v)["codec_name"];
        s.rotation = rotation(*v);
    }
    s.audio = stream_of(p, "audio") != nullptr;
    return s;
}

TEST(Transcode, SizeCodecTracksAndTurn) {
    Folder out;
    // A turned source keeps its turn as rotation data: the portrait row stores 1280x720 with 90
    // degrees instead of turning the pixels. Format names are compared exactly, so HEVC in
    // capitals gives H.264.
    struct Row {
        const char* name;
        fs::path source;
        json changes;
        Shape want;
    } rows[] = {
        {"hd to 720", src().hd, {{"height", 720}}, {1280, 720, "h264", true, 0}},
        {"hd kept at 1080", src().hd, {{"height", 1080}}, {1920, 1080, "h264", true, 0}},
        {"hd never enlarged", src().hd, {{"height", 2160}}, {1920, 1080, "h264", true, 0}},
        {"portrait stays portrait", src().portrait, {{"height", 720}}, {1280, 720, "h264", false, 90}},
        {"odd width made even", src().odd, {{"height", 0}}, {1922, 1080, "h264", false, 0}},
        {"hevc only for hevc", src().av, {{"format", "hevc"}}, {640, 360, "hevc", true, 0}},
        {"HEVC spelled otherwise is h264", src().av, {{"format", "HEVC"}}, {640, 360, "h264", true, 0}},
        {"mute leaves the sound out", src().av, {{"mute", true}}, {640, 360, "h264", false, 0}},
        {"no source sound, no track", src().silent, {}, {320, 240, "h264", false, 0}},
    };
    int k = 0;
    for (const auto& r : rows) {
        // Files are numbered by row. The checks after the loop open out0.mp4 (the first row, with
        // sound) and out5.mp4 (the HEVC row), so a row added before those shifts the numbers they
        // rely on.
        fs::path file = out / ("out" + std::to_string(k++) + ".mp4");
        json reply = run(with(job(r.source, file, "mp4"), r.changes));
        ASSERT_EQ(reply, (json{{"ok", true}})) << r.name;
        Shape s = shape(file);
        EXPECT_EQ(s.width, r.want.width) << r.name;
        EXPECT_EQ(s.height, r.want.height) << r.name;
        EXPECT_EQ(s.codec, r.want.codec) << r.name;
        EXPECT_EQ(s.audio, r.want.audio) << r.name;
        EXPECT_EQ(s.rotation, r.want.rotation) << r.name;
        EXPECT_TRUE(index_first(file)) << r.name << ": written for streaming";
    }
    // Source sound becomes stereo AAC at 44.1 kHz; H.264 is High profile.
    fs::path file = out / "out0.mp4";
    json p = probe(file);
    const json* a = stream_of(p, "audio");
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["codec_name"], "aac");
    EXPECT_EQ((*a)["channels"], 2);
    EXPECT_EQ((*a)["sample_rate"], "44100");
    EXPECT_EQ((*stream_of(p, "video"))["profile"], "High");
    json hevc = probe(out / "out5.mp4");
    ASSERT_TRUE(stream_of(hevc, "video"));
    EXPECT_EQ((*stream_of(hevc, "video"))["codec_tag_string"], "hvc1");
}

TEST(Transcode, SmallQualityLowersBothBitRates) {
    Folder out;
    struct Row {
        const char* quality;
        double audio_kbit;
    } rows[] = {{"medium", 160}, {"high", 160}, {"small", 96}};
    // Video rates are collected per quality and compared with each other after the loop, since an
    // encoder only aims at its target. With 0.04, 0.07 and 0.12 the neighbours stand at about 0.57
    // and 0.58 of each other, and the limit of 0.8 leaves room for deviation.
    std::map<std::string, double> video;
    for (const auto& r : rows) {
        fs::path file = out / (std::string(r.quality) + ".mp4");
        ASSERT_EQ(run(with(job(src().long_av, file, "mp4"), {{"quality", r.quality}, {"end", 4}})),
                  (json{{"ok", true}}));
        json p = probe(file);
        ASSERT_TRUE(stream_of(p, "audio") && stream_of(p, "video")) << r.quality;
        EXPECT_NEAR(std::stod((*stream_of(p, "audio"))["bit_rate"].get<std::string>()) / 1000, r.audio_kbit,
                    r.audio_kbit * 0.25)
            << r.quality;
        video[r.quality] = std::stod((*stream_of(p, "video"))["bit_rate"].get<std::string>());
    }
    // 0.04 : 0.07 : 0.12 of the same budget.
    EXPECT_LT(video["small"], video["medium"] * 0.8);
    EXPECT_LT(video["medium"], video["high"] * 0.8);
}

TEST(Transcode, TimeRangeStartsTheOutput) {
    Folder out;
    // An end of 0 runs to the end of the 2 s source. Start 50 lies beyond it, so job_range moves
    // it to the end and gives the minimum 0.1 s.
    struct Row {
        double start, end;
        double want_seconds;
    } rows[] = {{0, 0, 2.0}, {0.5, 1.5, 1.0}, {1.0, 0, 1.0}, {50, 0, 0.1}};
    int k = 0;
    for (const auto& r : rows) {
        fs::path file = out / ("r" + std::to_string(k++) + ".mp4");
        ASSERT_EQ(run(with(job(src().av, file, "mp4"), {{"start", r.start}, {"end", r.end}})),
                  (json{{"ok", true}}))
            << r.start;
        json p = probe(file);
        const json* v = stream_of(p, "video");
        ASSERT_TRUE(v);
        EXPECT_NEAR(std::stod((*v)["duration"].get<std::string>()), r.want_seconds, 0.1) << r.start;
        // The output's own clock begins at 0 even for a range that starts later in the source;
        // carrying the source times over would show up here as 0.5 or 1.0.
        EXPECT_NEAR(std::stod((*v).value("start_time", "0")), 0.0, 0.05) << r.start;
        const json* a = stream_of(p, "audio");
        ASSERT_TRUE(a) << r.start;
        // The 0.1 s past the end of the media holds the last picture but no sound.
        if (r.want_seconds >= 0.5) {
            EXPECT_NEAR(std::stod((*a)["duration"].get<std::string>()), r.want_seconds, 0.1) << r.start;
        }
    }
}

TEST(Transcode, SoundThatBeginsLateStaysInStep) {
    Folder out;
    // From 0.5 on, half a second of silence and one second of sound remain, 1.5 s together.
    struct Row {
        const char* format;
        double start;
        double want_sound;
    } rows[] = {{"mp4", 0, 2.0}, {"mp4", 0.5, 1.5}, {"m4a", 0, 2.0}};
    for (const auto& r : rows) {
        fs::path file = out / (std::string("late.") + r.format);
        ASSERT_EQ(run(with(job(src().late_sound, file, r.format), {{"start", r.start}})), (json{{"ok", true}}));
        json p = probe(file);
        const json* a = stream_of(p, "audio");
        ASSERT_TRUE(a) << r.format;
        // Silence stands in for the second without sound, so the sound still ends with the picture.
        EXPECT_NEAR(std::stod((*a)["duration"].get<std::string>()), r.want_sound, 0.1) << r.format << r.start;
    }
}

TEST(Transcode, ProgressOrderAndLimits) {
    Folder out;
    Recorder rec;
    ASSERT_EQ(run(job(src().av, out / "p.mp4", "mp4"), rec), (json{{"ok", true}}));
    ASSERT_GE(rec.values.size(), 3u);
    EXPECT_EQ(rec.values.front(), 0.0);
    EXPECT_EQ(rec.values.back(), 1.0);
    EXPECT_EQ(rec.threads.front(), std::this_thread::get_id()) << "0.0 on the caller's thread";
    EXPECT_EQ(rec.threads.back(), std::this_thread::get_id()) << "1.0 on the caller's thread";
    // First and last are left out: they come from begin and finish on the caller's thread, while
    // those between come from the job. The 1e-12 takes up the rounding of subtracting two doubles
    // that lie exactly one step apart.
    for (std::size_t i = 1; i + 1 < rec.values.size(); ++i) {
        EXPECT_LE(rec.values[i], 0.99);
        EXPECT_GE(rec.values[i] - rec.values[i - 1], 0.005 - 1e-12);
        EXPECT_NE(rec.threads[i], std::this_thread::get_id()) << "the job reports from its own thread";
    }
    EXPECT_GT(rec.values[rec.values.size() - 2], 0.9) << "the video pump reported up to the end";
    EXPECT_FALSE(rec.overlapped);
}

// ---- codes ----

TEST(ConvertCodes, EveryFailureHasItsCode) {
    Folder out;
    fs::path missing_dir = out / "no" / "such";
    struct Row {
        const char* name;
        json job;
        std::string code;
    } rows[] = {
        {"video of a sound file", job(src().wav, out / "a.mp4", "mp4"), "noVideo"},
        {"gif of a sound file", job(src().wav, out / "a.gif", "gif"), "noVideo"},
        {"sound of a silent video", job(src().silent, out / "a.m4a", "m4a"), "noAudio"},
        {"undecodable video", job(src().alien, out / "b.mp4", "mp4"), "unsupported"},
        {"decoder refuses to start", job(src().unreadable, out / "b2.mp4", "mp4"), "read: Invalid argument"},
        {"gif: decoder refuses to start", job(src().unreadable, out / "b3.gif", "gif"), "read: Invalid argument"},
        {"missing source", job(out / "nothing.mp4", out / "c.mp4", "mp4"),
         "failed: No such file or directory"},
        {"not a media file", job(out / "notes.mp4", out / "c2.mp4", "mp4"),
         "failed: Invalid data found when processing input"},
        {"mp4 into a missing folder", job(src().av, missing_dir / "d.mp4", "mp4"),
         "write: No such file or directory"},
        {"m4a into a missing folder", job(src().av, missing_dir / "d.m4a", "m4a"),
         "write: No such file or directory"},
        {"gif into a missing folder", job(src().av, missing_dir / "d.gif", "gif"), "write"},
        {"output without a file name", job(src().av, "", "mp4"), "write: Invalid argument"},
        {"output naming a folder", job(src().av, out / "sub" / "", "mp4"), "write: Invalid argument"},
        {"gif of a range without frames", with(job(src().late, out / "e.gif", "gif"), {{"start", 2.0}}),
         "empty"},
    };
    std::ofstream(out / "notes.mp4") << "not media";
    for (const auto& r : rows) {
        Recorder rec;
        EXPECT_EQ(run(r.job, rec), (json{{"ok", false}, {"code", r.code}})) << r.name;
        EXPECT_FALSE(fs::exists(r.job["output"].get<std::string>())) << r.name;
        ASSERT_FALSE(rec.values.empty()) << r.name;
        EXPECT_EQ(rec.values.front(), 0.0) << r.name;
        EXPECT_NE(rec.values.back(), 1.0) << r.name << ": 1.0 only on success";
    }
    // One look after all rows is enough: a partial file left by any of them would still be here,
    // since sweeps pass over files of the running process.
    auto names = out.names();
    EXPECT_EQ(names, std::vector<std::string>{"notes.mp4"}) << "no partial file is left behind";
}

TEST(ConvertCodes, DamagedDataIsSkippedAndTheJobGoesOn) {
    Folder out;
    // The ffmpeg tool converts the same file to the end: frames it cannot decode are left out.
    ASSERT_TRUE(ff("-i " + q(src().damaged) + " -c:v libx264 -preset ultrafast -c:a aac " + q(out / "peer.mp4")));
    // The tool's result sets the expected length. The check for more than 11 s makes sure it got
    // through the damage itself; a tool that stopped early would make the comparison below
    // meaningless.
    const double peer = seconds(probe(out / "peer.mp4"));
    ASSERT_GT(peer, 11.0);
    for (const char* format : {"mp4", "hevc", "m4a", "gif"}) {
        Recorder rec;
        fs::path file = out / (std::string("d.") + format);
        json j = with(job(src().damaged, file, format), {{"gifWidth", 160}});
        EXPECT_EQ(run(j, rec), (json{{"ok", true}})) << format;
        ASSERT_TRUE(fs::exists(file)) << format;
        if (std::string(format) != "gif")
            EXPECT_NEAR(seconds(probe(file)), peer, 1.0) << format << ": converted to the end";
        EXPECT_EQ(rec.values.back(), 1.0) << format;
    }
}

TEST(ConvertCodes, CancelOnTheFirstCallLeavesNothing) {
    Folder out;
    for (const char* format : {"mp4", "hevc", "m4a", "gif"}) {
        Recorder rec;
        // The answer 0 to the opening call is kept by the Reporter before the job thread starts,
        // so the job ends at its first check.
        rec.answer_first = 0;
        fs::path file = out / (std::string("x.") + format);
        EXPECT_EQ(run(job(src().av, file, format), rec), (json{{"ok", false}, {"code", "cancelled"}})) << format;
        EXPECT_EQ(rec.values, std::vector<double>{0.0}) << format;
        EXPECT_TRUE(out.names().empty()) << format;
    }
}

TEST(ConvertCodes, CancelMidwayStopsAndLeavesNoFile) {
    Folder out;
    struct Row {
        const char* format;
        fs::path source;
    } rows[] = {
        // hevc: frames are still inside the encoder at the cancel; the sanitized run sees whether any leak.
        {"mp4", src().long_av}, {"hevc", src().long_av}, {"m4a", src().long_wav}, {"gif", src().long_av}};
    for (const auto& [format, source] : rows) {
        Recorder rec;
        rec.cancel_at = 0.3;
        json j = with(job(source, out / (std::string("c.") + format), format), {{"gifFps", 30}});
        EXPECT_EQ(run(j, rec), (json{{"ok", false}, {"code", "cancelled"}})) << format;
        EXPECT_TRUE(out.names().empty()) << format << ": " << (out.names().empty() ? "" : out.names()[0]);
        ASSERT_GE(rec.values.size(), 2u) << format;
        EXPECT_GE(rec.values.back(), 0.3) << format;
        // Exactly one value may reach 0.3, because report drops everything after an answer of 0.
        EXPECT_EQ(std::count_if(rec.values.begin(), rec.values.end(), [](double v) { return v >= 0.3; }), 1)
            << format << ": the call that cancelled is the last one";
        EXPECT_LT(rec.values.back(), 0.5) << format;
        EXPECT_FALSE(rec.overlapped) << format;
    }
}

TEST(ConvertCodes, AnExistingOutputIsReplacedOnlyByACompleteResult) {
    Folder out;
    fs::path file = out / "keep.mp4";
    std::ofstream(file) << "old";
    Recorder cancel;
    cancel.cancel_at = 0.3;
    // Had the job written straight to its output, the old text would be gone by the time of the
    // cancel.
    EXPECT_EQ(run(job(src().long_av, file, "mp4"), cancel)["code"], "cancelled");
    {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text, "old") << "a cancelled job leaves the old file as it was";
    }
    EXPECT_EQ(run(job(src().av, file, "mp4")), (json{{"ok", true}}));
    EXPECT_EQ(shape(file).width, 640);
    EXPECT_EQ(out.names(), std::vector<std::string>{"keep.mp4"});
}

TEST(ConvertCodes, PartialFilesOfDeadProcessesAreSwept) {
    Folder out;
    // The child ends at once, through _exit so that it runs none of the parent's exit handlers.
    // waitpid is needed too: an ended child that has not been waited for still answers kill with
    // signal 0, and the sweep would take it for running.
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    std::string dead = ".cv-conv-" + std::to_string(child) + "-old.mp4.part";
    // This process and process 1 must keep their files: the first is skipped by its id, the second
    // answers kill with success or EPERM. The other two names lack a number or the prefix and are
    // not read as partial files at all.
    std::string mine = ".cv-conv-" + std::to_string(::getpid()) + "-other.mp4.part";
    std::string alive = ".cv-conv-1-init.mp4.part";
    for (const auto& n : {dead, mine, alive, std::string(".cv-conv-x-y.part"), std::string("a.part")})
        std::ofstream(out / n) << "x";
    const std::string partial = cvm::partial_path(out / "v.mp4").filename().string();
    EXPECT_TRUE(partial.starts_with(".cv-conv-" + std::to_string(::getpid()) + "-")) << partial;
    EXPECT_TRUE(partial.ends_with(".part")) << partial;
    EXPECT_EQ(cvm::partial_path(out / std::string(200, 'x')).filename().string().size(), partial.size())
        << "the partial name does not grow with the output's";
    EXPECT_NE(cvm::partial_path(out / "v.mp4"), cvm::partial_path(out / "v.mp4"));
    // No direct call to the sweep: the job itself cleans the output's folder as part of its run.
    ASSERT_EQ(run(job(src().silent, out / "v.mp4", "mp4")), (json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(out / dead));
    for (const auto& n : {mine, alive, std::string(".cv-conv-x-y.part"), std::string("a.part")})
        EXPECT_TRUE(fs::exists(out / n)) << n;
}

TEST(ConvertCodes, OutputNamesUpToTheFolderLimitAreWritten) {
    Folder out;
    // 78 Chinese characters of 3 bytes, as a long title gives: with its extension 238 to 239 bytes.
    std::string title;
    for (int i = 0; i < 78; ++i)
        title += "\xe8\xa7\x86";
    // 78 x 3 bytes make 234, and the extension brings 238. The last row fills the 255 bytes that
    // common file systems allow, so a partial name built by adding to the output's name would not
    // fit; partial_path leaves that name out and keeps its own length.
    struct Row {
        std::string name;
        fs::path source;
        const char* format;
    } rows[] = {
        {title + ".mp4", src().silent, "mp4"},
        {title + ".gif", src().silent, "gif"},
        {title + ".m4a", src().av, "m4a"},
        {std::string(251, 'n') + ".mp4", src().silent, "hevc"}, // 255 bytes, the longest a name can be
    };
    for (const auto& r : rows) {
        EXPECT_EQ(run(job(r.source, out / r.name, r.format)), (json{{"ok", true}})) << r.name.size() << " bytes";
        EXPECT_TRUE(fs::exists(out / r.name)) << r.format;
    }
}

TEST(ConvertCodes, TwoConversionsAtOnceEachWithItsOwnProgress) {
    Folder out;
    // Each thread has a Recorder and a reply of its own, and both are read only after the joins,
    // so the test needs no lock.
    Recorder a, b;
    json ra, rb;
    std::thread ta([&] { ra = run(job(src().av, out / "a.mp4", "mp4"), a); });
    std::thread tb([&] { rb = run(with(job(src().gif_src, out / "b.gif", "gif"), {{"gifFps", 10}}), b); });
    ta.join();
    tb.join();
    EXPECT_EQ(ra, (json{{"ok", true}}));
    EXPECT_EQ(rb, (json{{"ok", true}}));
    for (Recorder* r : {&a, &b}) {
        ASSERT_GE(r->values.size(), 3u);
        EXPECT_EQ(r->values.front(), 0.0);
        EXPECT_EQ(r->values.back(), 1.0);
        EXPECT_FALSE(r->overlapped);
        EXPECT_TRUE(std::is_sorted(r->values.begin(), r->values.end()));
    }
    EXPECT_EQ(read_gif(out / "b.gif").frames, 20);
    EXPECT_EQ(shape(out / "a.mp4").width, 640);
}

// ---- audio export ----

TEST(ExportAudio, CopiesAacElseEncodesIt) {
    Folder out;
    struct Row {
        const char* name;
        fs::path source;
        double start, end, want_seconds;
        int want_rate;
    } rows[] = {
        {"aac copied", src().av, 0, 0, 2.0, 44100},
        {"aac range", src().av, 0.5, 1.5, 1.0, 44100},
        {"pcm encoded", src().wav, 0, 0, 1.5, 44100},
        {"pcm range", src().wav, 1.0, 0, 0.5, 44100},
    };
    int k = 0;
    for (const auto& r : rows) {
        fs::path file = out / ("s" + std::to_string(k++) + ".m4a");
        Recorder rec;
        ASSERT_EQ(run(with(job(r.source, file, "m4a"), {{"start", r.start}, {"end", r.end}}), rec),
                  (json{{"ok", true}}))
            << r.name;
        json p = probe(file);
        // ffprobe gives a comma-separated list of names for this container family, so mp4 is
        // searched for instead of compared.
        EXPECT_EQ(p["format"]["format_name"].get<std::string>().find("mp4") != std::string::npos, true)
            << r.name;
        EXPECT_FALSE(stream_of(p, "video")) << r.name;
        const json* a = stream_of(p, "audio");
        ASSERT_TRUE(a) << r.name;
        EXPECT_EQ((*a)["codec_name"], "aac") << r.name;
        EXPECT_EQ((*a)["profile"], "LC") << r.name;
        EXPECT_EQ((*a)["sample_rate"], std::to_string(r.want_rate)) << r.name;
        // AAC comes in frames of 1024 samples, 23 ms at 44.1 kHz, so a range cannot be cut more
        // finely when packets are copied; 0.08 s allows for about three frames.
        EXPECT_NEAR(seconds(p), r.want_seconds, 0.08) << r.name;
        EXPECT_EQ(rec.values.back(), 1.0);
    }
    // The PCM is encoded at 160 kbit/s stereo.
    json encoded = probe(out / "s2.m4a");
    // s2.m4a is the third row, the first one that has to be encoded; its number changes with the
    // order of the rows.
    const json* a = stream_of(encoded, "audio");
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["channels"], 2);
    EXPECT_NEAR(std::stod((*a)["bit_rate"].get<std::string>()), 160000, 30000);
}

// ---- GIF ----

TEST(MakeGif, FramesDelaysLoopAndWidth) {
    Folder out;
    struct Row {
        const char* name;
        fs::path source;
        json changes;
        // Frames are fps x seconds: 7 x 2 = 14, and 10 x 0.5 = 5 for the range. The portrait
        // picture is turned here, unlike in the MP4, because a GIF has no rotation data: 300 wide
        // at 9:16 is 533.33 high, so 533. 4000 does not enlarge a 320 wide source.
        int frames, width, height;
        int fps;
    } rows[] = {
        {"15 fps over 2 s", src().gif_src, {{"gifFps", 15}}, 30, 320, 240, 15},
        {"fps 0 is 1", src().gif_src, {{"gifFps", 0}}, 2, 320, 240, 1},
        {"fps 60 is 30", src().gif_src, {{"gifFps", 60}}, 60, 320, 240, 30},
        {"width 160", src().gif_src, {{"gifWidth", 160}, {"gifFps", 7}}, 14, 160, 120, 7},
        {"width 4000 keeps 320", src().gif_src, {{"gifWidth", 4000}, {"gifFps", 5}}, 10, 320, 240, 5},
        {"portrait upright", src().portrait, {{"gifWidth", 300}, {"gifFps", 10}}, 4, 300, 533, 10},
        {"range", src().gif_src, {{"gifFps", 10}, {"start", 0.5}, {"end", 1.0}}, 5, 320, 240, 10},
        {"a single frame", src().gif_src, {{"gifFps", 10}, {"start", 0.5}, {"end", 0.6}}, 1, 320, 240, 10},
        {"100 s at 30 fps is 1200 frames", src().tiny_long, {{"gifFps", 30}}, 1200, 64, 48, 30},
    };
    int k = 0;
    for (const auto& r : rows) {
        fs::path file = out / ("g" + std::to_string(k++) + ".gif");
        Recorder rec;
        ASSERT_EQ(run(with(job(r.source, file, "gif"), r.changes), rec), (json{{"ok", true}})) << r.name;
        Gif g = read_gif(file);
        ASSERT_TRUE(g.valid) << r.name;
        EXPECT_EQ(g.frames, r.frames) << r.name;
        EXPECT_EQ(g.width, r.width) << r.name;
        EXPECT_EQ(g.height, r.height) << r.name;
        EXPECT_EQ(g.loop, 0) << r.name << ": loops forever";
        ASSERT_EQ(static_cast<int>(g.delays.size()), g.frames) << r.name;
        int total = 0;
        for (int d : g.delays) {
            total += d;
            EXPECT_GE(d, 100 / r.fps - 1) << r.name;
            EXPECT_LE(d, 100 / r.fps + 1) << r.name;
        }
        // g.frames x 1000 / fps is the wanted playing time in ms, and 10 ms is one centisecond,
        // the smallest unit a GIF can store.
        EXPECT_LE(std::abs(total * 10.0 - g.frames * 1000.0 / r.fps), 10.0) << r.name;
        // Progress: 0, steps of at least 0.005 over the two passes (half each) up to at most
        // (1 - 1/2n) x 0.95 before the last frame, then 1.
        EXPECT_EQ(rec.values.front(), 0.0) << r.name;
        EXPECT_EQ(rec.values.back(), 1.0) << r.name;
        for (std::size_t i = 1; i + 1 < rec.values.size(); ++i) {
            // For 30 frames the limit is (1 - 1/60) x 0.95 = 0.934, for a single frame 0.5 x 0.95
            // = 0.475.
            EXPECT_LE(rec.values[i], (1 - 0.5 / r.frames) * 0.95 + 1e-9) << r.name;
            EXPECT_GE(rec.values[i] - rec.values[i - 1], 0.005 - 1e-12) << r.name;
        }
    }
}

// The nearest frame to each wanted time: a 30 fps source at 10 fps takes every third frame, which ffmpeg's
// testsrc numbers in its picture; checked by comparing with frames cut out by the ffmpeg tool.
TEST(MakeGif, TakesTheNearestFrameToEachTime) {
    Folder out;
    fs::path file = out / "n.gif";
    // 10 fps from 0.5 to 0.8 gives three frames, at 0.5, 0.6 and 0.7 s, which are source frames
    // 15, 18 and 21 at 30 fps.
    ASSERT_EQ(run(with(job(src().gif_src, file, "gif"), {{"gifFps", 10}, {"start", 0.5}, {"end", 0.8}})),
              (json{{"ok", true}}));
    // Frame i of the GIF shows source frame 15 + 3 i: decode both and compare average colours.
    for (int i = 0; i < 3; ++i) {
        // The chosen frame is shrunk to 8x6 grey pixels and printed by od as 48 decimal numbers,
        // which a string stream can read. The backslash keeps the filter parser from taking the
        // comma in eq for the end of the filter.
        std::string gif_px = capture("ffmpeg -v error -i " + q(file) + " -vf select='eq(n\\," + std::to_string(i) +
                                     ")',scale=8:6 -frames:v 1 -f rawvideo -pix_fmt gray - | od -An -tu1 -v");
        int best = -1;
        long best_err = -1;
        // The search covers three frames on either side of the expected 15 to 21, so a pick that
        // is one frame off is seen as such.
        for (int f = 12; f <= 24; ++f) {
            std::string src_px = capture("ffmpeg -v error -i " + q(src().gif_src) + " -vf select='eq(n\\," +
                                         std::to_string(f) +
                                         ")',scale=8:6 -frames:v 1 -f rawvideo -pix_fmt gray - | od -An -tu1 -v");
            std::istringstream a(gif_px), b(src_px);
            // Sum of the differences over the 48 pixels. If the GIF frame could not be read the
            // loop adds nothing, the error stays 0 for each candidate, frame 12 wins and the check
            // fails.
            long err = 0;
            int x, y;
            while (a >> x && b >> y)
                err += std::abs(x - y);
            if (best < 0 || err < best_err) {
                best = f;
                best_err = err;
            }
        }
        EXPECT_EQ(best, 15 + 3 * i) << "gif frame " << i;
    }
}

} // namespace
