// Reading the selection of another program and the selection trigger on the test desktop: a GTK fixture
// program (accessible through the AT-SPI bus of the test session), real XTest drags, clicks and keys, the
// real "dot" and "panel" windows.
#include "actions/action_targets.h"
#include "clips/clipboard_shared.h"
#include "clips/x11_clipboard.h"
#include "e2e/app_fixture.h"
#include "lookup/lookup_windows.h"
#include "lookup/panel.h"
#include "selection/atspi_focus.h"
#include "selection/dot_window.h"
#include "selection/mouse_monitor.h"
#include "selection/selected_text.h"
#include "selection/trigger.h"
#include "selection/x11_windows.h"
#include "shortcuts/testing/settings_fixture.h"
#include "windows/window_opener.h"

#include <atk/atk.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After gtest: Xlib's macros would break its templates.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <pthread.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern char** environ;

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

// The program runs here as users run it, with the toolkit's accessibility bridge on (the test session turns it
// off for other tests): set before the toolkit starts.
[[maybe_unused]] const bool g_bridge_on = ::unsetenv("NO_AT_BRIDGE") == 0;

// The fixture's entry sits at the top of its window, which the window manager places at (300, 300) or near.
class Fixture {
public:
    Fixture(const std::string& mode, bool accessible) {
        static int n = 0;
        m_state = std::string(std::getenv("KR_TEST_WORKDIR") ? std::getenv("KR_TEST_WORKDIR") : "/tmp") +
                  "/selection-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
        int in[2];
        EXPECT_EQ(::pipe(in), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("NO_AT_BRIDGE=", 0) != 0)
                env.emplace_back(*e);
        if (!accessible)
            env.emplace_back("NO_AT_BRIDGE=1");
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string exe = std::string(KR_BINARY_DIR) + "/src/selection/selection_fixture";
        std::vector<char*> argv{const_cast<char*>(exe.c_str()), m_state.data(), const_cast<char*>(mode.c_str()), nullptr};
        EXPECT_EQ(posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        m_in = in[1];
    }
    ~Fixture() {
        send("quit");
        ::close(m_in);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                return;
            pump_for(20ms);
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        (void)!::write(m_in, l.data(), l.size());
    }
    std::map<std::string, std::string> state() const {
        std::map<std::string, std::string> out;
        std::ifstream f(m_state);
        std::string line;
        while (std::getline(f, line))
            if (auto eq = line.find('='); eq != std::string::npos)
                out[line.substr(0, eq)] = line.substr(eq + 1);
        return out;
    }
    std::string get(const std::string& key) const {
        auto s = state();
        return s.count(key) ? s[key] : "";
    }
    bool wait(const std::string& key, const std::string& value, std::chrono::milliseconds limit = 20s) {
        return pump_until([&] { return get(key) == value; }, limit);
    }
    pid_t pid() const { return m_pid; }
    // The window manager names the fixture's window active a moment after it took the focus; what is read of
    // the program in front follows that name.
    bool wait_active() {
        return pump_until(
            [&] {
                auto active = read_active_window(false);
                return active && active->pid == static_cast<std::uint32_t>(m_pid);
            },
            20s);
    }

private:
    std::string m_state;
    pid_t m_pid = 0;
    int m_in = -1;
};

// The fixture window's top-left on the screen, by its title.
std::optional<std::pair<int, int>> window_origin(const std::string& title) {
    Display* d = gdk_x11_get_default_xdisplay();
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned n = 0;
    std::optional<std::pair<int, int>> out;
    std::function<void(Window)> walk = [&](Window w) {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            if (title == name) {
                int x = 0, y = 0;
                Window child;
                XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
                out = std::pair{x, y};
            }
            XFree(name);
        }
        Window r, p, *kids = nullptr;
        unsigned k = 0;
        if (!out && XQueryTree(d, w, &r, &p, &kids, &k)) {
            for (unsigned i = 0; i < k && !out; ++i)
                walk(kids[i]);
            if (kids)
                XFree(kids);
        }
    };
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !out; ++i)
            walk(children[i]);
        if (children)
            XFree(children);
    }
    return out;
}

// The pointer is warped (a request handled in order), so a press after it is always at the new place.
void move_to(int x, int y) {
    Display* d = gdk_x11_get_default_xdisplay();
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
}
// A press or release, then a wait until the monitor has read it (and where the pointer was), and until
// the main loop has handed it on.
void button(bool down) {
    const auto before = mouse_events_read().load();
    Display* d = gdk_x11_get_default_xdisplay();
    XTestFakeButtonEvent(d, 1, down ? True : False, 0);
    XSync(d, False);
    pump_until([&] { return mouse_events_read().load() > before; }, 5s);
    pump_for(5ms);
}
// A drag of `dx` pixels, in small steps, with a pause so the program sees each step.
void drag(int x, int y, int dx) {
    move_to(x, y);
    pump_for(50ms);
    button(true);
    pump_for(50ms);
    for (int i = 1; i <= dx; i += 3) {
        move_to(x + std::min(i, dx), y);
        pump_for(10ms);
    }
    move_to(x + dx, y);
    pump_for(50ms);
    button(false);
}
// A single click elsewhere, far enough in time from any other click not to count with it.
void click(int x, int y) {
    pump_for(500ms);
    move_to(x, y);
    pump_for(50ms);
    button(true);
    pump_for(20ms);
    button(false);
    pump_for(500ms);
}
void clicks(int x, int y, int count) {
    move_to(x, y);
    pump_for(50ms);
    for (int i = 0; i < count; ++i) {
        button(true);
        pump_for(20ms);
        button(false);
        pump_for(40ms);
    }
}
void double_click(int x, int y) { clicks(x, y, 2); }

template <class W>
bool mapped(W* w) {
    return w && w->gtk_window() && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()));
}

// The X server has the window under the pointer: mapped, placed and on top there, so a press goes to it.
// Mapped and at its place by its own coordinates is not enough: while the window manager takes a new window
// into its frame, the window reads as mapped, then at its place, then for a moment at the frame's origin.
GdkWindow* own_window_under_pointer() {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkWindow* under = gdk_device_get_window_at_position(gdk_seat_get_pointer(seat), nullptr, nullptr);
    return under ? gdk_window_get_toplevel(under) : nullptr;
}
template <class W>
bool under_pointer(W* w) {
    GdkWindow* under = own_window_under_pointer();
    return under && w->gtk_window() && under == gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
}

// The web engine's helper processes (web, network) this process started: none while no page exists.
int web_engine_processes() {
    const pid_t self = ::getpid();
    auto parent_of = [](long pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')'); // the name in parentheses may hold spaces
        std::string state;
        long ppid = 0;
        if (close != std::string::npos)
            std::istringstream(line.substr(close + 1)) >> state >> ppid;
        return ppid;
    };
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command.rfind("WebKit", 0) != 0)
            continue;
        for (long p = parent_of(std::stol(name)); p > 1; p = parent_of(p))
            if (p == self) {
                ++n;
                break;
            }
    }
    return n;
}

// Where the window's top-left is on the X screen.
template <class W>
std::pair<int, int> origin(W* w) {
    int x = 0, y = 0;
    if (GdkWindow* g = w->gtk_window() ? gtk_widget_get_window(GTK_WIDGET(w->gtk_window())) : nullptr)
        gdk_window_get_origin(g, &x, &y);
    return {x, y};
}

// The CLIPBOARD's targets (meta targets left out) and their bytes, in the owner's order.
std::vector<std::pair<std::string, std::string>> clipboard_now() {
    std::vector<std::pair<std::string, std::string>> out;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        X11Clipboard x(X11Clipboard::Counting::Local);
        if (!x.connect())
            return;
        auto targets = x.read_targets();
        for (const auto& t : targets ? *targets : std::vector<std::string>{}) {
            if (is_meta_target(t))
                continue;
            bool over = false;
            auto bytes = x.read_target(t, 1 << 24, over);
            out.emplace_back(t, bytes ? *bytes : "<unreadable>");
        }
        done = true;
    });
    pump_until([&] { return done.load(); }, 20s); // the owner may be this process (GTK answers on this thread)
    reader.join();
    return out;
}

class Selection : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        settings = build_default_settings(Capabilities{});
        app->action_targets().current_settings = [this](Application&) { return settings; };
        ASSERT_TRUE(register_selection(*app));
        if (builds_pages())
            panel = *build_panel_window(*app);
        dot = *build_dot_window(*app);
        install_selection_monitor(*app);
        ASSERT_TRUE(pump_until([&] { return atspi_ready(); }, 10s)) << "no AT-SPI in the test session";
    }
    void TearDown() override {
        app->platform().install_mouse_monitor(nullptr); // the next test's application takes over
        pump_for(50ms);
        if (Display* d = gdk_x11_get_default_xdisplay(); d && app->platform().left_button_down()) {
            XTestFakeButtonEvent(d, 1, False, 0);
            XSync(d, False);
        }
        if (app->action_targets().flags.panel_visible)
            hide_lookup_panel(*app);
        EXPECT_TRUE(pump_until([&] { return !app->states().panel.watching.load(); }, 10s));
        // Dot timers still sleeping hold the application: let them end.
        pump_for(kDotLife + 500ms);
        AppFixture::TearDown();
    }
    // The look-up panel is a page: a fixture that checks the web engine stays off builds none.
    virtual bool builds_pages() const { return true; }
    static bool atspi_ready() {
        std::atomic<bool> done{false}, ok{false};
        std::thread([&] { ok = atspi_start(); done = true; }).detach();
        pump_until([&] { return done.load(); }, 10s);
        return ok.load();
    }

    // Reads the selection on a worker, as the look-up does, keeping the main loop running (the restore of
    // the clipboard and the program's own windows need it).
    PResult<std::optional<std::string>> read_selection() {
        std::optional<PResult<std::optional<std::string>>> out;
        std::thread t([&] { out = app->platform().get_selected_text(); });
        pump_until([&] { return out.has_value(); }, 20s);
        t.join();
        return *out;
    }
    FocusedElement probe() {
        std::optional<FocusedElement> out;
        std::thread t([&] { out = app->platform().probe_focused_element(); });
        pump_until([&] { return out.has_value(); }, 20s);
        t.join();
        return *out;
    }
    // A fixture with its window active and its given widget focused.
    std::unique_ptr<Fixture> start(const std::string& mode, bool accessible, const std::string& focus) {
        auto f = std::make_unique<Fixture>(mode, accessible);
        EXPECT_TRUE(f->wait("focus", focus)) << "the fixture did not take the focus";
        EXPECT_TRUE(pump_until([&] { return window_origin("selection-" + mode).has_value(); }, 10s));
        EXPECT_TRUE(f->wait_active()) << "the fixture's window never became the active one";
        return f;
    }
    std::optional<PanelPayload> payload() { return app->states().panel.current(); }

    // Presses the middle of the dot placed from the cursor at (x, y), where a user sees it: once the server
    // shows it there. Releases, and answers whether a panel opened.
    bool press_dot(int x, int y) {
        const bool there = pump_until(
            [&] {
                move_to(x + 6 + 15, y + 10 + 15);
                return under_pointer(dot);
            },
            20s);
        EXPECT_TRUE(there) << "the dot never came under the pointer at its place";
        if (!there)
            return false;
        pump_for(50ms);
        button(true);
        const bool opened = pump_until([&] { return payload().has_value(); }, 10s);
        button(false); // never left held: the X server would keep it down for the tests after this one
        return opened;
    }

    Settings settings;
    HostWindow* panel = nullptr;
    DotWindow* dot = nullptr;
};

TEST_F(Selection, PrimaryOfTheWindowInFrontIsReadAndAnotherProgramsLeftoverIsNot) {
    auto text = start("text", true, "entry");
    text->send("select-entry 0 5");
    ASSERT_TRUE(text->wait("entry", "0,5"));
    auto r = read_selection();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, std::optional<std::string>("alpha"));
    // The program in front: its class (no desktop entry names it), the title only when asked for.
    auto plain = app->platform().frontmost_app_info(false);
    auto titled = app->platform().frontmost_app_info(true);
    ASSERT_TRUE(plain && titled);
    EXPECT_EQ(plain->name, std::optional<std::string>("Selection-fixture"));
    EXPECT_FALSE(plain->title.has_value());
    EXPECT_EQ(titled->title, std::optional<std::string>("selection-text"));

    // The copier comes to the front; the text fixture's selection stays in PRIMARY but is not the copier's.
    auto copier = start("copier", false, "copier");
    r = read_selection();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, std::optional<std::string>("copied words")) << "PRIMARY of a window behind was taken";
    EXPECT_EQ(copier->get("copies"), "1");
}

// PRIMARY as a terminal or a program with binary data offers it: control characters are dropped, and a
// selection over the 2 MiB cap keeps its beginning instead of reading as nothing.
TEST_F(Selection, PrimaryDropsControlCharactersAndAHugeSelectionKeepsItsBeginning) {
    std::string cat;
    for (int i = 0; i < 1'100'000; ++i) cat += "\u732b"; // 3.3 MB of a three-byte character
    std::string letters;
    for (int i = 0; letters.size() < 3'000'000; ++i) letters += "word" + std::to_string(i) + " ";
    const struct {
        const char* name;
        std::string bytes, want;
    } rows[] = {
        {"NUL, ESC and other C0", std::string("a\0b\x01" "c\x1b[1md\te\nf\rg", 16), "abc[1md\te\nfg"},
        {"3 MB of ASCII", letters, letters.substr(0, kTextCap)},
        {"3.3 MB cut inside a character", cat, cat.substr(0, kTextCap / 3 * 3)},
    };
    auto text = start("text", true, "entry");
    const std::string dir = fresh_xdg_dirs("selection-primary");
    for (const auto& r : rows) {
        const std::string path = dir + "/primary";
        std::ofstream(path, std::ios::binary) << r.bytes;
        text->send("own-primary " + path);
        ASSERT_TRUE(text->wait("primary", std::to_string(r.bytes.size()))) << r.name;
        auto got = read_selection();
        ASSERT_TRUE(got) << r.name << ": " << got.error().text;
        ASSERT_TRUE(got->has_value()) << r.name << ": read as nothing";
        EXPECT_EQ(got->value().size(), r.want.size()) << r.name;
        EXPECT_TRUE(got->value() == r.want) << r.name;
    }
}

TEST_F(Selection, TheAccessibleFocusGivesTheSelectionTheSecureFieldAndNoFocus) {
    auto text = start("text", true, "entry");
    text->send("select-view 6 10");
    ASSERT_TRUE(text->wait("view", "6,10"));
    ASSERT_TRUE(text->wait("focus", "view"));
    FocusedElement p;
    ASSERT_TRUE(pump_until([&] { p = probe(); return p.selected_text.has_value(); }, 10s));
    EXPECT_EQ(p.selected_text, std::optional<std::string>("line"));
    EXPECT_FALSE(p.secure);

    text->send("select-password");
    ASSERT_TRUE(text->wait("focus", "password"));
    ASSERT_TRUE(pump_until([&] { p = probe(); return p.secure; }, 10s)) << "a password field is not secure";
    EXPECT_FALSE(p.selected_text.has_value());
    // GTK puts only bullets on PRIMARY for a password field; the copy is never tried there.
    auto r = read_selection();
    ASSERT_TRUE(r);
    EXPECT_NE(r->value_or(""), "hunter2secret");

    // A program without accessibility in front: nothing is focused for the trigger.
    auto copier = start("copier", false, "copier");
    ASSERT_TRUE(pump_until([&] { return probe().nothing_focused; }, 10s));
}

TEST_F(Selection, ACopiedClipboardComesBackByteForByteInTargetOrder) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07');
    const std::string dir = fresh_xdg_dirs("selection-clip");
    std::ofstream(dir + "/img.png", std::ios::binary) << png;
    const std::string owner = std::string(KR_BINARY_DIR) + "/src/clips/clip_owner_fixture";
    const std::vector<std::string> args{owner, "text/plain:=plain words", "text/html:=<b>bold</b>",
                                        "image/png:=@" + dir + "/img.png"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t owner_pid = 0;
    ASSERT_EQ(posix_spawn(&owner_pid, owner.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buf[16] = {};
    ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0);
    ::close(out[0]);
    const auto before = clipboard_now();
    ASSERT_EQ(before.size(), 3u);

    auto copier = start("copier", false, "copier");
    auto r = read_selection();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, std::optional<std::string>("copied words"));
    EXPECT_FALSE(selection_copy_active().load());
    const auto after = clipboard_now();
    ASSERT_EQ(after.size(), before.size()) << "the clipboard was not put back as it was";
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].first, before[i].first) << "target " << i;
        EXPECT_TRUE(after[i].second == before[i].second) << after[i].first << " differs";
    }
    ::kill(owner_pid, SIGTERM);
    ::waitpid(owner_pid, nullptr, 0);
}

// A program that owns no PRIMARY: a selection over the 2 MiB cap, copied with Ctrl+C, keeps its beginning
// instead of reading as nothing, as it does from PRIMARY.
TEST_F(Selection, AHugeCopiedSelectionKeepsItsBeginning) {
    std::string cat;
    for (int i = 0; i < 1'100'000; ++i) cat += "\u732b"; // 3.3 MB of a three-byte character
    const std::string path = fresh_xdg_dirs("selection-huge-copy") + "/copy";
    std::ofstream(path, std::ios::binary) << cat;
    auto copier = start("copier", false, "copier");
    copier->send("copy-from " + path);
    ASSERT_TRUE(copier->wait("copy", std::to_string(cat.size())));
    auto r = read_selection();
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_TRUE(r->has_value()) << "read as nothing";
    EXPECT_EQ(r->value().size(), kTextCap / 3 * 3);
    EXPECT_TRUE(r->value() == cat.substr(0, kTextCap / 3 * 3));
    EXPECT_FALSE(selection_copy_active().load());
}

TEST_F(Selection, ATerminalInFrontReceivesNoKeyAndGivesNothing) {
    auto term = start("terminal", false, "terminal");
    auto r = read_selection();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(r->has_value());
    pump_for(300ms); // a key sent would have arrived by now
    EXPECT_EQ(term->get("keys"), "0");
}

// The X window with this title, or 0.
Window window_titled(const std::string& title) {
    Display* d = gdk_x11_get_default_xdisplay();
    std::function<Window(Window)> walk = [&](Window w) -> Window {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            const bool same = title == name;
            XFree(name);
            if (same)
                return w;
        }
        Window r, p, *kids = nullptr, found = 0;
        unsigned k = 0;
        if (XQueryTree(d, w, &r, &p, &kids, &k)) {
            for (unsigned i = 0; i < k && !found; ++i)
                found = walk(kids[i]);
            if (kids)
                XFree(kids);
        }
        return found;
    };
    return walk(DefaultRootWindow(d));
}

// The window manager names the active window a moment after the focus moved. Ctrl+C goes to the focus: a
// terminal holding it gets no key while the active window still names another program, or none.
TEST_F(Selection, ATerminalWithTheFocusGetsNoKeyWhileTheActiveWindowLags) {
    auto other = start("copier", false, "copier");
    auto term = start("terminal", false, "terminal");
    const Window other_window = window_titled("selection-copier");
    ASSERT_NE(other_window, 0u);
    const struct {
        const char* row;
        Window active;
    } rows[] = {{"no active window", None}, {"another program active", other_window}};
    Display* d = gdk_x11_get_default_xdisplay();
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    for (const auto& r : rows) {
        XChangeProperty(d, DefaultRootWindow(d), active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&r.active), 1);
        XSync(d, False);
        ASSERT_EQ(term->get("focus"), "terminal") << r.row;
        auto got = read_selection();
        ASSERT_TRUE(got) << r.row << ": " << got.error().text;
        EXPECT_FALSE(got->has_value()) << r.row;
        pump_for(300ms); // a key sent would have arrived by now
        EXPECT_EQ(term->get("keys"), "0") << r.row << ": the terminal was sent the copy";
        EXPECT_EQ(other->get("copies"), "0") << r.row;
    }
}

// On a busy machine the window manager may name the active window before the focus follows: the copy waits
// for the focus to reach the window in front and is then made, instead of giving nothing.
TEST_F(Selection, TheCopyWaitsForTheFocusToReachTheWindowInFront) {
    auto copier = start("copier", false, "copier");
    auto holder = start("empty-copier", false, "copier");
    const Window copier_window = window_titled("selection-copier");
    ASSERT_NE(copier_window, 0u);
    Display* d = gdk_x11_get_default_xdisplay();
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(d, DefaultRootWindow(d), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&copier_window), 1);
    XSync(d, False);

    const auto waits = copy_focus_waits().load();
    std::optional<PResult<std::optional<std::string>>> out;
    std::thread t([&] { out = app->platform().get_selected_text(); });
    const bool waiting = pump_until([&] { return copy_focus_waits().load() > waits || out.has_value(); }, 20s);
    XSetInputFocus(d, copier_window, RevertToParent, CurrentTime);
    XSync(d, False);
    pump_until([&] { return out.has_value(); }, 20s);
    t.join();
    EXPECT_TRUE(waiting);
    ASSERT_TRUE(out && *out) << (out ? (*out).error().text : "no answer");
    EXPECT_EQ(**out, std::optional<std::string>("copied words"));
    EXPECT_EQ(copier->get("copies"), "1");
    EXPECT_EQ(holder->get("copies"), "0") << "the key went to the window that held the focus";
}

TEST_F(Selection, WithoutTheAccessibilityBusOnlyPrimaryIsRead) {
    const std::string bus = std::getenv("AT_SPI_BUS_ADDRESS");
    auto text = start("text", true, "entry");
    text->send("select-entry 6 10");
    ASSERT_TRUE(text->wait("entry", "6,10"));
    ::setenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    auto with_primary = read_selection();
    auto copier = start("copier", false, "copier");
    auto without = read_selection();
    ::setenv("AT_SPI_BUS_ADDRESS", bus.c_str(), 1);
    ASSERT_TRUE(with_primary);
    EXPECT_EQ(*with_primary, std::optional<std::string>("beta"));
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().kind, PlatformError::Kind::NoPermission);
    EXPECT_EQ(without.error().text, "accessibility");
    EXPECT_EQ(copier->get("copies"), "0") << "the copy was tried without permission";
}

TEST_F(Selection, ADragOrDoubleClickShowsTheDotButAFivePointDragDoesNot) {
    auto text = start("text", true, "entry");
    auto at = *window_origin("selection-text");
    const int x = at.first + 20, y = at.second + 12;
    const auto g0 = app->states().trigger.generation.load();
    drag(x, y, 5);
    ASSERT_TRUE(pump_until([&] { return app->states().trigger.generation.load() == g0 + 1; }, 5s));
    double_click(x + 60, y);
    ASSERT_TRUE(pump_until([&] { return mapped(dot); }, 10s)) << "no dot after a double click";
    EXPECT_EQ(app->states().trigger.generation.load(), g0 + 4) << "the 5-point drag started a trigger";
    EXPECT_TRUE(pump_until([&] { return origin(dot) == std::pair{x + 60 + 6, y + 10}; }, 5s))
        << "the dot is not 6 right of and 10 below the cursor: " << origin(dot).first << "," << origin(dot).second;
    EXPECT_FALSE(gtk_window_get_accept_focus(dot->gtk_window()));

    // A press anywhere hides it.
    click(x + 200, y + 150);
    ASSERT_TRUE(pump_until([&] { return !mapped(dot); }, 10s)) << "a press left the dot";

    drag(x, y, 40);
    ASSERT_TRUE(pump_until([&] { return mapped(dot); }, 10s)) << "no dot after a drag";
    ASSERT_TRUE(pump_until([&] { return !mapped(dot); }, 10s)) << "the dot outlived its timer";
}

TEST_F(Selection, AnOlderDotTimerLeavesANewerDotAlone) {
    auto text = start("text", true, "entry");
    auto at = *window_origin("selection-text");
    const int x = at.first + 20, y = at.second + 12;
    double_click(x, y);
    ASSERT_TRUE(pump_until([&] { return mapped(dot); }, 10s));
    const auto first = app->states().trigger.dot_shown.load();
    pump_for(2500ms);
    // A second trigger without a press in between (as when two releases overlap): the same show path.
    app->states().trigger.generation.fetch_add(1);
    std::thread([&, g = app->states().trigger.generation.load()] { handle_selection_trigger(*app, g, 2, false); })
        .detach();
    ASSERT_TRUE(pump_until([&] { return app->states().trigger.dot_shown.load() != first; }, 5s));
    pump_for(2000ms); // past the first dot's 4 s
    EXPECT_TRUE(mapped(dot)) << "the first dot's timer hid the second dot";
    ASSERT_TRUE(pump_until([&] { return !mapped(dot); }, 10s));
}

TEST_F(Selection, TheDotClickedOpensThePanelAtOnceAndCollapsesTheSelection) {
    auto text = start("text", true, "entry");
    auto at = *window_origin("selection-text");
    const int x = at.first + 20, y = at.second + 12;
    double_click(x, y); // selects "alpha"
    ASSERT_TRUE(pump_until([&] { return mapped(dot); }, 10s));
    ASSERT_TRUE(text->wait("entry", "0,5"));
    ASSERT_TRUE(pump_until([&] { return origin(dot) == std::pair{x + 6, y + 10}; }, 5s));
    ASSERT_TRUE(press_dot(x, y)) << "the dot's press opened nothing";
    EXPECT_EQ(payload()->text, "alpha");
    EXPECT_EQ(payload()->from, std::optional<std::string>("selection"));
    ASSERT_TRUE(payload()->app.has_value());
    EXPECT_EQ(payload()->app->name, "Selection-fixture");
    EXPECT_TRUE(pump_until([&] { return !mapped(dot); }, 10s));
    EXPECT_TRUE(text->wait("entry", "5,5")) << "the selection was not collapsed: " << text->get("entry");
    EXPECT_EQ(text->get("focus"), "entry") << "the fixture lost the focus";
}

// The dot's tooltip and accessible name follow the program's language, read when the dot shows.
TEST_F(Selection, TheDotIsNamedInTheProgramsLanguage) {
    auto text = start("text", true, "entry");
    auto at = *window_origin("selection-text");
    const int x = at.first + 20, y = at.second + 12;
    struct Row {
        const char* lang;
        const char* name;
    } rows[] = {{"en", "Look up this text"}, {"ja", "このテキストを調べる"}, {"zh-CN", "查询这段文字"}};
    for (const auto& r : rows) {
        Settings s = build_default_settings(Capabilities{});
        s.ui_lang = r.lang;
        fakes::attach_settings(*app, s);
        text->send("focus-entry");
        ASSERT_TRUE(text->wait("focus", "entry"));
        double_click(x, y);
        ASSERT_TRUE(pump_until([&] { return mapped(dot); }, 10s)) << r.lang;
        GtkWidget* w = GTK_WIDGET(dot->gtk_window());
        gchar* tip = gtk_widget_get_tooltip_text(w);
        EXPECT_STREQ(tip, r.name) << r.lang;
        g_free(tip);
        EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(w)), r.name) << r.lang;
        EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(w)), ATK_ROLE_PUSH_BUTTON);
        click(x + 300, y + 150);
        ASSERT_TRUE(pump_until([&] { return !mapped(dot); }, 10s)) << r.lang;
    }
}

// Only the round dot takes presses: its box's corners let them through to the window below.
TEST_F(Selection, ThePressOnTheDotsCornerIsNotTheDots) {
    auto text = start("text", true, "entry");
    auto at = *window_origin("selection-text");
    const int x = at.first + 20, y = at.second + 12;
    double_click(x, y);
    ASSERT_TRUE(pump_until([&] { return mapped(dot); }, 10s));
    ASSERT_TRUE(pump_until([&] { return origin(dot) == std::pair{x + 6, y + 10}; }, 5s));
    ASSERT_TRUE(pump_until(
        [&] {
            move_to(x + 6 + 15, y + 10 + 15);
            return under_pointer(dot);
        },
        20s))
        << "the dot's middle is not the dot's";
    move_to(x + 6 + 1, y + 10 + 1);
    EXPECT_FALSE(under_pointer(dot)) << "the top-left corner takes presses";
    move_to(x + 6 + 28, y + 10 + 28);
    EXPECT_FALSE(under_pointer(dot)) << "the bottom-right corner takes presses";
    click(x + 300, y + 150);
    ASSERT_TRUE(pump_until([&] { return !mapped(dot); }, 10s));
}

TEST_F(Selection, SkipNamesMatchInAnyAsciiCaseButNotAsAPrefix) {
    auto text = start("text", true, "entry");
    auto at = *window_origin("selection-text");
    const int x = at.first + 20, y = at.second + 12;
    struct Row {
        std::vector<std::string> skip;
        bool dot;
    } rows[] = {{{"SELECTION-FIXTURE"}, false}, {{"Selection"}, true}, {{"selection-fixture"}, false}};
    for (const auto& r : rows) {
        settings.trigger_skip = r.skip;
        text->send("focus-entry");
        ASSERT_TRUE(text->wait("focus", "entry"));
        const auto g0 = app->states().trigger.generation.load();
        double_click(x, y);
        ASSERT_TRUE(pump_until([&] { return app->states().trigger.generation.load() == g0 + 3; }, 5s));
        if (r.dot) {
            EXPECT_TRUE(pump_until([&] { return mapped(dot); }, 10s)) << r.skip[0];
        } else {
            pump_for(1s); // the trigger's 80 ms and its queries are long over
            EXPECT_FALSE(mapped(dot)) << r.skip[0];
        }
        click(x + 300, y + 150);
        ASSERT_TRUE(pump_until([&] { return !mapped(dot); }, 10s));
    }
}

TEST_F(Selection, OwnWindowsAndPasswordFieldsNeverShowTheDot) {
    HostWindow* own = host_window("own", 900, 600, 300, 200);
    ASSERT_NE(own, nullptr);
    drag(950, 650, 60);
    auto text = start("text", true, "entry");
    text->send("focus-password");
    ASSERT_TRUE(text->wait("focus", "password"));
    auto at = *window_origin("selection-text");
    const int py = std::atoi(text->get("password_y").c_str());
    ASSERT_GT(py, 0);
    drag(at.first + 20, at.second + py, 60);
    pump_for(1500ms);
    EXPECT_FALSE(mapped(dot));
}

// The program at rest has no page: the dot is drawn natively, so showing it starts no web engine process.
class SelectionWithoutPages : public Selection {
protected:
    bool builds_pages() const override { return false; }
};

TEST_F(SelectionWithoutPages, TheDotShowsAndOpensWithoutAWebEngineProcess) {
    auto text = start("text", true, "entry");
    auto at = *window_origin("selection-text");
    const int x = at.first + 20, y = at.second + 12;
    double_click(x, y); // selects "alpha"
    ASSERT_TRUE(text->wait("entry", "0,5"));
    // One of this program's windows shows 6 right of and 10 below the cursor, and the pointer finds it there.
    auto shown_at = [](int left, int top) {
        GList* all = gtk_window_list_toplevels();
        bool found = false;
        for (GList* l = all; l && !found; l = l->next) {
            GtkWidget* w = GTK_WIDGET(l->data);
            int wx = 0, wy = 0;
            if (gtk_widget_get_mapped(w) && gtk_widget_get_window(w))
                gdk_window_get_origin(gtk_widget_get_window(w), &wx, &wy);
            found = gtk_widget_get_mapped(w) && wx == left && wy == top;
        }
        g_list_free(all);
        return found;
    };
    ASSERT_TRUE(pump_until([&] { return shown_at(x + 6, y + 10); }, 10s)) << "no dot at its place";
    ASSERT_TRUE(pump_until(
        [&] {
            move_to(x + 6 + 15, y + 10 + 15);
            return own_window_under_pointer() != nullptr;
        },
        20s))
        << "the dot never came under the pointer";
    EXPECT_EQ(web_engine_processes(), 0) << "showing the dot started the web engine";
    pump_for(50ms);
    button(true);
    const bool opened = pump_until([&] { return payload().has_value(); }, 10s);
    button(false);
    ASSERT_TRUE(opened) << "the dot's press opened nothing";
    EXPECT_EQ(payload()->text, "alpha");
}

TEST_F(Selection, AutoModeShowsThePanelWithTheText) {
    settings.trigger = TriggerMode::Auto;
    auto text = start("text", true, "entry");
    auto at = *window_origin("selection-text");
    double_click(at.first + 20, at.second + 12);
    ASSERT_TRUE(pump_until([&] { return payload().has_value(); }, 10s));
    EXPECT_EQ(payload()->text, "alpha");
    EXPECT_FALSE(mapped(dot));
}

TEST_F(Selection, TheShortcutWithNothingSelectedShowsEmpty) {
    auto text = start("text", true, "entry");
    text->send("select-entry 3 3");
    ASSERT_TRUE(text->wait("entry", "3,3"));
    spawn_selection_lookup(*app, false);
    ASSERT_TRUE(pump_until([&] { return payload().has_value(); }, 10s));
    EXPECT_EQ(payload()->text, "");
    EXPECT_EQ(payload()->error, std::optional<std::string>("empty"));
}

TEST_F(Selection, TheShortcutWithoutAccessibilityShowsNoPermission) {
    const std::string bus = std::getenv("AT_SPI_BUS_ADDRESS");
    auto copier = start("copier", false, "copier");
    ::setenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    spawn_selection_lookup(*app, false);
    const bool shown = pump_until([&] { return payload().has_value(); }, 10s);
    ::setenv("AT_SPI_BUS_ADDRESS", bus.c_str(), 1);
    ASSERT_TRUE(shown);
    EXPECT_EQ(payload()->error, std::optional<std::string>("noPermission"));
}

} // namespace

namespace {

// The look-up box and the dot in their real windows, with every command installed.
class LookupPages : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(app->install_commands());
        ASSERT_TRUE(build_panel_window(*app));
    }
    void TearDown() override {
        if (app->action_targets().flags.panel_visible)
            hide_lookup_panel(*app);
        EXPECT_TRUE(pump_until([&] { return !app->states().panel.watching.load(); }, 10s));
        AppFixture::TearDown();
    }
    HostWindow* open_input() {
        open_window(*app, WindowKind::Input, std::nullopt);
        HostWindow* w = nullptr;
        EXPECT_TRUE(pump_until([&] { return (w = app->host().find("input")) && mapped(w); }, 10s));
        if (w) {
            EXPECT_TRUE(wait_page(w->web_view(), "document.activeElement && document.activeElement.tagName === 'INPUT'"));
        }
        return w;
    }
    std::optional<PanelPayload> payload() { return app->states().panel.current(); }
};

TEST_F(LookupPages, TheBoxLooksUpTheTrimmedTextAndClosesButSpacesOnlyKeepIt) {
    HostWindow* w = open_input();
    ASSERT_NE(w, nullptr);
    xdotool({"type", "--delay", "20", "   "});
    xdotool({"key", "Return"});
    pump_for(500ms); // the page would have sent its command by now
    EXPECT_FALSE(payload().has_value()) << "spaces only were looked up";
    EXPECT_TRUE(mapped(app->host().find("input"))) << "spaces only closed the box";

    xdotool({"type", "--delay", "20", "hello "});
    xdotool({"key", "Return"});
    ASSERT_TRUE(pump_until([&] { return payload().has_value(); }, 10s));
    EXPECT_EQ(payload()->text, "hello");
    EXPECT_EQ(payload()->from, std::optional<std::string>("input"));
    EXPECT_TRUE(pump_until([&] { auto* i = app->host().find("input"); return !i || !mapped(i); }, 10s))
        << "the box stayed after the look-up";
}

TEST_F(LookupPages, OpenedAgainTheBoxSelectsItsTextAndEscapeClosesIt) {
    HostWindow* w = open_input();
    ASSERT_NE(w, nullptr);
    xdotool({"type", "--delay", "20", "first"});
    ASSERT_TRUE(pump_until([&] { return eval_async(w->web_view(), "return document.activeElement.value;") == "first"; }, 10s));
    open_window(*app, WindowKind::Input, std::nullopt);
    ASSERT_TRUE(pump_until(
        [&] {
            return eval_async(w->web_view(),
                              "const e = document.activeElement; return [e.selectionStart, e.selectionEnd];") ==
                   Json::parse("[0,5]");
        },
        10s))
        << "the text was not selected on refocus";
    xdotool({"type", "--delay", "20", "second"});
    ASSERT_TRUE(pump_until([&] { return eval_async(w->web_view(), "return document.activeElement.value;") == "second"; }, 10s))
        << "typing did not replace the previous word";
    xdotool({"key", "Escape"});
    EXPECT_TRUE(pump_until([&] { auto* i = app->host().find("input"); return !i || !mapped(i); }, 10s));
    EXPECT_FALSE(payload().has_value());
}


} // namespace

namespace {

// Starts the accessibility agent and reads the focused element's selection on a thread, asking again every
// 100 ms (up to 10 s) until there is one, while the main loop turns.
std::optional<std::string> selection_read_by_the_agent() {
    std::optional<std::string> selected;
    std::atomic<bool> done{false};
    std::thread t([&] {
        atspi_start();
        for (int i = 0; i < 100 && !selected; ++i) {
            selected = platform().probe_focused_element().selected_text;
            if (!selected)
                std::this_thread::sleep_for(100ms);
        }
        done = true;
    });
    pump_until([&] { return done.load(); }, 60s);
    t.join();
    return selected;
}

// Run alone (as ctest runs each test), the listener starts after the fixture took the focus: the focus is
// then asked of the fixture itself.
TEST(SelectionAlone, AFocusHeldBeforeListeningIsFoundInTheProgram) {
    init_gtk();
    Fixture text("text", true);
    ASSERT_TRUE(text.wait("focus", "entry"));
    ASSERT_TRUE(text.wait_active());
    text.send("select-entry 0 5");
    ASSERT_TRUE(text.wait("entry", "0,5"));
    // The program may not have registered with the desktop yet when first asked: it is asked again then.
    EXPECT_EQ(selection_read_by_the_agent(), std::optional<std::string>("alpha"));
}

// The accessibility bus's socket path, from the test session's address ("unix:path=...").
std::string accessibility_bus_path() {
    const char* address = std::getenv("AT_SPI_BUS_ADDRESS");
    const std::string_view prefix = "unix:path=";
    return address && std::string_view(address).starts_with(prefix) ? std::string(address + prefix.size()) : "";
}

// This process's sockets to an accessibility peer: the bus, or a program's own socket (a direct connection).
std::map<int, std::string> accessibility_sockets() {
    const std::string bus = accessibility_bus_path();
    std::map<int, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(e.path().filename().c_str());
        sockaddr_un peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sun_family != AF_UNIX ||
            len <= offsetof(sockaddr_un, sun_path))
            continue;
        std::string path(peer.sun_path, strnlen(peer.sun_path, len - offsetof(sockaddr_un, sun_path)));
        if (path.find("at-spi") != std::string::npos || (!bus.empty() && path == bus))
            out[fd] = path;
    }
    return out;
}

// The descriptors the default main context (the main thread's) polls, asked by one iteration that does not wait.
std::set<int> watched_by_default_context() {
    GMainContext* ctx = g_main_context_default();
    std::set<int> out;
    if (!g_main_context_acquire(ctx))
        return out;
    gint priority = 0, timeout = 0;
    g_main_context_prepare(ctx, &priority);
    std::vector<GPollFD> fds(64);
    gint n = g_main_context_query(ctx, priority, &timeout, fds.data(), static_cast<gint>(fds.size()));
    if (n > static_cast<gint>(fds.size())) {
        fds.resize(n);
        n = g_main_context_query(ctx, priority, &timeout, fds.data(), n);
    }
    for (gint i = 0; i < n; ++i)
        out.insert(fds[i].fd);
    if (g_main_context_check(ctx, priority, fds.data(), n))
        g_main_context_dispatch(ctx);
    g_main_context_release(ctx);
    return out;
}

// The agent's connections to the accessibility bus are its own: when the main thread watched one too, it
// handled a program's exit at the same time as the agent and touched a freed connection. Programs come and go
// while the agent reads them: no accessibility socket is ever watched by the main thread's context, and the
// process lives through every exit.
TEST(SelectionAlone, NoAccessibilityConnectionIsWatchedByTheMainThreadAsProgramsComeAndGo) {
    init_gtk();
    const std::string bus = accessibility_bus_path();
    ASSERT_FALSE(bus.empty()) << "the test session names no accessibility bus";
    // The toolkit's bridge has its own connection, which the main thread rightly watches: only the agent's count.
    const auto bridge = accessibility_sockets();
    const auto agents = [&] {
        auto out = accessibility_sockets();
        for (const auto& [fd, peer] : bridge)
            if (out.count(fd) && out[fd] == peer)
                out.erase(fd);
        return out;
    };
    for (int round = 0; round < 6; ++round) {
        Fixture text("text", true);
        ASSERT_TRUE(text.wait("focus", "entry"));
        ASSERT_TRUE(text.wait_active());
        // The agent reads the program (its focus event or its tree may come a little after the focus).
        std::atomic<bool> found{false}, done{false};
        std::thread t([&] {
            atspi_start();
            for (int i = 0; i < 100 && !found; ++i) {
                found = !platform().probe_focused_element().nothing_focused;
                if (!found)
                    std::this_thread::sleep_for(100ms);
            }
            done = true;
        });
        pump_until([&] { return done.load(); }, 60s);
        t.join();
        EXPECT_TRUE(found) << "the agent never found the fixture's entry";
        EXPECT_TRUE(pump_until(
            [&] {
                for (const auto& [fd, peer] : agents())
                    if (peer == bus)
                        return true;
                return false;
            },
            10s))
            << "the agent has no connection to the accessibility bus";
        for (int i = 0; i < 20; ++i) {
            const auto watched = watched_by_default_context();
            for (const auto& [fd, peer] : agents())
                ASSERT_FALSE(watched.count(fd)) << "the main thread watches the connection to " << peer;
            pump_for(10ms);
        }
    }
}

TEST_F(Selection, AProgramOnTheSkipListGetsNoCopyAndTheLookUpShowsEmpty) {
    settings.trigger_skip = {"SELECTION-FIXTURE"};
    auto copier = start("copier", false, "copier");
    spawn_selection_lookup(*app, false);
    ASSERT_TRUE(pump_until([&] { return payload().has_value(); }, 10s));
    EXPECT_EQ(payload()->error, std::optional<std::string>("empty"));
    EXPECT_EQ(copier->get("keys"), "0") << "the skip-listed program was sent the copy";
}

// A triple click selects the whole line: its third press hides the dot of the double click, and its release
// shows the dot for the line.
TEST_F(Selection, ATripleClickShowsTheDotForTheWholeLine) {
    auto text = start("text", true, "entry");
    auto at = *window_origin("selection-text");
    const int x = at.first + 20, y = at.second + 12;
    clicks(x, y, 3);
    ASSERT_TRUE(text->wait("entry", "0,16"));
    ASSERT_TRUE(pump_until([&] { return mapped(dot); }, 10s)) << "no dot after a triple click";
    ASSERT_TRUE(press_dot(x, y)) << "the dot's press opened nothing";
    EXPECT_EQ(payload()->text, "alpha beta gamma");
}

// A browser's copy of an empty selection still brings text (the line, the page address) with its marker.
TEST_F(Selection, ABrowsersCopyOfAnEmptySelectionGivesNothing) {
    const struct {
        const char* mode;
        std::optional<std::string> text;
    } rows[] = {{"web-copier", "copied words"}, {"empty-copier", std::nullopt}};
    for (const auto& r : rows) {
        auto copier = start(r.mode, false, "copier");
        auto got = read_selection();
        ASSERT_TRUE(got) << r.mode << ": " << got.error().text;
        EXPECT_EQ(*got, r.text) << r.mode;
        EXPECT_EQ(copier->get("copies"), "1") << r.mode;
    }
}

// Without an accessible focus the caret cannot be set: a selection made under the text cursor is collapsed
// by a Right arrow to the program in front.
TEST_F(Selection, WithoutAnAccessibleFocusTheLookUpCollapsesTheSelectionWithTheRightArrow) {
    auto text = start("text", false, "entry");
    auto at = *window_origin("selection-text");
    double_click(at.first + 20, at.second + 12);
    ASSERT_TRUE(text->wait("entry", "0,5"));
    ASSERT_TRUE(ibeam_at_release().load()) << "the release over the entry was not under the text cursor";
    spawn_selection_lookup(*app, false);
    ASSERT_TRUE(pump_until([&] { return payload().has_value(); }, 10s));
    EXPECT_EQ(payload()->text, "alpha");
    EXPECT_TRUE(text->wait("entry", "5,5")) << "the selection was not collapsed: " << text->get("entry");
    EXPECT_EQ(text->get("focus"), "entry");
}

// A program too busy to answer the caret request in time still moves its caret: the look-up then sends no
// Right arrow, which would put the caret one past the selection.
TEST_F(Selection, ACaretRequestAnsweredLateIsNotFollowedByARightArrow) {
    auto text = start("text", true, "entry");
    text->send("select-entry 0 5");
    ASSERT_TRUE(text->wait("entry", "0,5"));
    text->send("slow-caret");
    spawn_selection_lookup(*app, false);
    ASSERT_TRUE(pump_until([&] { return payload().has_value(); }, 10s));
    EXPECT_EQ(payload()->text, "alpha");
    ASSERT_TRUE(text->wait("entry", "5,5")) << "the selection was not collapsed: " << text->get("entry");
    pump_for(1500ms); // the caret's late answer and any key after it are long in
    EXPECT_EQ(text->get("entry"), "5,5");
    EXPECT_EQ(text->get("keys"), "0") << "a key was sent after the caret moved";
}

} // namespace

namespace {

// A client of the accessibility bus of its own, as a screen reader is.
struct BusClient {
    GDBusConnection* bus = nullptr;
    BusClient() {
        auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        const char* address = std::getenv("AT_SPI_BUS_ADDRESS");
        bus = address ? g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr) : nullptr;
    }
    ~BusClient() {
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
    }
    GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                   GVariant* args, const char* reply) {
        return g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args,
                                           reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                           nullptr, nullptr);
    }
    std::vector<std::pair<std::string, std::string>> children(const std::string& dest, const std::string& path) {
        std::vector<std::pair<std::string, std::string>> out;
        if (GVariant* r = call(dest, path, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))")) {
            GVariantIter* it = nullptr;
            const gchar *name = nullptr, *p = nullptr;
            g_variant_get(r, "(a(so))", &it);
            while (g_variant_iter_next(it, "(&s&o)", &name, &p))
                out.emplace_back(name, p);
            g_variant_iter_free(it);
            g_variant_unref(r);
        }
        return out;
    }
    std::uint32_t pid_of(const std::string& name) {
        std::uint32_t pid = 0;
        if (GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)")) {
            g_variant_get(r, "(u)", &pid);
            g_variant_unref(r);
        }
        return pid;
    }
    std::string name_of(const std::string& dest, const std::string& path) {
        std::string out;
        if (GVariant* r = call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)")) {
            GVariant* v = nullptr;
            g_variant_get(r, "(v)", &v);
            if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
                out = g_variant_get_string(v, nullptr);
            g_variant_unref(v);
            g_variant_unref(r);
        }
        return out;
    }
};

std::atomic<int> g_names_on_main{0}, g_names_elsewhere{0};
pthread_t g_main_thread;
const gchar* (*g_window_get_name)(AtkObject*) = nullptr;
const gchar* counting_get_name(AtkObject* object) {
    (pthread_equal(pthread_self(), g_main_thread) ? g_names_on_main : g_names_elsewhere)++;
    return g_window_get_name(object);
}

// The toolkit's own bridge shares the process with the agent: a screen reader asking about our own windows
// must be answered on the main thread (the only one that may touch the toolkit), also while the agent is
// reading other programs.
TEST(SelectionAlone, ScreenReaderQuestionsAboutOurWindowsAreAnsweredOnTheMainThread) {
    if (gdk_display_get_default())
        GTEST_SKIP() << "needs a process of its own: the toolkit loads its bridge when it starts";
    init_gtk();
    g_main_thread = pthread_self();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "own-window");
    gtk_widget_show_all(window);
    AtkObjectClass* klass = ATK_OBJECT_GET_CLASS(gtk_widget_get_accessible(window));
    g_window_get_name = klass->get_name;
    klass->get_name = counting_get_name;

    Fixture text("text", true);
    ASSERT_TRUE(text.wait("focus", "entry"));
    ASSERT_TRUE(text.wait_active());
    text.send("select-entry 0 5");
    ASSERT_TRUE(text.wait("entry", "0,5"));
    const struct {
        const char* when;
        bool agent;
    } rows[] = {{"before the agent starts", false}, {"while the agent runs", true}};
    for (const auto& r : rows) {
        if (r.agent)
            ASSERT_EQ(selection_read_by_the_agent(), std::optional<std::string>("alpha"))
                << "the agent does not read the fixture";
        // A screen reader finds us among the desktop's programs and asks our windows' names.
        std::atomic<bool> done{false};
        std::vector<std::string> names;
        std::thread reader([&] {
            BusClient client;
            for (int attempt = 0; attempt < 100 && names.empty() && client.bus; ++attempt) {
                for (const auto& [app, path] : client.children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"))
                    if (client.pid_of(app) == static_cast<std::uint32_t>(::getpid()))
                        for (const auto& [owner, child] : client.children(app, path))
                            names.push_back(client.name_of(owner, child));
                if (names.empty())
                    g_usleep(100000);
            }
            done = true;
        });
        pump_until([&] { return done.load(); }, 60s);
        reader.join();
        ASSERT_NE(std::find(names.begin(), names.end(), "own-window"), names.end()) << r.when;
        EXPECT_GT(g_names_on_main.load(), 0) << r.when;
        EXPECT_EQ(g_names_elsewhere.load(), 0) << r.when << ": our window was read on another thread";
    }
    klass->get_name = g_window_get_name;
    gtk_widget_destroy(window);
}

} // namespace
