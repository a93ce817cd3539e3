/*
 * Runs chains of child processes joined by pipes and trades text with them, either as a long-lived
 * chain that answers many requests or as one program run to its end. A request starts its chain if
 * needed, frames the text, passes it through the poll loop, then decides from the answer, the
 * stages' state and the shared error file whether it succeeded. Any failure kills the whole
 * process group. A keyed registry hands out the chains, and a detached thread stops the idle ones.
 * The registry lock may be held while a chain's state lock is taken, never the reverse, and slow
 * reaping in that thread happens with the registry unlocked.
 */
#include "pipeline.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace cvb {
namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The stages run in C.UTF-8 whatever the user's locale: Apertium's programs abort under a locale that is named
// but not generated (std::locale("") throws), and their output must not depend on it anyway.
struct StageEnvironment {
    std::vector<std::string> strings;
    std::vector<char*> pointers;
    StageEnvironment() {
        for (char** e = environ; e && *e; ++e) {
            const std::string_view v(*e);
            if (v.starts_with("LANG=") || v.starts_with("LANGUAGE=") || v.starts_with("LC_")) continue;
            strings.emplace_back(v);
        }
        // LC_ALL outranks LANG and the other LC_ variables, and the user's own LC_ALL was dropped
        // above, so this is its one entry.
        strings.emplace_back("LC_ALL=C.UTF-8");
        // Pointers are taken only once the list is complete: a growing vector moves its strings,
        // and a short string keeps its characters inside itself, so earlier pointers would dangle.
        // Copying this struct would leave the copy pointing into the original for the same reason.
        for (auto& str : strings) pointers.push_back(str.data());
        pointers.push_back(nullptr);
    }
};

// The last line written to an error file, or "" when none.
std::string last_line_of(int fd) {
    if (fd < 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) < 0 || st.st_size <= 0) return {};
    // Only the end of the file is read: with 5000 bytes written, the read starts at offset 904. A
    // last line longer than 4096 bytes loses its beginning.
    const off_t len = std::min<off_t>(st.st_size, 4096);
    std::string tail(static_cast<std::size_t>(len), '\0');
    // pread leaves the file offset alone. The stages write through that same shared offset, so
    // moving it would make later messages overwrite earlier ones.
    const ssize_t r = ::pread(fd, tail.data(), tail.size(), st.st_size - len);
    if (r <= 0) return {};
    tail.resize(static_cast<std::size_t>(r));
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.pop_back();
    // With the trailing newline already trimmed, "first\nsecond\n" gives "second"; a file of
    // newlines only gives "".
    const auto nl = tail.rfind('\n');
    return nl == std::string::npos ? tail : tail.substr(nl + 1);
}

off_t file_size(int fd) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

struct SpawnPlan {
    int in = -1, out = -1, err = -1;
    pid_t group = 0; // 0: a new group led by this process
};

// Starts one program with the plan's descriptors as its standard ones and returns its pid; the
// caller keeps its own descriptors and must close and reap. argv must hold at least the program
// name, which is looked up in PATH.
std::expected<pid_t, std::string> spawn(const Stage& argv, const SpawnPlan& plan) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The host opens its descriptors close-on-exec; the duplicates made here do not carry that
    // flag, so they survive into the program.
    posix_spawn_file_actions_adddup2(&actions, plan.in, 0);
    posix_spawn_file_actions_adddup2(&actions, plan.out, 1);
    if (plan.err >= 0) posix_spawn_file_actions_adddup2(&actions, plan.err, 2);
    // Nothing of the host's beyond the three standard descriptors reaches the stage.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Blocked and ignored signals are inherited through exec. Both are reset, so that a stage does
    // not, for example, run with SIGPIPE ignored because the host ignores it.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, plan.group);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    StageEnvironment env;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number instead of setting errno, so errno_text would report
    // the wrong cause here.
    if (rc != 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Writes all of `input` to `in` (then closes it when close_after) while reading `out` until `stop_at` is seen
// or the end; poll keeps the two moving so a large text cannot deadlock on full pipes.
// With close_after, `in` is closed (and set to -1) once everything is written.
std::expected<std::string, std::string> exchange(int& in, int out, const std::string& input, bool close_after,
                                                 int stop_at) {
    std::string answer;
    std::size_t sent = 0;
    // A separate copy, so that writing can end (-1) while `in` itself stays open for the next
    // request.
    int write_fd = in;
    auto done_writing = [&] {
        if (close_after) {
            ::close(in);
            in = -1;
        }
        write_fd = -1;
    };
    if (input.empty()) done_writing();
    char buf[65536];
    for (;;) {
        // Once writing is over only the first entry is polled; a writable socket left in the set
        // would make poll return at once every time.
        pollfd fds[2] = {{out, POLLIN, 0}, {write_fd, POLLOUT, 0}};
        const int n = ::poll(fds, write_fd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text("poll"));
        }
        if (write_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // A socket is needed for send's flags: MSG_NOSIGNAL turns a vanished reader into an
            // error instead of SIGPIPE, and MSG_DONTWAIT takes what fits, so the loop gets back to
            // draining the output.
            const ssize_t w = ::send(write_fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && errno == ENOTSOCK)
                return std::unexpected("internal: input is not a socket");
            if (w < 0 && errno != EAGAIN && errno != EINTR) {
                done_writing(); // the reader is gone; its error shows up on the output side
            } else if (w > 0) {
                sent += static_cast<std::size_t>(w);
                if (sent == input.size()) done_writing();
            }
        }
        // POLLHUP counts too: when the writer has closed and no data is left it is the only event
        // reported, and the read then returns 0.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = ::read(out, buf, sizeof buf);
            if (r < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return std::unexpected(errno_text("read"));
            }
            // The end of the output is the normal finish for a one-time run (stop_at is -1), but a
            // failure when a terminator was still expected.
            if (r == 0) {
                if (stop_at >= 0) return std::unexpected("a stage ended");
                return answer;
            }
            answer.append(buf, static_cast<std::size_t>(r));
            if (stop_at >= 0) {
                const auto nul = answer.find(static_cast<char>(stop_at));
                if (nul != std::string::npos) {
                    // The terminator is cut off along with anything after it: "Hola\0" becomes
                    // "Hola".
                    answer.resize(nul);
                    return answer;
                }
            }
        }
    }
}

} // namespace

Pipeline::Pipeline(std::vector<Stage> stages) : m_stages(std::move(stages)) {}

Pipeline::~Pipeline() {
    // Killing comes before reaping, since a living stage would sit waiting for input and waitpid
    // would not return.
    kill();
    std::vector<pid_t> pids;
    {
        std::lock_guard lock(m_state);
        pids.swap(m_pids);
        close_fd(m_in);
        close_fd(m_out);
        close_fd(m_err);
    }
    for (pid_t p : pids) reap(p);
}

void Pipeline::kill() {
    std::lock_guard lock(m_state);
    m_dead = true;
    // The check matters: before the first stage starts the group is 0, and kill(0) would signal
    // the host's own process group. The stages are reaped only in the destructor, so the group id
    // cannot have been reused yet.
    if (m_group > 0) ::kill(-m_group, SIGKILL);
    // Wakes a request blocked on writing; its read then sees the end of the output.
    if (m_in >= 0) ::shutdown(m_in, SHUT_RDWR);
}

bool Pipeline::dead() const {
    std::lock_guard lock(m_state);
    return m_dead;
}

std::chrono::steady_clock::time_point Pipeline::last_used() const {
    std::lock_guard lock(m_state);
    return m_last_used;
}

std::vector<pid_t> Pipeline::pids() const {
    std::lock_guard lock(m_state);
    return m_pids;
}

std::expected<void, std::string> Pipeline::start() {
    std::lock_guard lock(m_state);
    // kill() may have come between the check in request() and this lock. One that comes later
    // waits for the lock and then finds every stage started here.
    if (m_dead) return std::unexpected("stopped");
    m_err = ::memfd_create("cvbridge-stage-errors", MFD_CLOEXEC);
    int sock[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock) < 0) return std::unexpected(errno_text("socketpair"));
    m_in = sock[0];
    int next_in = sock[1];
    // Each stage reads what the previous one writes: for two stages, socket → first → pipe →
    // second → pipe → m_out. On a failure midway, the stages already started stay in m_pids for
    // kill() and the destructor.
    for (std::size_t i = 0; i < m_stages.size(); ++i) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) < 0) {
            close_fd(next_in);
            return std::unexpected(errno_text("pipe"));
        }
        Stage argv = m_stages[i];
        // The flag goes right after the program name, before its own arguments: {"prog", "file"}
        // becomes {"prog", "-z", "file"}.
        argv.insert(argv.begin() + 1, "-z");
        auto pid = spawn(argv, {next_in, p[1], m_err, m_group});
        // The host must drop its copies of the stage's ends; a write end kept open here would hide
        // the end of output when a stage dies.
        close_fd(next_in);
        ::close(p[1]);
        if (!pid) {
            ::close(p[0]);
            return std::unexpected(pid.error());
        }
        // The first stage leads a new group whose id is its pid; the later ones join it, so one
        // signal reaches them all.
        if (m_group == 0) m_group = *pid;
        m_pids.push_back(*pid);
        next_in = p[0];
    }
    m_out = next_in;
    m_started = true;
    return {};
}

// Takes no lock itself: the caller holds m_state, which cannot be locked twice. The same goes for
// a_stage_ended().
std::string Pipeline::last_error_line() const { return last_line_of(m_err); }

bool Pipeline::a_stage_ended() const {
    for (pid_t pid : m_pids) {
        // Zeroed first, because waitid also returns 0 when nothing has ended; si_pid then stays 0
        // and does not match.
        siginfo_t info{};
        // WNOWAIT: the stage stays a zombie for the destructor to reap.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
    }
    return false;
}

std::expected<std::string, std::string> Pipeline::request(const std::string& input) {
    bool started = false;
    {
        std::lock_guard lock(m_state);
        if (m_dead) return std::unexpected("stopped");
        started = m_started;
        m_last_used = std::chrono::steady_clock::now();
    }
    if (!started) {
        if (auto s = start(); !s) {
            kill();
            return std::unexpected(s.error());
        }
    }
    // NUL ends a request in null-flush mode, so one inside the text would split it.
    std::string framed;
    framed.reserve(input.size() + 1);
    for (char c : input)
        if (c != '\0') framed += c;
    framed += '\0';
    off_t errors_before = 0;
    {
        std::lock_guard lock(m_state);
        // The error file grows across requests, so only growth during this one counts. A blank
        // answer with the size going from 120 to 180 is a failure; with 120 still 120 it is
        // returned as it is.
        errors_before = file_size(m_err);
    }
    int in = m_in;
    // m_state is not held here, so kill() from another thread can get in and end a blocked
    // exchange.
    auto answer = exchange(in, m_out, framed, false, '\0');
    {
        std::lock_guard lock(m_state);
        m_last_used = std::chrono::steady_clock::now();
        // A stage that ended makes the ones after it flush an empty record and stop: that empty answer is
        // the failure, as is an empty answer that came with complaints on the error output.
        if (answer && (a_stage_ended() || (blank(*answer) && file_size(m_err) > errors_before)))
            answer = std::unexpected("a stage ended");
    }
    if (!answer) {
        std::string line;
        {
            std::lock_guard lock(m_state);
            line = last_error_line();
        }
        kill();
        return std::unexpected(line.empty() ? answer.error() : line);
    }
    return answer;
}

std::expected<std::string, std::string> run_filter(const Stage& argv, const std::string& input) {
    int in[2], out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) < 0) return std::unexpected(errno_text("socketpair"));
    if (::pipe2(out, O_CLOEXEC) < 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::unexpected(errno_text("pipe"));
    }
    int errors = ::memfd_create("cvbridge-filter-errors", MFD_CLOEXEC);
    if (errors < 0) errors = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto pid = spawn(argv, {in[1], out[1], errors, 0});
    ::close(in[1]);
    ::close(out[1]);
    if (!pid) {
        ::close(in[0]);
        ::close(out[0]);
        close_fd(errors);
        return std::unexpected(pid.error());
    }
    auto result = exchange(in[0], out[0], input, true, -1);
    // exchange sets this to -1 when it has closed it. Closing both ends before waitpid keeps the
    // program from blocking forever on input or on a full output pipe after a failed exchange.
    if (in[0] >= 0) ::close(in[0]);
    ::close(out[0]);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string complaint = last_line_of(errors);
    close_fd(errors);
    if (!result) return result;
    const bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    // A zero exit status is not enough: blank output for non-blank input, together with a message,
    // is a failure. Blank input may give blank output.
    if (failed || (blank(*result) && !blank(input) && !complaint.empty()))
        return std::unexpected(argv[0] + " failed" + (complaint.empty() ? "" : ": " + complaint));
    return result;
}

// ---------------------------------------------------------------------------------------------------------

struct Pipelines::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    // The registry's own reference to each pipeline; callers may hold others, so erasing an entry
    // does not always destroy it.
    std::map<std::string, std::shared_ptr<Pipeline>> live;
    std::chrono::milliseconds idle{std::chrono::minutes(5)};
    // Guarded by the mutex like the map. The thread clears it under the same lock that showed it
    // the empty map, so an acquire either is seen by the running thread or starts a new one.
    bool reaper_running = false;
};

Pipelines::Pipelines() : m_impl(std::make_shared<Impl>()) {}

Pipelines& Pipelines::instance() {
    // Never destroyed: the reaper thread may outlive static destruction at exit.
    static auto* p = new Pipelines();
    return *p;
}

std::shared_ptr<Pipeline> Pipelines::acquire(const std::string& key, const std::vector<Stage>& stages) {
    std::lock_guard lock(m_impl->mutex);
    auto& slot = m_impl->live[key];
    if (!slot || slot->dead()) slot = std::make_shared<Pipeline>(stages);
    if (!m_impl->reaper_running) {
        m_impl->reaper_running = true;
        try {
            // The thread holds its own reference to Impl, and first waits for the mutex until
            // acquire returns.
            std::thread([impl = m_impl] {
                std::unique_lock lock(impl->mutex);
                while (!impl->live.empty()) {
                    const auto now = std::chrono::steady_clock::now();
                    auto next = now + impl->idle;
                    std::vector<std::shared_ptr<Pipeline>> stopped;
                    for (auto it = impl->live.begin(); it != impl->live.end();) {
                        auto& p = it->second;
                        const auto until = p->last_used() + impl->idle;
                        // A pipeline serving a request is busy, not idle.
                        if (until <= now && p->request_lock().try_lock()) {
                            p->request_lock().unlock();
                            p->kill();
                            stopped.push_back(p);
                            it = impl->live.erase(it);
                            continue;
                        }
                        // Sleeps until the earliest expiry: last used 4 minutes ago with a limit
                        // of 5 gives 1 minute. An overdue but busy pipeline is looked at again
                        // after 10 ms, which avoids a spin.
                        next = std::min(next, std::max(until, now + std::chrono::milliseconds(10)));
                        ++it;
                    }
                    if (!stopped.empty()) {
                        lock.unlock();
                        stopped.clear(); // reaps the stages outside the lock
                        lock.lock();
                        // The map may have changed while unlocked, so everything is checked again
                        // before sleeping.
                        continue;
                    }
                    impl->wake.wait_until(lock, next);
                }
                impl->reaper_running = false;
            }).detach();
        } catch (...) {
            m_impl->reaper_running = false; // no thread to be had: idle pipelines stay until the next try
        }
    }
    m_impl->wake.notify_all();
    return slot;
}

void Pipelines::discard(const std::string& key, const std::shared_ptr<Pipeline>& p) {
    std::shared_ptr<Pipeline> gone;
    {
        std::lock_guard lock(m_impl->mutex);
        auto it = m_impl->live.find(key);
        // Compared by identity: another caller may already have put a fresh pipeline under this
        // key, and that one must stay.
        if (it != m_impl->live.end() && it->second == p) {
            gone = std::move(it->second);
            m_impl->live.erase(it);
        }
    }
    p->kill();
}

void Pipelines::set_idle_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->idle = limit;
    // Wakes the reaper to work out its deadline again; otherwise it would sleep on under the old
    // limit.
    m_impl->wake.notify_all();
}

std::size_t Pipelines::count() {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->live.size();
}

void Pipelines::stop_all() {
    std::map<std::string, std::shared_ptr<Pipeline>> all;
    {
        std::lock_guard lock(m_impl->mutex);
        // Emptying the map also lets the reaper thread end once woken. The pipelines are killed
        // after the lock is released, and reaped when their last reference goes.
        all.swap(m_impl->live);
        m_impl->wake.notify_all();
    }
    for (auto& [k, p] : all) p->kill();
}

} // namespace cvb
