/*
 * Converts queued files one at a time. start fills the queue and start_next_job moves the first
 * job into m_running, which marks the single slot as taken; run_convert_job converts it, settles
 * the output file, frees the slot and calls start_next_job again. m_mutex guards the queue, the
 * running job and the closed flag, while a running conversion is cancelled through an atomic flag
 * that its progress callback reads. Output names are claimed on disk first, with notes that let a
 * later job clear up after a killed process.
 */
#include "video/convert_queue.h"

#include "base/json_errors.h"
#include "lib/args.h"
#include "base/atomic_file.h"
#include "base/unique_file.h"
#include "shot/naming.h"

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

namespace kr {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStartCommand = "convert_start";

// Requires every field and ignores unknown ones. All reads run before the loop looks at them, and
// the first failure in list order is returned: with height and quality both missing, the error
// names height.
Result<ConvertReq> read_job(const Json& j) {
    if (!j.is_object())
        return fail(json_errors::invalid_type(j, "struct ConvertReq"));
    ConvertReq r;
    auto field = [&](const char* key) -> Result<const Json*> {
        auto it = j.find(key);
        if (it == j.end())
            return fail(json_errors::missing_field(key));
        return &*it;
    };
    auto read = [&]<class T>(const char* key, T& into) -> Result<void> {
        auto v = field(key);
        if (!v)
            return fail(v.error());
        auto got = read_json_value<T>(**v);
        if (!got)
            return fail(got.error());
        into = std::move(*got);
        return {};
    };
    for (auto r2 :
         {read("id", r.id), read("input", r.input), read("format", r.format), read("height", r.height),
          read("quality", r.quality), read("mute", r.mute), read("start", r.start), read("end", r.end),
          read("gifWidth", r.gif_width), read("gifFps", r.gif_fps)})
        if (!r2)
            return fail(r2.error());
    return r;
}

// stat follows symbolic links, so a link to a regular file passes. A path with an embedded NUL is
// refused because c_str() would end there and name another file.
bool regular_file(const std::string& path) {
    struct stat st {};
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string file_name_of(const std::string& path) {
    return fs::path(path).filename().string();
}

// Cuts at the last dot: "a.b.mp4" gives "a.b". A name like ".mp4" leaves nothing and becomes
// "video".
std::string stem_of(const std::string& path) {
    std::string name = file_name_of(path);
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    return stem.empty() ? std::string("video") : stem;
}

// A claimed output name (an empty file until the job's result replaces it) is noted in a hidden file beside it
// while the job runs: ".cv-claim-<pid>-<n>" holding the claimed file's name. A job killed midway leaves both;
// the next job in that folder removes the claim, if it is still empty, and the note.
constexpr std::string_view kClaimPrefix = ".cv-claim-";

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
// belongs to another user. Zero and negative values are excluded because kill would address
// process groups.
bool process_runs(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Clears up after processes that no longer run. Names that do not fit the pattern are skipped, and
// errors only leave files behind, so the job that called this goes on.
void sweep_dead_claims(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kClaimPrefix))
            continue;
        const std::string rest = name.substr(kClaimPrefix.size());
        // The first non-digit must be the dash, with one to nine digits before it:
        // ".cv-claim-4321-0" gives dash 4 and process 4321. Nine digits fit a 32-bit pid_t, so
        // neither stol nor the cast can overflow.
        const auto dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || dash > 9 || rest.find_first_not_of("0123456789") != dash)
            continue;
        const auto pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
        // A note of this process or of another live one may belong to a conversion still under
        // way.
        if (pid == ::getpid() || process_runs(pid))
            continue;
        std::string claimed;
        {
            // A file name may contain a newline but never a NUL, so reading up to a NUL takes the
            // whole name.
            std::ifstream in(it->path(), std::ios::binary);
            std::getline(in, claimed, '\0');
        }
        std::error_code rm;
        // The note's content must name a plain entry of this folder, so a slash, "." and ".." are
        // refused. symlink_status does not follow links, and a file that already has bytes is kept
        // as a result.
        const fs::path claim = folder / claimed;
        if (!claimed.empty() && claimed.find('/') == std::string::npos && claimed != "." && claimed != ".." &&
            fs::is_regular_file(fs::symlink_status(claim, rm)) && fs::file_size(claim, rm) == 0)
            fs::remove(claim, rm);
        fs::remove(it->path(), rm);
    }
}

// Notes the claim; empty when the note cannot be written (the job goes on without it).
fs::path note_claim(const fs::path& claimed) {
    // The counter separates the notes of one process: ".cv-claim-4321-0", then ".cv-claim-4321-1".
    // The sweep relies on this format.
    static std::atomic<unsigned> counter{0};
    const fs::path note = claimed.parent_path() / (std::string(kClaimPrefix) + std::to_string(::getpid()) + "-" +
                                                   std::to_string(counter.fetch_add(1)));
    auto written = write_file_atomically(note, claimed.filename().string(), default_file_mode());
    return written ? note : fs::path();
}

// std::thread throws system_error when no thread can be started; false lets start_next_job free
// the slot. Nobody joins the thread, so the body must own what it uses.
bool spawn_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace

OrderedJson convert_progress_json(const ConvertProgress& p) {
    OrderedJson j = OrderedJson::object();
    j["id"] = p.id;
    j["state"] = p.state;
    j["progress"] = p.progress;
    j["output"] = p.output ? OrderedJson(*p.output) : OrderedJson(nullptr);
    j["code"] = p.code ? OrderedJson(*p.code) : OrderedJson(nullptr);
    return j;
}

// One bad job fails the whole list, with the error put down to the argument "jobs". An empty array
// is valid and gives no jobs.
Result<std::vector<ConvertReq>> read_convert_jobs(const Json* args) {
    auto jobs = Args(kStartCommand, args).required<Json>("jobs");
    if (!jobs)
        return fail(jobs.error());
    if (!jobs->is_array())
        return fail(invalid_args("jobs", kStartCommand, json_errors::invalid_type(*jobs, "a sequence")));
    std::vector<ConvertReq> out;
    for (const auto& j : *jobs) {
        auto job = read_job(j);
        if (!job)
            return fail(invalid_args("jobs", kStartCommand, job.error()));
        out.push_back(std::move(*job));
    }
    return out;
}

// Builds the name from the input's stem, the format and the height: clip.mov at height 720 gives
// "clip-720p-hevc.mp4" for hevc, but "clip.gif" for gif, where the height plays no part. A format
// not named here gives an mp4.
fs::path converted_output_path(const ConvertReq& job, const fs::path& folder) {
    const std::string stem = stem_of(job.input);
    std::string suffix;
    std::string ext = "mp4";
    if (job.format == "hevc")
        suffix = job.height > 0 ? "-" + std::to_string(job.height) + "p-hevc" : "-hevc";
    else if (job.format == "m4a")
        ext = "m4a";
    else if (job.format == "gif")
        ext = "gif";
    else if (job.height > 0)
        suffix = "-" + std::to_string(job.height) + "p";
    std::string name = stem + suffix + "." + ext;
    const fs::path candidate = folder / name;
    const fs::path input(job.input);
    // The output never takes the input's own name, even in another folder: clip.mp4 kept as mp4 at
    // height 0 becomes "clip-converted.mp4".
    if (candidate.string() == job.input || candidate.lexically_normal() == input.lexically_normal() ||
        name == file_name_of(job.input))
        name = stem + suffix + "-converted." + ext;
    return folder / name;
}

// A cancelled conversion arrives as a Failed error with the text "cancelled", and only that text
// tells it from a real failure. Other Failed texts pass through as the code.
ConvertEnd convert_failure(const PlatformError& error) {
    switch (error.kind) {
    case PlatformError::Kind::Unsupported:
        return {"failed", "unsupported"};
    case PlatformError::Kind::NoPermission:
        return {"failed", "failed"};
    case PlatformError::Kind::Failed:
        break;
    }
    if (error.text == "cancelled")
        return {"cancelled", "cancelled"};
    return {"failed", error.text};
}

// Limits progress events to one in 200 ms, except that a finished fraction passes at once. After a
// pass at 0 ms, reports at 50 and 150 ms are held back and one at 200 ms goes through.
bool ProgressGate::pass(double fraction, Clock::time_point now) {
    if (fraction >= 1.0 || now - m_last >= std::chrono::milliseconds(200)) {
        m_last = now;
        return true;
    }
    return false;
}

void ConvertQueue::start(const std::vector<ConvertReq>& jobs, const ConvertEnv& env) {
    {
        std::lock_guard lock(m_mutex);
        for (const auto& job : jobs) {
            if (m_closed || !regular_file(job.input))
                continue;
            // Emitted under the lock, so no other thread can take the job and report "running"
            // before "waiting" is out. The callback must therefore not call back into the queue.
            env.emit({job.id, "waiting", 0, std::nullopt, std::nullopt});
            m_queue.push_back(job);
        }
    }
    start_next_job(env);
}

// A waiting job is removed and reported here. A running one only gets its flag set; its own thread
// reports the end when the conversion stops.
void ConvertQueue::cancel(const std::string& id, const ConvertEnv& env) {
    std::lock_guard lock(m_mutex);
    auto before = m_queue.size();
    std::erase_if(m_queue, [&](const ConvertReq& j) { return j.id == id; });
    if (m_queue.size() != before)
        env.emit({id, "cancelled", 0, std::nullopt, std::string("cancelled")});
    else if (m_running && m_running->id == id)
        m_running->cancel->store(true);
}

// Unlike cancel, this sends no events for the waiting jobs it removes.
void ConvertQueue::drop_all() {
    std::lock_guard lock(m_mutex);
    m_queue.clear();
    if (m_running)
        m_running->cancel->store(true);
}

void ConvertQueue::shutdown(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // Once this is set, start adds nothing and start_next_job takes nothing, so the wait below
    // concerns the running job alone. The wait ends at the limit even if that job goes on.
    m_closed = true;
    m_queue.clear();
    if (m_running)
        m_running->cancel->store(true);
    m_idle.wait_for(lock, limit, [&] { return !m_running; });
}

std::optional<std::string> ConvertQueue::running_id() const {
    std::lock_guard lock(m_mutex);
    return m_running ? std::optional(m_running->id) : std::nullopt;
}

bool ConvertQueue::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

std::size_t ConvertQueue::waiting() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

void ConvertQueue::start_next_job(const ConvertEnv& env) {
    // A job thread that cannot start must not hold the slot: that job fails and the next one gets its turn.
    for (;;) {
        ConvertReq job;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        {
            // Checking the slot and filling it happen under one lock, so two threads cannot both
            // start a job.
            std::lock_guard lock(m_mutex);
            if (m_running || m_queue.empty() || m_closed)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            m_running = RunningJob{job.id, cancel};
        }
        // The body owns a reference to the queue and copies of the job and environment, so it
        // outlives the caller's. shared_from_this requires the queue to be held by a shared_ptr.
        std::function<void()> body = [self = shared_from_this(), job, cancel, env] {
            self->run_convert_job(job, cancel, env);
        };
        if (env.spawn ? env.spawn(std::move(body)) : spawn_thread(std::move(body)))
            return;
        {
            std::lock_guard lock(m_mutex);
            m_running.reset();
            m_idle.notify_all();
        }
        env.emit({job.id, "failed", 0, std::nullopt, std::string("failed")});
    }
}

void ConvertQueue::run_convert_job(const ConvertReq& job, const std::shared_ptr<std::atomic<bool>>& cancel,
                                   const ConvertEnv& env) {
    const fs::path folder = env.save_dir();
    std::error_code ec;
    fs::create_directories(folder, ec);
    sweep_dead_claims(folder);

    PResult<void> outcome = fail(PlatformError::failed("failed"));
    std::optional<fs::path> output;
    fs::path note;
    auto claimed = unique_path(converted_output_path(job, folder));
    if (!claimed) {
        // The card says where it could not save and why.
        std::string why = claimed.error();
        // ec still holds the result of create_directories. A folder that could not be made is the
        // first explanation, missing rights the second; otherwise the error from unique_path
        // stands.
        if (ec)
            why = path_text(folder) + ": " + ec.message();
        else if (::access(folder.c_str(), W_OK | X_OK) != 0)
            why = path_text(folder) + ": " + std::strerror(errno);
        outcome = fail(PlatformError::failed("write: " + why));
    } else {
        output = *claimed;
        note = note_claim(*output);
        ConversionJob c{job.input, output->string(), job.format, job.height,    job.quality,
                        job.mute,  job.start,        job.end,    job.gif_width, job.gif_fps};
        ProgressGate gate(ProgressGate::Clock::now());
        // Guards the gate if progress arrives on several threads. It is released before closed()
        // takes m_mutex, so the two locks never nest.
        std::mutex gate_mutex;
        ProgressHandler progress = [&](double fraction) {
            bool report;
            {
                std::lock_guard lock(gate_mutex);
                report = gate.pass(fraction, ProgressGate::Clock::now());
            }
            if (report && !closed())
                env.emit({job.id, "running", fraction, std::nullopt, std::nullopt});
            // False asks the conversion to stop. The flag is read on every call, even when the
            // gate holds the event back.
            return !cancel->load();
        };
        outcome = env.convert(c, progress);
    }
    // The claim is settled (filled, or removed) and its note gone before anyone hears the job ended.
    if (!outcome && output)
        fs::remove(*output, ec);
    if (!note.empty())
        fs::remove(note, ec);
    if (outcome) {
        // After shutdown a finished file stays in the folder, but nothing is stored or reported
        // any more.
        if (!closed()) {
            env.store_last_saved(*output);
            env.emit({job.id, "done", 1.0, path_text(*output), std::nullopt});
        }
    } else {
        auto end = convert_failure(outcome.error());
        if (!closed())
            env.emit({job.id, end.state, 0, std::nullopt, end.code});
    }
    {
        // The slot is freed only after the end event, so listeners hear this job end before the
        // next one reports "running". The notification wakes shutdown.
        std::lock_guard lock(m_mutex);
        m_running.reset();
        m_idle.notify_all();
    }
    start_next_job(env);
}

} // namespace kr
