#pragma once
// The batch converter's queue: jobs from the convert page wait in order, one job thread at a time runs them
// through the media library, and their states go to the page as "convert:progress" events.
#include "base/json.h"
#include "base/result.h"
#include "platform/media_records.h"
#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kr {

inline constexpr const char* kConvertLabel = "convert";

// One job as the page sends it.
struct ConvertReq {
    std::string id;
    std::string input;
    std::string format;
    std::uint32_t height = 0;
    std::string quality;
    bool mute = false;
    double start = 0;
    double end = 0;
    std::uint32_t gif_width = 0;
    std::uint32_t gif_fps = 0;
};

struct ConvertProgress {
    std::string id;
    std::string state; // "waiting", "running", "done", "failed", "cancelled"
    double progress = 0;
    std::optional<std::string> output;
    std::optional<std::string> code;
};
OrderedJson convert_progress_json(const ConvertProgress& p);

// Files handed to the converter from elsewhere, with the format suggested for them.
struct PendingConvert {
    std::vector<std::string> paths;
    std::optional<std::string> format;
};

// convert_start's "jobs": every job with all ten keys, or the argument error of the first bad one.
Result<std::vector<ConvertReq>> read_convert_jobs(const Json* args);

// The output name in the folder before it is made unique (stem, format suffix, "-converted" when it would be
// the input's own name).
std::filesystem::path converted_output_path(const ConvertReq& job, const std::filesystem::path& folder);

// How a failed conversion ends: {"failed", code} or {"cancelled", "cancelled"}.
struct ConvertEnd {
    std::string state;
    std::string code;
};
ConvertEnd convert_failure(const PlatformError& error);

// The 200 ms limit on a job's "running" events; 1.0 always passes, and so does the first call.
class ProgressGate {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ProgressGate(Clock::time_point now) : m_last(now - std::chrono::seconds(1)) {}
    bool pass(double fraction, Clock::time_point now);

  private:
    Clock::time_point m_last;
};

// What the queue needs from the program; the tests give stand-ins. Copied into each job thread.
struct ConvertEnv {
    std::function<void(const ConvertProgress&)> emit;
    std::function<PResult<void>(const ConversionJob&, ProgressHandler)> convert;
    std::function<std::filesystem::path()> save_dir;
    std::function<void(const std::filesystem::path&)> store_last_saved;
    // Starts a job thread; false when it cannot be started. Empty: a detached std::thread.
    std::function<bool(std::function<void()>)> spawn;
};

// The converter queue and its running job behind one lock. Held by shared pointer so a job thread keeps it
// alive. Every member may be called from any thread.
class ConvertQueue : public std::enable_shared_from_this<ConvertQueue> {
  public:
    // Queues the jobs whose input is a regular file (each with a "waiting" event) and starts the first.
    void start(const std::vector<ConvertReq>& jobs, const ConvertEnv& env);
    // A waiting job ends "cancelled" at once; the running one is told to stop; any other id is ignored.
    void cancel(const std::string& id, const ConvertEnv& env);
    // The window closed: waiting jobs are dropped without events and the running one is told to stop.
    void drop_all();
    // The program ends: like drop_all, then waits up to `limit` for the running job to end. From then on the
    // queue takes no jobs and a job still running reports nothing.
    void shutdown(std::chrono::milliseconds limit);

    [[nodiscard]] std::optional<std::string> running_id() const;
    [[nodiscard]] std::size_t waiting() const;

  private:
    struct RunningJob {
        std::string id;
        std::shared_ptr<std::atomic<bool>> cancel;
    };
    bool closed() const;
    void start_next_job(const ConvertEnv& env);
    void run_convert_job(const ConvertReq& job, const std::shared_ptr<std::atomic<bool>>& cancel,
                         const ConvertEnv& env);

    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_closed = false;
    std::deque<ConvertReq> m_queue;
    std::optional<RunningJob> m_running;
};

} // namespace kr
