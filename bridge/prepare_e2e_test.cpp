// Preparing a pair that is not installed, on the test desktop: the bridge's window on the X server, PackageKit
// played by a fake on a private bus, the caller on a thread of its own while the main loop runs.
#include "packages.h"
#include "prepare.h"
#include "translate.h"
#include "testing/fake_system.h"
#include "testing/x_view.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(2ms);
    }
    return true;
}

void pump_for(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    pump_until([&] { return std::chrono::steady_clock::now() > end; }, d + 1s);
}

using cvb::testing::FakeSystem;
using cvb::testing::XView;
using cvb::testing::XWindow;

class Prepare : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
    void SetUp() override {
        // Short: the private bus's socket path must fit in 108 bytes.
        static int s_count = 0;
        m_dir = fs::temp_directory_path() / ("kr-prepare-" + std::to_string(::getpid()) + "-" + std::to_string(++s_count));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "data" / "apertium" / "modes");
        setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (m_dir / "nobus").string()).c_str(), 1);
        cvb::forget_package_answers();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::future<json> prepare(const char* from, const char* to, std::string title) {
        return std::async(std::launch::async, [=] { return cvb::prepare_with_window(from, to, title, "Downloading"); });
    }
    json wait(std::future<json>& f) {
        EXPECT_TRUE(pump_until([&] { return f.wait_for(0ms) == std::future_status::ready; }, 30s));
        return f.wait_for(0ms) == std::future_status::ready ? f.get() : json();
    }
    std::unique_ptr<FakeSystem> fake(const std::string& install) {
        auto f = std::make_unique<FakeSystem>(m_dir / "system", KR_FAKE_PACKAGEKIT,
                                              std::vector<std::string>{"--available", "apertium-eng-cat=eng-cat,cat-eng",
                                                                       "--data", (m_dir / "data").string(),
                                                                       "--install", install});
        EXPECT_TRUE(f->ready());
        return f;
    }

    fs::path m_dir;
};

TEST_F(Prepare, ASupportedPairIsInstalledAndThenReady) {
    auto system = fake("ok");
    EXPECT_EQ(cvb::translate_status("en", "ca"), 1) << "PackageKit can install it";
    auto reply = cvb::translate("Hello world.", "en", "ca", "");
    EXPECT_EQ(reply["code"], "notInstalled") << reply.dump();
    EXPECT_EQ(cvb::translate_status("en", "ja"), 0) << "no package carries it";

    auto call = prepare("en", "ca", "Getting Catalan");
    EXPECT_EQ(wait(call), (json{{"ok", true}}));
    EXPECT_TRUE(fs::exists(m_dir / "data" / "apertium" / "modes" / "eng-cat.mode"));
    EXPECT_EQ(cvb::translate_status("en", "ca"), 2);
    XView x;
    EXPECT_TRUE(pump_until([&] { return x.find("Getting Catalan").empty(); })) << "the window stays after finishing";
}

// One window at a time, as the X server shows it; a second call is told "busy" and the first keeps waiting until
// the window is closed through the window manager.
TEST_F(Prepare, TheWindowIsOneClosingItCancelsAndASecondCallIsBusy) {
    auto system = fake("hold");
    auto first = prepare("en", "ca", "Getting Catalan");
    XView x;
    std::vector<XWindow> shown;
    ASSERT_TRUE(pump_until([&] { return !(shown = x.find("Getting Catalan")).empty(); }));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].width, 360);
    EXPECT_EQ(shown[0].height, 120);
    EXPECT_TRUE(pump_until([&] { return !(shown = x.find("Getting Catalan")).empty() && shown[0].above; }))
        << "kept above other windows";

    auto second = prepare("ca", "en", "Another");
    EXPECT_EQ(wait(second), (json{{"ok", false}, {"code", "busy"}}));
    pump_for(200ms);
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout) << "the first call still waits for its window";
    EXPECT_TRUE(x.find("Another").empty());

    x.close(shown[0].id);
    EXPECT_EQ(wait(first), (json{{"ok", false}, {"code", "userCancelled"}}));
    EXPECT_TRUE(pump_until([&] { return x.find("Getting Catalan").empty(); }));

    // The next call opens a window again.
    auto third = prepare("en", "ca", "Again");
    ASSERT_TRUE(pump_until([&] { return !x.find("Again").empty(); }));
    x.close(x.find("Again")[0].id);
    EXPECT_EQ(wait(third)["code"], "userCancelled");
}

TEST_F(Prepare, EachAnswerOfThePreparationReachesTheCaller) {
    struct Row {
        const char* install; // how the fake answers InstallPackages; "" = no PackageKit at all
        const char *from, *to;
        json reply;
    } rows[] = {
        {"refuse", "en", "ca", {{"ok", false}, {"code", "userCancelled"}}},
        {"fail", "en", "ca", {{"ok", false}, {"code", "failed"}}},
        {"", "en", "ca", {{"ok", false}, {"code", "unsupportedTargetLanguage"}}},
        {"", "en", "es", {{"ok", true}}}, // installed: finishes at once
        {"ok", "en", "ja", {{"ok", false}, {"code", "unsupportedTargetLanguage"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.install) + " " + r.from + "→" + r.to);
        cvb::forget_package_answers();
        std::unique_ptr<FakeSystem> system;
        if (*r.install)
            system = fake(r.install);
        else
            setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (m_dir / "nobus").string()).c_str(), 1);
        auto call = prepare(r.from, r.to, "Row");
        EXPECT_EQ(wait(call), r.reply);
        XView x;
        EXPECT_TRUE(pump_until([&] { return x.find("Row").empty(); }));
    }
    EXPECT_EQ(cvb::translate_status("en", "ca"), 0) << "without PackageKit nothing can be installed";
}

// The system bus going away (a restart) must not take the program with it: GLib's shared bus connection would
// raise SIGTERM in the whole process when its bus closes.
TEST_F(Prepare, TheSystemBusGoingAwayMidInstallFailsTheCallAndLeavesTheProcessRunning) {
    static std::atomic<bool> terminated{false};
    auto previous = std::signal(SIGTERM, [](int) { terminated = true; });
    auto system = fake("hold");
    auto call = prepare("en", "ca", "Bus");
    XView x;
    ASSERT_TRUE(pump_until([&] { return !x.find("Bus").empty(); }));
    // The window shows before the package is resolved: a bus gone by then means no PackageKit at all.
    ASSERT_TRUE(pump_until([&] { return fs::exists(m_dir / "data" / "install-held"); }));
    system.reset(); // the bus and the fake stop while the install waits
    EXPECT_EQ(wait(call), (json{{"ok", false}, {"code", "failed"}}));
    pump_for(1000ms);
    std::signal(SIGTERM, previous);
    EXPECT_FALSE(terminated) << "the process was sent SIGTERM when the bus went";
    EXPECT_TRUE(pump_until([&] { return x.find("Bus").empty(); }));
}

TEST_F(Prepare, TheMainLoopsOwnThreadIsRefusedAtOnce) {
    EXPECT_EQ(cvb::prepare_with_window("en", "ca", "t", "m"),
              (json{{"ok", false}, {"code", "failed"}, {"detail", "called on main thread"}}));
    XView x;
    pump_for(100ms);
    EXPECT_TRUE(x.find("t").empty());
}

} // namespace
