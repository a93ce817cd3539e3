// Permissions on X11 against the private desktop: the states follow the real display and accessibility bus
// at the moment of the call, and privacy panes open through the desktop settings or fail honestly.
#include "platform/linux/permission_probes.h"
#include "platform/platform.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

using namespace kr;
namespace fs = std::filesystem;

namespace {

std::string session_address() {
    const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return a ? a : "";
}

// Restores an environment variable when the scope ends.
class EnvScope {
  public:
    // Keeps the name as a bare pointer, so it must outlive the scope; the tests pass string
    // literals. The value is needed only during this call because setenv copies it, which is why a
    // temporary's c_str() works. Scopes may nest on one variable: each saves what it finds, and
    // destruction in reverse order brings back the outer value.
    EnvScope(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvScope() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

  private:
    const char* m_name;
    // Empty when the variable was unset, so that it is unset again; one that was set to an empty
    // string comes back as an empty string.
    std::optional<std::string> m_old;
};

// Stands in for the accessibility bus launcher: owns "org.a11y.Bus" on the session bus and hands out the
// address it is told to, from its own thread (the probes call synchronously).
class FakeA11yBus {
  public:
    // Blocks until run() has reported whether it got the bus name, so owned() has its final answer
    // once the object exists. The thread starts in the body, after the members below are
    // initialised, because run() uses them at once.
    explicit FakeA11yBus(std::string address) : m_address(std::move(address)) {
        std::promise<bool> started;
        auto ready = started.get_future();
        m_thread = std::thread([this, &started] { run(started); });
        m_owned = ready.get();
    }
    ~FakeA11yBus() {
        m_stop = true;
        if (m_context)
            g_main_context_wakeup(m_context);
        m_thread.join();
    }
    bool owned() const { return m_owned; }
    void hand_out(std::string address) {
        std::lock_guard lock(m_mutex);
        m_address = std::move(address);
    }

  private:
    // Runs on the bus thread, out of the loop in run(). GDBus takes a plain function pointer, so
    // the object comes back through the user data given at registration.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeA11yBus*>(data);
        if (g_strcmp0(method, "GetAddress") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       "no");
            return;
        }
        std::lock_guard lock(self->m_mutex);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", self->m_address.c_str()));
    }

    void run(std::promise<bool>& started) {
        m_context = g_main_context_new();
        // Must come before the object is registered: GDBus delivers method calls to the context
        // that is the thread default at registration, and this thread iterates only its own.
        g_main_context_push_thread_default(m_context);
        auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        // A separate connection rather than GIO's shared one, so closing it at the end makes the
        // bus drop the name. If connecting fails, owned stays false and the thread just waits for
        // the destructor.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(session_address().c_str(), flags,
                                                                      nullptr, nullptr, nullptr);
        bool owned = false;
        guint object = 0;
        if (bus) {
            GDBusNodeInfo* info =
                g_dbus_node_info_new_for_xml("<node><interface name='org.a11y.Bus'><method name='GetAddress'>"
                                             "<arg type='s' direction='out'/></method></interface></node>",
                                             nullptr);
            static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
            // Exported before the name is requested, so nobody can find the name while its object
            // is still missing.
            object = g_dbus_connection_register_object(bus, "/org/a11y/bus", info->interfaces[0], &vtable,
                                                       this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.a11y.Bus", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                // With queueing off, a name that is already taken answers 3 (exists) at once,
                // which leaves owned false and makes the test skip.
                owned = result == 1; // primary owner
                g_variant_unref(reply);
            }
        }
        started.set_value(owned);
        // TRUE lets the iteration sleep until there is something to do, so a changed m_stop is
        // seen only after a call arrives or the context is woken.
        while (!m_stop)
            g_main_context_iteration(m_context, TRUE);
        if (bus) {
            g_dbus_connection_unregister_object(bus, object);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    // Guards m_address, which the test thread replaces while the bus thread may be copying it into
    // a reply.
    std::mutex m_mutex;
    std::string m_address;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<GMainContext*> m_context{nullptr};
    bool m_owned = false;
};

// Keeps the order of the reply, so comparing with a list checks the order of the ids as well as
// their states.
std::vector<std::pair<std::string, bool>> states() {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& s : platform().permission_status())
        out.emplace_back(s.id, s.granted);
    return out;
}

using States = std::vector<std::pair<std::string, bool>>;

} // namespace

TEST(Permissions, ScreenIsGrantedExactlyWhenTheDisplayCanBeRead) {
    DisplayAccess here = probe_display();
    EXPECT_TRUE(here.readable) << "the test display can be read";
    EXPECT_TRUE(here.xtest) << "Xvfb offers XTest";
    DisplayAccess nowhere = probe_display(":9999");
    EXPECT_FALSE(nowhere.readable);
    EXPECT_FALSE(nowhere.xtest);
}

TEST(Permissions, AccessibilityBusCountsOnlyWhenItsAddressAnswers) {
    // A direct address in the environment is used before the session bus is asked, and the fake
    // would then go unused.
    EnvScope no_direct("AT_SPI_BUS_ADDRESS", nullptr);
    // The session bus doubles as the accessibility bus: it is live whenever the fake owns its
    // name, and no second bus has to be started.
    FakeA11yBus fake(session_address());
    if (!fake.owned())
        GTEST_SKIP() << "a real accessibility bus already owns org.a11y.Bus on this session";
    EXPECT_TRUE(accessibility_bus_reachable()) << "the address handed out is a live bus";
    fake.hand_out("unix:path=/nonexistent/kr-a11y-bus");
    EXPECT_FALSE(accessibility_bus_reachable()) << "a bus that cannot be connected to was counted";
    fake.hand_out("");
    EXPECT_FALSE(accessibility_bus_reachable()) << "an empty address was counted";
    EXPECT_FALSE(accessibility_bus_reachable("unix:path=/nonexistent/kr-session-bus"))
        << "no session bus, no accessibility bus";
}

TEST(Permissions, DirectAccessibilityBusAddressIsUsedFirst) {
    {
        // The session bus address passed below is dead, so a true result can come only from this
        // variable.
        EnvScope direct("AT_SPI_BUS_ADDRESS", session_address().c_str());
        EXPECT_TRUE(accessibility_bus_reachable("unix:path=/nonexistent/kr-session-bus"));
    }
    // A dead direct address settles the answer: the session bus must not be asked as a substitute,
    // even if it has a working accessibility bus.
    EnvScope direct("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/kr-a11y-bus");
    EXPECT_FALSE(accessibility_bus_reachable());
}

TEST(Permissions, AnswerIsAccessibilityThenScreenAndFollowsTheStateOfTheMoment) {
    EnvScope direct("AT_SPI_BUS_ADDRESS", session_address().c_str());
    EXPECT_EQ(states(), (States{{"accessibility", true}, {"screen", true}}));
    {
        EnvScope gone("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/kr-a11y-bus");
        EXPECT_EQ(states(), (States{{"accessibility", false}, {"screen", true}}))
            << "a cached state was reported";
    }
    {
        // The bus address is live again here, since the inner scope above has ended, so a false
        // accessibility state comes from the display alone.
        EnvScope no_display("DISPLAY", ":9999");
        EXPECT_EQ(states(), (States{{"accessibility", false}, {"screen", false}}))
            << "without XTest there is no synthetic input, whatever the bus says";
    }
    EXPECT_EQ(states(), (States{{"accessibility", true}, {"screen", true}}));
}

class PrivacyPane : public ::testing::Test {
  protected:
    // The process id keeps test processes that run side by side apart, and the first removal
    // clears what an earlier process with the same id may have left.
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("kr-panes-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        fs::create_directories(m_root / "bin");
        m_log = m_root / "opened.log";
        // The desktop settings stand-in records the panel it was asked for.
        fs::path settings = m_root / "bin" / "gnome-control-center";
        // Logs the argument count and the first argument: opening the camera panel gives
        // "1|camera", and an extra argument would show as 2. The temporary stream closes at the
        // end of the statement, before anything tries to run the script.
        std::ofstream(settings) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << m_log.string()
                                << "'\n";
        fs::permissions(settings, fs::perms::owner_all);
        fs::create_directories(m_root / "share/applications");
    }
    // The installed settings program's panels, as its desktop files list them.
    void install_panels(std::initializer_list<const char*> panels) {
        // Only adds files, as in gnome-camera-panel.desktop for "camera"; panels from an earlier
        // call stay. The tests that use it point XDG_DATA_DIRS at the share folder.
        for (const char* p : panels)
            std::ofstream(m_root / "share/applications" / (std::string("gnome-") + p + "-panel.desktop"))
                << "[Desktop Entry]\nType=Application\nName=" << p << "\nExec=gnome-control-center " << p << "\n";
    }
    void TearDown() override { fs::remove_all(m_root); }

    // Polls because the started program may write its line after the call has returned. Waits at
    // most about 10 seconds (1000 rounds of 10 ms), then returns what is there, so a missing line
    // shows up in the caller's comparison. The expected count is a minimum: extra lines are
    // returned too. A log that does not exist yet reads as no lines.
    std::vector<std::string> opened(std::size_t expected) {
        std::vector<std::string> lines;
        for (int i = 0; i < 1000; ++i) {
            lines.clear();
            std::ifstream in(m_log);
            for (std::string l; std::getline(in, l);)
                lines.push_back(l);
            if (lines.size() >= expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    }

    fs::path m_root, m_log;
};

TEST_F(PrivacyPane, UnknownIdsAreRefusedByExactComparisonAndOpenNothing) {
    EnvScope path("PATH", (m_root / "bin").c_str());
    EnvScope data("XDG_DATA_DIRS", (m_root / "share").c_str());
    install_panels({"camera"});
    // Near misses of real ids (case, a cut letter, trailing space or newline) fail a prefix,
    // trimming or case-blind comparison; the others are plain unknown names.
    for (const char* id :
         {"Screen", "scree", "", "camera ", "ACCESSIBILITY", "screen\n", "mic", "location"}) {
        auto r = platform().open_privacy_pane(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), PlatformError::failed(std::string("unknown permission ") + id)) << id;
    }
    // Something that does open afterwards is the only thing in the log.
    ASSERT_TRUE(platform().open_privacy_pane("camera"));
    EXPECT_EQ(opened(1), std::vector<std::string>{"1|camera"});
}

TEST_F(PrivacyPane, EachPaneOpensItsDesktopSettingsPanel) {
    EnvScope path("PATH", (m_root / "bin").c_str());
    EnvScope data("XDG_DATA_DIRS", (m_root / "share").c_str());
    install_panels({"privacy", "camera", "microphone", "universal-access"});
    const std::pair<const char*, const char*> panes[] = {{"screen", "privacy"},
                                                         {"camera", "camera"},
                                                         {"microphone", "microphone"},
                                                         {"accessibility", "universal-access"}};
    std::vector<std::string> expected;
    for (auto [id, panel] : panes) {
        auto r = platform().open_privacy_pane(id);
        ASSERT_TRUE(r) << id << ": " << r.error().text;
        expected.push_back(std::string("1|") + panel);
        // Waiting for each line before the next pane opens keeps the log in the order of the
        // calls, however long the script takes to start.
        EXPECT_EQ(opened(expected.size()), expected) << id;
    }
}

// Debian 12's GNOME Settings: camera, microphone and universal-access panels, no privacy panel. The screen pane
// has nothing that fits and used to be reported opened (the program showed its overview, or nothing).
TEST_F(PrivacyPane, OnlyPanelsTheInstalledSettingsHasAreOpened) {
    EnvScope path("PATH", (m_root / "bin").c_str());
    EnvScope data("XDG_DATA_DIRS", (m_root / "share").c_str());
    // Points at a folder that is never created, so desktop files in the user's own data folder
    // cannot add panels.
    EnvScope home("XDG_DATA_HOME", (m_root / "nothing").c_str());
    // The screen and location panels are decoys: the screen pane needs the privacy panel and must
    // fail rather than open the panel that shares its id.
    install_panels({"camera", "microphone", "universal-access", "screen", "location"});
    struct Case {
        const char* id;
        const char* panel; // nullptr: fails
    };
    const Case cases[] = {
        {"screen", nullptr}, {"camera", "camera"}, {"microphone", "microphone"}, {"accessibility", "universal-access"}};
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        auto r = platform().open_privacy_pane(c.id);
        if (!c.panel) {
            ASSERT_FALSE(r) << c.id;
            EXPECT_EQ(r.error(), PlatformError::failed("open gnome-control-center privacy failed")) << c.id;
            continue;
        }
        ASSERT_TRUE(r) << c.id << ": " << r.error().text;
        expected.push_back(std::string("1|") + c.panel);
    }
    EXPECT_EQ(opened(expected.size()), expected);

    // An older GNOME Settings with only the privacy panel takes camera and microphone there.
    fs::remove_all(m_root / "share/applications");
    // Emptied and made again because install_panels neither removes old panels nor creates the
    // folder.
    fs::create_directories(m_root / "share/applications");
    install_panels({"privacy"});
    ASSERT_TRUE(platform().open_privacy_pane("camera"));
    // The log still holds the three earlier lines, so this one is the fourth.
    expected.push_back("1|privacy");
    EXPECT_EQ(opened(expected.size()), expected);
}

TEST_F(PrivacyPane, DesktopWithoutSettingsFailsHonestlyInsteadOfReportingSuccess) {
    EnvScope path("PATH", (m_root / "empty").c_str());
    const std::pair<const char*, const char*> panes[] = {{"screen", "privacy"},
                                                         {"camera", "camera"},
                                                         {"microphone", "microphone"},
                                                         {"accessibility", "universal-access"}};
    for (auto [id, panel] : panes) {
        auto r = platform().open_privacy_pane(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(),
                  PlatformError::failed(std::string("open gnome-control-center ") + panel + " failed"));
    }
}
