// Stands in for the installed program in the end-to-end update test. It reads its version from VERSION in
// its install root, runs the background update task once (KR_DESKTOP_UPDATE and
// KR_DESKTOP_UPDATE_INSTALL come from the test) and restarts itself through restart_into after an install.
// Every step is appended to the file named by KR_TEST_UPDATE_LOG.
#include "update/facility.h"
#include "update/install.h"
#include "update/restart.h"
#include "update/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace kr::update;

void log_line(const std::string& line) {
    const char* path = std::getenv("KR_TEST_UPDATE_LOG");
    if (!path)
        return;
    std::ofstream(path, std::ios::app) << line << '\n';
}

class AppHost final : public UpdateHost {
  public:
    explicit AppHost(SavedLaunch launch) : m_launch(std::move(launch)) {}
    void emit_update_status(const kr::OrderedJson&) override {}
    void rebuild_tray() override {}
    void stop_recording_on_exit() override { log_line("stop-recording"); }
    void request_restart() override {
        log_line("restart");
        std::string why = restart_into(m_launch);
        log_line("restart failed: " + why);
        std::_Exit(3);
    }
    bool sleep_for(std::chrono::seconds d) override {
        log_line("sleep " + std::to_string(d.count()));
        return m_sleeps++ == 0; // the first wait only: one pass, then stop
    }
    void diagnostic(std::string_view line) override { log_line(std::string(line)); }

  private:
    SavedLaunch m_launch;
    int m_sleeps = 0;
};

} // namespace

int main(int argc, char** argv) {
    // Checked first, before this process opens anything that could take the same number.
    const char* leaked = std::getenv("KR_TEST_UPDATE_FD");
    bool leaked_open = leaked && ::fcntl(std::atoi(leaked), F_GETFD) != -1;
    SavedLaunch launch = save_launch(argc, argv);
    // A broken test must not restart forever.
    int generation = std::getenv("KR_TEST_UPDATE_GEN") ? std::atoi(std::getenv("KR_TEST_UPDATE_GEN")) : 0;
    if (generation >= 3)
        return 4;
    setenv("KR_TEST_UPDATE_GEN", std::to_string(generation + 1).c_str(), 1);

    // As in the program: a tree that is not its own is only found out when an install is tried.
    auto layout = install_layout_for(launch.exe);
    std::ifstream vf(std::filesystem::path(launch.exe).parent_path().parent_path() / "VERSION");
    std::string version;
    std::getline(vf, version);
    log_line("start " + version);
    if (leaked) {
        log_line(leaked_open ? "descriptor leaked" : "descriptor not passed on");
    } else {
        // A descriptor without close-on-exec, as a library might leave one; the restart must not pass it on.
        int fd = ::open("/dev/null", O_RDONLY);
        setenv("KR_TEST_UPDATE_FD", std::to_string(fd).c_str(), 1);
    }

    NetFacilityConfig fc;
    const char* pubkey = std::getenv("KR_TEST_UPDATE_PUBKEY");
    fc.signature = SignaturePolicy{pubkey ? pubkey : "", true};
    fc.layout = layout;
    NetFacility facility(fc);
    AppHost host(launch);
    UpdateConfig config{version, {"https://desktop.velmor.example/public/common/desktop/latest.json"}};
    Updater updater(config, host, facility);
    updater.run_auto_task();
    log_line("end " + std::string(phase_name(updater.status_snapshot().phase)));
    return 0;
}
