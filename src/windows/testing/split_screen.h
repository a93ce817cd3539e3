#pragma once
// Tests on a test desktop whose one screen is split into RandR monitors (xrandr --setmonitor), with a fresh
// Application per test. Derived fixtures name their monitors in SetUpTestSuite through split().
#include "e2e/harness.h"
#include "lib/application.h"
#include "shortcuts/testing/settings_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace kr::testing {

inline void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

class SplitScreenTest : public ::testing::Test {
protected:
    // (name, "W/mmxH/mm+X+Y"); the first monitor takes the screen's output, the others none.
    static void split(const std::vector<std::pair<std::string, std::string>>& monitors) {
        unsplit();
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            s_names.push_back(monitors[i].first);
            sh("xrandr --setmonitor " + monitors[i].first + " " + monitors[i].second + (i == 0 ? " screen" : " none") +
               " >/dev/null");
        }
        e2e::init_gtk();
        if (!s_context) s_context = new AppContext(build_context());
    }
    static void unsplit() {
        // The monitor holding the output goes last.
        for (auto it = s_names.rbegin(); it != s_names.rend(); ++it)
            std::system(("xrandr --delmonitor " + *it + " >/dev/null 2>&1").c_str());
        s_names.clear();
    }
    static void TearDownTestSuite() { unsplit(); }

    void SetUp() override {
        app = std::make_unique<Application>(*s_context, platform());
        fakes::attach_settings(*app, build_default_settings(Capabilities{}));
    }
    void TearDown() override {
        for (const auto& l : app->host().labels()) app->host().destroy(l);
        e2e::pump_for(std::chrono::milliseconds(50));
        app.reset();
    }

    void mouse(int x, int y) {
        sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
        e2e::pump_for(std::chrono::milliseconds(20));
    }

    static inline AppContext* s_context = nullptr;
    static inline std::vector<std::string> s_names;
    std::unique_ptr<Application> app;
};

} // namespace kr::testing
