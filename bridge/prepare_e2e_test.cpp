// Preparing a pair that is not installed, on the test desktop: the bridge's window on the X server, PackageKit
// played by a fake on a private bus, the caller on a thread of its own while the main loop runs.
#include "packages.h"
#include "prepare.h"
#include "translate.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <chrono>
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

GSubprocess* spawn(std::vector<std::string> args, GSubprocessFlags flags) {
    std::vector<const gchar*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return g_subprocess_newv(argv.data(), flags, nullptr);
}

void stop(GSubprocess*& p) {
    if (!p)
        return;
    g_subprocess_send_signal(p, SIGTERM);
    g_subprocess_wait(p, nullptr, nullptr);
    g_clear_object(&p);
}

// A private bus standing in for the system bus, and the fake PackageKit on it; both stopped by PID.
class FakeSystem {
public:
    FakeSystem(const fs::path& dir, std::vector<std::string> fake_args) {
        fs::create_directories(dir);
        std::ofstream(dir / "bus.conf") << "<busconfig><type>system</type><listen>unix:path=" << (dir / "bus").string()
                                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow receive_sender=\"*\"/>"
                                           "<allow own=\"*\"/>"
                                           "</policy></busconfig>\n";
        m_bus = spawn({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile"},
                      G_SUBPROCESS_FLAGS_STDERR_SILENCE);
        for (int i = 0; i < 200 && !fs::exists(dir / "bus"); ++i)
            std::this_thread::sleep_for(25ms);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "bus").string()).c_str(), 1);
        fake_args.insert(fake_args.begin(), KR_FAKE_PACKAGEKIT);
        m_fake = spawn(fake_args, G_SUBPROCESS_FLAGS_STDOUT_PIPE);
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
    bool ready() const { return m_ready; }

private:
    GSubprocess* m_bus = nullptr;
    GSubprocess* m_fake = nullptr;
    bool m_ready = false;
};

struct XWindow {
    xcb_window_t id = 0;
    int width = 0, height = 0;
    bool above = false;
};

// The top-level windows on the X server with that exact title, as another client sees them.
class XView {
public:
    XView() : m_c(xcb_connect(nullptr, nullptr)) {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    ~XView() { xcb_disconnect(m_c); }

    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
        std::free(r);
        return a;
    }

    std::vector<XWindow> find(const std::string& title) {
        std::vector<XWindow> found;
        walk(m_root, title, found);
        return found;
    }

    // As a pager or the close button does: the window manager is asked to close it.
    void close(xcb_window_t w) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = atom("_NET_CLOSE_WINDOW");
        ev.data.data32[0] = XCB_CURRENT_TIME;
        ev.data.data32[1] = 2;
        xcb_send_event(m_c, 0, m_root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
        xcb_flush(m_c);
    }

private:
    std::string property_text(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
        auto* r = xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, w, prop, type, 0, 256), nullptr);
        std::string s;
        if (r)
            s.assign(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
        std::free(r);
        return s;
    }

    void walk(xcb_window_t w, const std::string& title, std::vector<XWindow>& found) {
        auto* attrs = xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, w), nullptr);
        const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attrs);
        if (viewable && property_text(w, atom("_NET_WM_NAME"), atom("UTF8_STRING")) == title) {
            XWindow x{w};
            if (auto* g = xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, w), nullptr)) {
                x.width = g->width;
                x.height = g->height;
                std::free(g);
            }
            auto* st = xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 32),
                                              nullptr);
            if (st) {
                auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(st));
                for (int i = 0; i < xcb_get_property_value_length(st) / 4; ++i)
                    x.above = x.above || atoms[i] == atom("_NET_WM_STATE_ABOVE");
                std::free(st);
            }
            found.push_back(x);
        }
        auto* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, w), nullptr);
        if (!tree)
            return;
        const xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            walk(kids[i], title, found);
        std::free(tree);
    }

    xcb_connection_t* m_c;
    xcb_window_t m_root;
};

class Prepare : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("kr-prepare-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
        auto f = std::make_unique<FakeSystem>(m_dir / "system",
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

TEST_F(Prepare, TheMainLoopsOwnThreadIsRefusedAtOnce) {
    EXPECT_EQ(cvb::prepare_with_window("en", "ca", "t", "m"),
              (json{{"ok", false}, {"code", "failed"}, {"detail", "called on main thread"}}));
    XView x;
    pump_for(100ms);
    EXPECT_TRUE(x.find("t").empty());
}

} // namespace
