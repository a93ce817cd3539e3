#pragma once
// Conversion jobs: one media file in, one M4A, GIF or MP4 out. The job record, the progress reporter shared
// with the running job, the rules every kind of job uses and the entry point behind cv_media_convert.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace cvm {

struct Job {
    std::string input;
    std::string output;
    std::string format;
    std::int64_t height = 0;
    std::string quality;
    bool mute = false;
    double start = 0;
    double end = 0;
    std::int64_t gif_width = 0;
    std::int64_t gif_fps = 0;
};

// All ten keys with their JSON types; other keys are ignored. None for anything else.
std::optional<Job> decode_job(const char* text);

using ProgressFn = std::int32_t (*)(void*, double);

// One per call. Reports are serialised by the lock, so the caller's function never runs twice at once;
// `cancelled` may be read without it.
class Reporter {
  public:
    Reporter(ProgressFn cb, void* ctx) : m_cb(cb), m_ctx(ctx) {}
    // The progress rule: nothing once cancelled; clamped to 0..1; only at 1 or a step of at least 0.005.
    void report(double fraction);
    // The first 0.0, before any work; a 0 answer cancels the job at its first check.
    void begin();
    // The final 1.0, whatever the last step was; its answer no longer matters.
    void finish();
    bool cancelled() const { return m_cancelled.load(std::memory_order_acquire); }
    double last() const;

  private:
    ProgressFn m_cb;
    void* m_ctx;
    std::atomic<bool> m_cancelled{false};
    double m_last = 0;
    mutable std::mutex m_lock;
};

// A job's failure: the reply's "code".
struct Fail : std::runtime_error {
    explicit Fail(const std::string& code) : std::runtime_error(code) {}
    std::string code() const { return what(); }
};
// FFmpeg's text for an error number ("" when it has none).
std::string av_error_text(int err);
// Fail "<prefix>: <text>", or "<prefix>" alone when there is no text ("failed: " keeps its blank).
[[noreturn]] void fail_with(const std::string& prefix, int av_err);

// The job's time range over a source of d seconds, both ends on a 1/600 s grid.
struct TimeRange {
    double start = 0;
    double duration = 0;
    double end() const { return start + duration; }
};
TimeRange job_range(double source_seconds, double start, double end);

// The output picture size: the shorter shown side brought down to `height` (never enlarged), each stored side
// even and at least 2, halves rounded away from zero. `matrix` is a display matrix or null.
struct Size {
    int width = 0;
    int height = 0;
};
Size output_size(int stored_w, int stored_h, const std::int32_t* matrix, std::int64_t wanted_height);
// The frame rate budgeted for a nominal one: at least 24, 30 when unknown.
double budget_fps(double nominal);
// Average bit rate, truncated: w x h x fps x q (0.12 "high", 0.04 "small", 0.07 else) x 0.6 for HEVC.
std::int64_t video_bit_rate(Size size, double fps, const std::string& quality, bool hevc);
int audio_bit_rate(const std::string& quality);

struct GifPlan {
    int fps = 1;
    int frames = 0;
    int width_limit = 1280;
};
GifPlan gif_plan(std::int64_t gif_fps, std::int64_t gif_width, double range_seconds);
// The delay of frame i in GIF centiseconds; consecutive delays alternate so that frames 0..i end at
// round(100 (i + 1) / fps) centiseconds.
int gif_delay_cs(int i, int fps);

// The one x264/x265 preset of every transcode (the benchmark's peer uses the same).
inline constexpr const char* kEncoderPreset = "veryfast";

// A hidden file name for a job to write before its result replaces the output, beside it:
// ".cv-conv-<pid>-<10 random hex digits>.part"; a new one on every call.
std::filesystem::path partial_path(const std::filesystem::path& output);
// Removes the partial files of processes that no longer run from `folder`; others are left alone.
void sweep_dead_partials(const std::filesystem::path& folder);

// The whole export: decodes the job, runs it and answers the reply object.
nlohmann::json convert_job(const char* job_text, ProgressFn progress, void* ctx);

// The three kinds; each throws Fail (or another error, which becomes "failed: ").
void transcode(const Job& job, Reporter& reporter);
void export_audio(const Job& job, Reporter& reporter);
void make_gif(const Job& job, Reporter& reporter);

} // namespace cvm
