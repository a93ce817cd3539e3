#pragma once
// A private bus standing in for the system bus, with the fake PackageKit on it (testing/fake_packagekit.cpp).
// The bus address is exported as DBUS_SYSTEM_BUS_ADDRESS for the life of the object; both processes are stopped
// by PID when it goes. Tests of the bridge and of the program's pages share it.
#include <gio/gio.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace cvb::testing {

inline GSubprocess* spawn(const std::vector<std::string>& args, GSubprocessFlags flags) {
    std::vector<const gchar*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return g_subprocess_newv(argv.data(), flags, nullptr);
}

inline void stop(GSubprocess*& p) {
    if (!p)
        return;
    g_subprocess_send_signal(p, SIGTERM);
    g_subprocess_wait(p, nullptr, nullptr);
    g_clear_object(&p);
}

class FakeSystem {
public:
    // `fake_args` are fake_packagekit's own (--available, --data, --install, --release).
    FakeSystem(const std::filesystem::path& dir, const std::string& fake_program, std::vector<std::string> fake_args) {
        namespace fs = std::filesystem;
        fs::create_directories(dir);
        std::ofstream(dir / "bus.conf") << "<busconfig><type>system</type><listen>unix:path=" << (dir / "bus").string()
                                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow receive_sender=\"*\"/>"
                                           "<allow own=\"*\"/>"
                                           "</policy></busconfig>\n";
        m_bus = spawn({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile"},
                      G_SUBPROCESS_FLAGS_STDERR_SILENCE);
        for (int i = 0; i < 200 && !fs::exists(dir / "bus"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "bus").string()).c_str(), 1);
        fake_args.insert(fake_args.begin(), fake_program);
        m_fake = spawn(fake_args, G_SUBPROCESS_FLAGS_STDOUT_PIPE);
        if (!m_fake)
            return;
        // Its "ready" line comes once it owns the name.
        GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(m_fake));
        gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
        m_ready = line && std::string(line) == "ready";
        g_free(line);
        g_object_unref(out);
    }
    ~FakeSystem() {
        stop(m_fake);
        stop(m_bus);
    }
    FakeSystem(const FakeSystem&) = delete;
    FakeSystem& operator=(const FakeSystem&) = delete;

    bool ready() const { return m_ready; }

private:
    GSubprocess* m_bus = nullptr;
    GSubprocess* m_fake = nullptr;
    bool m_ready = false;
};

} // namespace cvb::testing
