#pragma once
// The drop tests' stand-in file manager (kr-drag-source, from KR_DRAG_SOURCE) and a real drag from it through
// XTest.
#include "e2e/harness.h"

#include <glib.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace kr::e2e {

// The stand-in offering `files` from its small window at (40, 40), for as long as the object lives.
class DragSource {
public:
    explicit DragSource(const std::vector<std::string>& files) {
        std::vector<gchar*> argv{const_cast<gchar*>(KR_DRAG_SOURCE), const_cast<gchar*>("40"),
                                 const_cast<gchar*>("40")};
        for (const std::string& f : files)
            argv.push_back(const_cast<gchar*>(f.c_str()));
        argv.push_back(nullptr);
        if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &m_pid, nullptr))
            m_pid = 0;
    }
    ~DragSource() {
        if (m_pid) {
            ::kill(m_pid, SIGTERM);
            g_spawn_close_pid(m_pid);
        }
    }
    DragSource(const DragSource&) = delete;
    DragSource& operator=(const DragSource&) = delete;

    bool started() const { return m_pid != 0; }

    // True once its window is on the screen.
    static bool mapped() {
        std::string out;
        if (FILE* p = ::popen("xdotool search --onlyvisible --name '^kr-drag-source$' 2>/dev/null", "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p))
                out += buf;
            ::pclose(p);
        }
        return !out.empty();
    }

private:
    GPid m_pid = 0;
};

// Presses on the stand-in's window and moves in steps onto (x, y); the button stays down.
inline void drag_from_source_to(int x, int y) {
    using namespace std::chrono_literals;
    xdotool({"mousemove", "100", "100"});
    pump_for(100ms);
    xdotool({"mousedown", "1"});
    pump_for(100ms);
    for (int i = 1; i <= 12; ++i) {
        xdotool({"mousemove", std::to_string(100 + (x - 100) * i / 12), std::to_string(100 + (y - 100) * i / 12)});
        pump_for(60ms);
    }
}

} // namespace kr::e2e
