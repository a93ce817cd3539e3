#include "update/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kr::update {

SavedLaunch save_launch(int argc, char** argv) {
    SavedLaunch launch;
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n > 0) {
        launch.exe.assign(buf, static_cast<std::size_t>(n));
    } else if (argc > 0 && argv[0]) {
        launch.exe = argv[0];
    }
    for (int i = 1; i < argc; ++i)
        launch.args.emplace_back(argv[i] ? argv[i] : "");
    return launch;
}

namespace {

// Descriptors the old process holds (the single-instance socket, the display connection, log files) must
// not leak into the new one, where they would, for example, make it think another copy is running. Marked
// close-on-exec rather than closed, so the process is intact if execv fails.
void close_on_exec_from(int first) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        int fd = std::atoi(e->d_name);
        if (fd >= first && fd != own)
            ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(dir);
}

} // namespace

std::string restart_into(const SavedLaunch& launch) {
    if (launch.exe.empty())
        return "no saved program path to restart";
    close_on_exec_from(3);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(launch.exe.c_str()));
    for (const auto& a : launch.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(launch.exe.c_str(), argv.data());
    return "could not restart " + launch.exe + ": " + std::strerror(errno);
}

} // namespace kr::update
