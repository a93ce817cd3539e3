#pragma once
// Warm Apertium pipelines: the stages of a mode started once with null flush (-z), each request written with a
// trailing NUL and its answer read up to the NUL. One request at a time per pipeline; a pipeline that failed or
// whose caller gave up is killed and never used again, so a late answer can never reach a later call.
#include "modes.h"

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cvb {

class Pipeline {
public:
    explicit Pipeline(std::vector<Stage> stages);
    ~Pipeline(); // kills and reaps whatever still runs
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Starts the stages on first use, sends one text and reads its answer. Callers hold request_lock().
    // The error is the last line a stage wrote to its error output, or what went wrong.
    std::expected<std::string, std::string> request(const std::string& input);
    // Ends every stage at once; a request in flight fails. Any thread.
    void kill();
    [[nodiscard]] bool dead() const;
    std::mutex& request_lock() { return m_request; }
    std::chrono::steady_clock::time_point last_used() const;
    // Process ids of the running stages (tests and the benchmark count them).
    std::vector<pid_t> pids() const;

private:
    std::expected<void, std::string> start();
    std::string last_error_line() const;
    bool a_stage_ended() const;

    std::vector<Stage> m_stages;
    std::mutex m_request;
    mutable std::mutex m_state;
    bool m_dead = false;
    bool m_started = false;
    std::vector<pid_t> m_pids;
    pid_t m_group = 0;
    int m_in = -1;  // our end of the first stage's input (a socket, so a dead reader never raises SIGPIPE)
    int m_out = -1; // the last stage's output
    int m_err = -1; // memory file all stages write their errors to
    std::chrono::steady_clock::time_point m_last_used = std::chrono::steady_clock::now();
};

// A program run once over a text: its whole output, or the error. Used for the plain-text deformatter and
// reformatter, which cannot work with null flush.
std::expected<std::string, std::string> run_filter(const Stage& argv, const std::string& input);

// The warm pipelines by mode file, stopped after an idle time (5 minutes unless set otherwise).
class Pipelines {
public:
    static Pipelines& instance();
    std::shared_ptr<Pipeline> acquire(const std::string& key, const std::vector<Stage>& stages);
    // Forgets a pipeline (after kill) so the next call starts a new one.
    void discard(const std::string& key, const std::shared_ptr<Pipeline>& p);
    void set_idle_limit(std::chrono::milliseconds limit);
    std::size_t count();
    // Stops everything (tests).
    void stop_all();

private:
    void reap_loop();
    struct Impl;
    std::shared_ptr<Impl> m_impl;
    Pipelines();
};

} // namespace cvb
