/*
 * Turns a JSON job text into one conversion and a JSON reply, and holds the arithmetic shared by
 * the conversions: time range, picture size, bit rates, GIF timing and partial file names.
 * convert_job decodes the text, reports 0.0, runs the routine chosen by format through run_sync
 * and calls finish only when the code comes back empty. The Reporter is shared with the running
 * job; its lock covers the last fraction and the callback, and an answer of 0 sets the flag that
 * jobs can poll. Failures travel as exceptions and become the reply's code inside the lambda.
 */
#include "convert_job.h"

#include "request.h"
#include "run_sync.h"

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <cmath>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace cvm {

std::optional<Job> decode_job(const char* text) {
    auto j = decode_request(text);
    if (!j || !has_fields(*j, {{"input", Field::Text},
                               {"output", Field::Text},
                               {"format", Field::Text},
                               {"height", Field::Integer},
                               {"quality", Field::Text},
                               {"mute", Field::Flag},
                               {"start", Field::Number},
                               {"end", Field::Number},
                               {"gifWidth", Field::Integer},
                               {"gifFps", Field::Integer}}))
        return std::nullopt;
    auto height = integer_field(*j, "height");
    auto gif_width = integer_field(*j, "gifWidth");
    auto gif_fps = integer_field(*j, "gifFps");
    // Integers beyond 64 bits are of the right type but cannot be held: not a valid job either.
    if (!height || !gif_width || !gif_fps)
        return std::nullopt;
    Job job;
    // has_fields has already settled presence and type, so these optionals are dereferenced
    // without a test; only the integers needed one, for their range.
    job.input = *text_field(*j, "input");
    job.output = *text_field(*j, "output");
    job.format = *text_field(*j, "format");
    job.height = *height;
    job.quality = *text_field(*j, "quality");
    job.mute = *flag_field(*j, "mute");
    job.start = *number_field(*j, "start");
    job.end = *number_field(*j, "end");
    job.gif_width = *gif_width;
    job.gif_fps = *gif_fps;
    return job;
}

void Reporter::report(double fraction) {
    // The lock stays held during the callback, so a callback that called report, finish or last on
    // this object would deadlock.
    std::lock_guard lock(m_lock);
    if (m_cancelled.load(std::memory_order_acquire))
        return;
    // NaN fails the first comparison and becomes 0.0, which the step test then drops, since m_last
    // is never below 0.
    double f = fraction > 0 ? (fraction > 1 ? 1.0 : fraction) : 0.0;
    if (!(f >= 1 || f - m_last >= 0.005))
        return;
    // m_last moves only on delivered values, so small steps add up: after 0.001 and 0.004 are
    // dropped, 0.005 still passes.
    m_last = f;
    if (m_cb(m_ctx, f) == 0)
        m_cancelled.store(true, std::memory_order_release);
}

void Reporter::begin() {
    std::lock_guard lock(m_lock);
    if (m_cb(m_ctx, 0.0) == 0)
        m_cancelled.store(true, std::memory_order_release);
}

void Reporter::finish() {
    std::lock_guard lock(m_lock);
    if (m_cancelled.load(std::memory_order_acquire))
        return;
    m_last = 1;
    m_cb(m_ctx, 1.0);
}

double Reporter::last() const {
    std::lock_guard lock(m_lock);
    return m_last;
}

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(err, buf, sizeof buf) < 0)
        return "";
    return buf;
}

void fail_with(const std::string& prefix, int av_err) {
    std::string text = av_err ? av_error_text(av_err) : std::string();
    if (prefix == "failed")
        throw Fail("failed: " + text);
    throw Fail(text.empty() ? prefix : prefix + ": " + text);
}

namespace {
// A media time on the 1/600 s grid, rounded half away from zero.
double on_grid(double seconds) {
    return std::round(seconds * 600.0) / 600.0;
}
} // namespace

TimeRange job_range(double d, double start, double end) {
    if (!std::isfinite(d) || d < 0)
        d = 0;
    double s = std::min(d, start);
    if (!(s >= 0)) // negative or NaN
        s = 0;
    // An end of 0 or less means the end of the source. With d = 10, start = 20, end = 0 both s and
    // e are 10, and the minimum length makes the range 10 to 10.1.
    double e = end > 0 ? std::min(d, end) : d;
    double length = std::max(e - s, 0.1);
    if (!std::isfinite(length))
        length = 0.1;
    return {on_grid(s), on_grid(length)};
}

Size output_size(int stored_w, int stored_h, const std::int32_t* matrix, std::int64_t wanted_height) {
    double a = 1, b = 0, c = 0, d = 1;
    if (matrix) {
        a = matrix[0] / 65536.0;
        b = matrix[1] / 65536.0;
        c = matrix[3] / 65536.0;
        d = matrix[4] / 65536.0;
    }
    double w = std::max(stored_w, 0), h = std::max(stored_h, 0);
    // A quarter turn has a = d = 0 and b, c = 1, -1, so a stored 1920x1080 shows as 1080x1920. The
    // shorter side is found on the shown picture, while the scale is applied to the stored sides.
    double shown_w = std::fabs(a * w + c * h);
    double shown_h = std::fabs(b * w + d * h);
    double shorter = std::min(shown_w, shown_h);
    double scale = wanted_height > 0 && shorter > static_cast<double>(wanted_height)
                       ? static_cast<double>(wanted_height) / shorter
                       : 1.0;
    auto even = [&](double side) {
        double v = 2 * std::round(side * scale / 2);
        return static_cast<int>(std::max(2.0, std::min(v, 65536.0)));
    };
    return {even(w), even(h)};
}

double budget_fps(double nominal) {
    if (!(nominal > 0) || !std::isfinite(nominal))
        return 30;
    return std::max(nominal, 24.0);
}

std::int64_t video_bit_rate(Size size, double fps, const std::string& quality, bool hevc) {
    double q = quality == "high" ? 0.12 : quality == "small" ? 0.04 : 0.07;
    // Starting from a double keeps width x height out of int arithmetic, where large sizes would
    // overflow.
    double rate = static_cast<double>(size.width) * size.height * fps * q * (hevc ? 0.6 : 1.0);
    return static_cast<std::int64_t>(rate);
}

int audio_bit_rate(const std::string& quality) {
    return quality == "small" ? 96000 : 160000;
}

GifPlan gif_plan(std::int64_t gif_fps, std::int64_t gif_width, double range_seconds) {
    GifPlan p;
    p.fps = static_cast<int>(std::clamp<std::int64_t>(gif_fps, 1, 30));
    // Snapping to the grid first keeps rounding noise from adding a frame: 1.1 - 1.0 is slightly
    // above 0.1, and at 10 fps ceil would give 2 instead of 1.
    double n = std::ceil(p.fps * on_grid(range_seconds));
    p.frames = n > 1200 ? 1200 : n > 0 ? static_cast<int>(n) : 0;
    p.width_limit = gif_width >= 1 && gif_width <= 1279 ? static_cast<int>(gif_width) : 1280;
    return p;
}

int gif_delay_cs(int i, int fps) {
    // Differences of rounded end times keep the error from piling up: at 15 fps the edges are 0,
    // 7, 13, 20, so the delays are 7, 6, 7.
    auto edge = [fps](int k) { return static_cast<int>(std::lround(100.0 * k / fps)); };
    return edge(i + 1) - edge(i);
}

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kPartialPrefix = ".cv-conv-";
constexpr std::string_view kPartialSuffix = ".part";

bool process_runs(pid_t pid) {
    // Signal 0 only tests for existence, and EPERM means the process is there but belongs to
    // someone else. Zero and negative ids would address process groups.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}
} // namespace

fs::path partial_path(const fs::path& output) {
    // Its length does not depend on the output's name, so any name the folder takes works for the job too.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t mix = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                        counter.fetch_add(0x9e3779b97f4a7c15ull) ^
                        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(mix));
    // The process id comes first and ends at a dash because sweep_dead_partials reads it back from
    // there.
    std::string name = std::string(kPartialPrefix) + std::to_string(::getpid()) + "-" + std::string(tag, 10) +
                       std::string(kPartialSuffix);
    return output.parent_path() / name;
}

void sweep_dead_partials(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(kPartialPrefix) || !name.ends_with(kPartialSuffix))
            continue;
        std::string rest = name.substr(kPartialPrefix.size());
        auto dash = rest.find('-');
        // Digits must run up to the first dash, at most nine of them, so that the number fits a
        // 32-bit pid_t.
        if (dash == 0 || dash == std::string::npos ||
            rest.find_first_not_of("0123456789") != dash || dash > 9)
            continue;
        pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
        // Other jobs of this process may still be writing their files.
        if (pid == ::getpid() || process_runs(pid))
            continue;
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
}

nlohmann::json convert_job(const char* job_text, ProgressFn progress, void* ctx) {
    auto job = decode_job(job_text);
    if (!job || !progress)
        return {{"ok", false}, {"code", "badJob"}};
    Reporter reporter(progress, ctx);
    reporter.begin();
    // The job runs on a thread of its own while this one waits; whatever it throws comes back as the code.
    std::string code = run_sync<std::string>(
        [&]() -> std::string {
            try {
                if (job->format == "m4a")
                    export_audio(*job, reporter);
                else if (job->format == "gif")
                    make_gif(*job, reporter);
                else
                    transcode(*job, reporter);
                return "";
            } catch (const Fail& f) {
                return f.code();
            } catch (const std::exception& e) {
                return std::string("failed: ") + e.what();
            } catch (...) {
                return "failed: ";
            }
        },
        std::string("failed: "));
    if (!code.empty())
        return {{"ok", false}, {"code", code}};
    reporter.finish();
    return {{"ok", true}};
}

} // namespace cvm
