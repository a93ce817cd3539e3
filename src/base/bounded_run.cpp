/*
 * Starts a child with its output on a pipe and collects that output under a deadline and a size
 * cap. Input is first copied whole into a memory file, which the child gets as its standard input.
 * Reading ends at end of output, at the deadline or past the cap; in the last two cases the child
 * is killed. It is then reaped, and its exit status decides whether the output is returned.
 */
#include "base/bounded_run.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kr {
namespace {

// The input goes in through a memory file, so no pipe write can block on (or be killed by) a child that stops
// reading.
int input_file(const std::string& bytes) {
    const int fd = memfd_create("input", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure too, or the loop could spin without progress.
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        written += std::size_t(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

} // namespace

std::optional<std::string> run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                       std::size_t cap, const std::optional<std::string>& input) {
    if (argv.empty())
        return std::nullopt;
    std::vector<const gchar*> args;
    for (const auto& a : argv)
        args.push_back(a.c_str());
    args.push_back(nullptr);
    const int in_fd = input ? input_file(*input) : -1;
    if (input && in_fd < 0)
        return std::nullopt;
    GPid pid = 0;
    gint out_fd = -1;
    GError* error = nullptr;
    // Without input the child reads /dev/null.
    const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL);
    const bool started = g_spawn_async_with_pipes_and_fds(g_get_tmp_dir(), args.data(), nullptr, flags, nullptr,
                                                          nullptr, in_fd, -1, -1, nullptr, nullptr, 0, &pid,
                                                          nullptr, &out_fd, nullptr, &error);
    // The child has its own copy by now, so ours is closed whether or not the start succeeded.
    if (in_fd >= 0)
        ::close(in_fd);
    if (!started) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool finished = false;
    // Reading goes on at exactly `cap` bytes, since only the next read can tell the end from one
    // byte too many. With a cap of 100, 100 bytes can pass and 101 cannot.
    while (out.size() <= cap) {
        // Worked out anew each round, so a child that trickles output cannot stretch the limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{out_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buf[16384];
        const ssize_t n = ::read(out_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            finished = true;
            break;
        }
        out.append(buf, std::size_t(n));
    }
    ::close(out_fd);
    // The kill must precede waitpid, which would otherwise wait for a child that may never exit.
    if (!finished)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
    if (!finished || out.size() > cap || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

} // namespace kr
