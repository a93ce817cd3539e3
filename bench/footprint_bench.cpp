// The idle cost of a tray program, ours against the tray tools people run all day, measured the same way
// for each: spawn → status icon registered with the panel's watcher (a stand-in owned by this process), then
// after 20 s of idle the PSS and USS of the whole process tree, then wake-ups per second over 30 s (context
// switches of every thread of the tree). Then, for ours and CopyQ, the settings window (CopyQ: its main window)
// opened from the tray menu as a panel does it, cold (the first open after start) and warm (closed, opened
// again): click → first frame that is not one flat colour, and click → settled (the last change before the
// window's pixels stayed still for 700 ms; a blinking caret does not count as a change; frames are read through
// shared memory, so the transfer of a larger window's pixels is not counted as its program's time). Rounds are
// interleaved; each program runs once untimed first, so every timed start finds the state an earlier run
// left. Medians, with the machine's load, and for each program the rounds over the idle budget (it must hold
// in every round).
// bench/footprint.sh runs it on a private desktop:
//   bash bench/footprint.sh [rounds] [path to kr-desktop]
#include "e2e/harness.h"
#include "proc_memory.h"
#include "tray/testing/bus_client.h"

#include <dirent.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>
// After the C++ headers: Xlib's macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

using namespace kr;
using namespace kr::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The idle budget of the whole process tree, to hold in every round.
constexpr double kBudgetPss = 120;     // MiB
constexpr double kBudgetUss = 80;      // MiB
constexpr double kBudgetWakeups = 0.1; // per second

struct Peer {
    std::string name;
    std::vector<std::string> argv;
    // Whose window the tray menu opens: ours (settings), CopyQ's (main window), none measured.
    enum Settings { NoSettings, Ours, Copyq } settings = NoSettings;
};


// Context switches of every thread of the tree, keyed by thread id so threads that come or go count fairly.
std::map<long, long> switches(long root) {
    std::map<long, long> out;
    for (long pid : tree_of(root)) {
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        DIR* tasks = opendir(dir.c_str());
        if (!tasks)
            continue;
        while (dirent* t = readdir(tasks)) {
            const long tid = std::atol(t->d_name);
            if (tid <= 0)
                continue;
            std::ifstream status(dir + "/" + t->d_name + "/status");
            std::string key;
            long n = 0, sum = 0;
            while (status >> key) {
                if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                    status >> n;
                    sum += n;
                }
                status.ignore(1 << 20, '\n');
            }
            out[tid] = sum;
        }
        closedir(tasks);
    }
    return out;
}

// FOOTPRINT_TRACE=<file>: our program runs with KR_TRACE and its standard error is appended to that file, and
// the bench writes its own stamps of each open there (same clock), to lay out where an open's time goes.
const char* trace_file() {
    const char* f = std::getenv("FOOTPRINT_TRACE");
    return f && *f ? f : nullptr;
}

void bench_stamp(const char* what) {
    const char* file = trace_file();
    if (!file)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (FILE* f = std::fopen(file, "a")) {
        std::fprintf(f, "[bench] %ld.%09ld %s\n", static_cast<long>(ts.tv_sec), ts.tv_nsec, what);
        std::fclose(f);
    }
}

long spawn(const std::vector<std::string>& argv, bool traced = false) {
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (FILE* null = std::fopen("/dev/null", "w")) {
            dup2(fileno(null), 1);
            dup2(fileno(null), 2);
        }
        if (traced && trace_file()) {
            if (FILE* log = std::fopen(trace_file(), "a"))
                dup2(fileno(log), 2);
            setenv("KR_TRACE", "1", 1);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop(long pid) {
    kill(-static_cast<pid_t>(pid), SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == pid)
            break;
        usleep(50'000);
        if (i == 99) {
            kill(-static_cast<pid_t>(pid), SIGKILL);
            waitpid(static_cast<pid_t>(pid), nullptr, 0);
        }
    }
    // Helpers a program leaves in its group (a daemon's server) go with it.
    kill(-static_cast<pid_t>(pid), SIGKILL);
}

// --- The settings window, opened from the tray menu ---

// The item a panel would show for the registration (sender, argument): an object path of the sender, or a
// service name whose item is at the usual path.
std::pair<std::string, std::string> item_address(const std::pair<std::string, std::string>& registration) {
    if (registration.second.starts_with("/"))
        return registration;
    return {registration.second, "/StatusNotifierItem"};
}

// The id of the first menu node (depth first) that `match` accepts; -1 when none.
template <class F> int find_node(const Json& node, const F& match) {
    if (node.is_array()) {
        for (const auto& child : node)
            if (int id = find_node(child, match); id >= 0)
                return id;
        return -1;
    }
    if (!node.is_object())
        return -1;
    if (match(node) && node.contains("id"))
        return node["id"].get<int>();
    if (node.contains("submenu"))
        for (const auto& child : node["submenu"])
            if (int id = find_node(child, match); id >= 0)
                return id;
    return -1;
}

struct Opener {
    std::string dest, menu_path;
    int item = -1;
};

// Ours: the item with the settings shortcut (Ctrl+,), whatever the language. CopyQ: its Show/Hide item.
Opener find_opener(const std::pair<std::string, std::string>& registration, bool ours) {
    Opener o;
    const auto [dest, path] = item_address(registration);
    const Json props = tray_testing::item_properties(dest, path);
    if (!props.contains("Menu") || !props["Menu"].is_string()) {
        std::printf("no menu among the item's properties: %s\n", props.dump().substr(0, 300).c_str());
        return o;
    }
    o.dest = dest;
    o.menu_path = props["Menu"].get<std::string>();
    const Json layout = tray_testing::menu_layout(o.dest, o.menu_path);
    if (std::getenv("FOOTPRINT_SHOW_MENU"))
        std::printf("%s\n", layout.dump().substr(0, 3000).c_str());
    o.item = find_node(layout, [&](const Json& n) {
        if (ours)
            return n.contains("shortcut") && n["shortcut"] == "Control+comma";
        return n.contains("label") && n["label"].get<std::string>().find("Show") != std::string::npos;
    });
    return o;
}

struct XConnection {
    ::Display* x = XOpenDisplay(nullptr);
    ~XConnection() {
        if (x)
            XCloseDisplay(x);
    }
};

long window_pid(::Display* x, Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                           &after, &data) == Success &&
        data && n == 1)
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data)
        XFree(data);
    return pid;
}

// A mapped window of the managed ones, at least 200 x 150, of a process of the tree; 0 when none.
Window shown_window(::Display* x, const std::vector<long>& tree) {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    Window found = 0;
    if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_CLIENT_LIST", False), 0, 1024, False,
                           XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data) {
        const auto* list = reinterpret_cast<Window*>(data);
        for (unsigned long i = 0; i < n && !found; ++i) {
            if (std::find(tree.begin(), tree.end(), window_pid(x, list[i])) == tree.end())
                continue;
            XWindowAttributes a;
            if (XGetWindowAttributes(x, list[i], &a) && a.map_state == IsViewable && a.width >= 200 &&
                a.height >= 150)
                found = list[i];
        }
    }
    if (data)
        XFree(data);
    return found;
}

// Frames are read into one shared-memory segment, made and touched once, as screen readers do. A plain
// GetImage reply lands in freshly allocated memory each time, and faulting in those pages (the window's size in
// 4 KiB pages, in the bench's own receive) cost 5-80 ms per read of the settings window on these machines: that
// counted as the program's time, and more for a larger window than for a peer's smaller one.
class FrameReader {
public:
    explicit FrameReader(::Display* x) : m_x(x) {
        int major = 0, minor = 0;
        Bool pixmaps = False;
        if (!x || !XShmQueryVersion(x, &major, &minor, &pixmaps))
            return;
        m_bytes = std::size_t(DisplayWidth(x, DefaultScreen(x))) * DisplayHeight(x, DefaultScreen(x)) * 4;
        m_info.shmid = shmget(IPC_PRIVATE, m_bytes, IPC_CREAT | 0600);
        if (m_info.shmid < 0)
            return;
        m_info.shmaddr = static_cast<char*>(shmat(m_info.shmid, nullptr, 0));
        if (m_info.shmaddr == reinterpret_cast<char*>(-1)) {
            shmctl(m_info.shmid, IPC_RMID, nullptr);
            return;
        }
        m_info.readOnly = False;
        const bool attached = XShmAttach(x, &m_info);
        XSync(x, False);
        shmctl(m_info.shmid, IPC_RMID, nullptr); // gone once both sides detach
        if (!attached)
            return;
        std::memset(m_info.shmaddr, 0, m_bytes);
        m_ready = true;
        // One read of the whole screen touches the server's side of the segment too.
        if (XImage* screen = image_for(DefaultVisual(x, DefaultScreen(x)), DefaultDepth(x, DefaultScreen(x)),
                                       DisplayWidth(x, DefaultScreen(x)), DisplayHeight(x, DefaultScreen(x)))) {
            XShmGetImage(x, DefaultRootWindow(x), screen, 0, 0, AllPlanes);
            destroy(screen);
        }
    }
    ~FrameReader() {
        if (m_ready) {
            XShmDetach(m_x, &m_info);
            XSync(m_x, False);
        }
        if (m_info.shmaddr && m_info.shmaddr != reinterpret_cast<char*>(-1))
            shmdt(m_info.shmaddr);
    }
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The window's pixels into `out` (its memory is reused: the same faults again for every frame would slow the
    // reads down); false when it cannot be read (gone, or being resized). `read_at` gets the moment the server's
    // answer was in; the copy out of the segment after it is the bench's own work.
    bool pixels_of(Window w, std::vector<std::uint32_t>& out, Clock::time_point* read_at = nullptr) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(m_x, w, &a) || a.map_state != IsViewable)
            return false;
        XImage* image = nullptr;
        bool shared = false;
        if (m_ready && (image = image_for(a.visual, a.depth, a.width, a.height))) {
            shared = XShmGetImage(m_x, w, image, 0, 0, AllPlanes);
            if (!shared) {
                destroy(image);
                image = nullptr;
            }
        } else {
            image = XGetImage(m_x, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        }
        if (read_at)
            *read_at = Clock::now();
        if (!image)
            return false;
        copy_of(image, a, out);
        if (shared)
            destroy(image);
        else
            XDestroyImage(image);
        return true;
    }

private:
    // An image over the segment; null when the window does not fit in it (larger than the screen).
    XImage* image_for(Visual* visual, int depth, int width, int height) {
        XImage* image = XShmCreateImage(m_x, visual, unsigned(depth), ZPixmap, nullptr, &m_info, unsigned(width),
                                        unsigned(height));
        if (!image)
            return nullptr;
        if (std::size_t(image->bytes_per_line) * unsigned(height) > m_bytes) {
            destroy(image);
            return nullptr;
        }
        image->data = m_info.shmaddr;
        return image;
    }
    static void destroy(XImage* image) {
        image->data = nullptr; // the segment's memory, not the image's
        XDestroyImage(image);
    }
    static void copy_of(XImage* image, const XWindowAttributes& a, std::vector<std::uint32_t>& out) {
        out.resize(static_cast<std::size_t>(a.width) * a.height);
        if (image->bits_per_pixel == 32 &&
            (image->byte_order == LSBFirst) == (std::endian::native == std::endian::little)) {
            // The padding byte of a 24-bit visual is whatever the last drawing left there: as XGetPixel, mask it.
            const std::uint32_t mask = a.depth >= 32 ? 0xffffffffu : (1u << a.depth) - 1;
            for (int y = 0; y < a.height; ++y) {
                std::uint32_t* row = &out[static_cast<std::size_t>(y) * a.width];
                std::memcpy(row, image->data + std::size_t(y) * image->bytes_per_line, std::size_t(a.width) * 4);
                for (int xx = 0; xx < a.width; ++xx)
                    row[xx] &= mask;
            }
        } else {
            for (int y = 0; y < a.height; ++y)
                for (int xx = 0; xx < a.width; ++xx)
                    out[static_cast<std::size_t>(y) * a.width + xx] = static_cast<std::uint32_t>(XGetPixel(image, xx, y));
        }
    }

    ::Display* m_x;
    XShmSegmentInfo m_info{};
    std::size_t m_bytes = 0;
    bool m_ready = false;
};

struct OpenTime {
    double first_ms = -1, settled_ms = -1;
};

// Pixels that differ between two frames of one window; a size change counts as all of them.
std::size_t changed(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() != b.size())
        return std::max(a.size(), b.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        n += a[i] != b[i];
    return n;
}

// Opens the menu as a panel does (AboutToShow, then the "opened" event, both before the menu shows), clicks the
// item at once (no time for the user to move to it) and follows the window that shows until its pixels stay
// still. The time counts from the menu's opening.
OpenTime open_window_timed(const Opener& o, long root, ::Display* x, FrameReader& frames) {
    OpenTime t;
    const auto started = Clock::now();
    const auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - started).count(); };
    bench_stamp("menu opening");
    for (GVariant* args : {g_variant_new("(i)", 0), g_variant_new("(isvu)", 0, "opened", g_variant_new_string(""), 0u)}) {
        const bool about = g_variant_n_children(args) == 1;
        if (GVariant* r = tray_testing::bus_call(o.dest, o.menu_path, "com.canonical.dbusmenu",
                                                 about ? "AboutToShow" : "Event", args))
            g_variant_unref(r);
    }
    bench_stamp("item clicked");
    if (!tray_testing::click_item(o.dest, o.menu_path, o.item))
        return t;
    Window w = 0;
    std::vector<std::uint32_t> frame, last;
    double last_change = -1;
    while (since() < 15'000) {
        e2e::pump_for(std::chrono::milliseconds(4));
        if (!w) {
            w = shown_window(x, tree_of(root));
            if (!w)
                continue;
            bench_stamp("window mapped");
        }
        Clock::time_point read_at;
        if (!frames.pixels_of(w, frame, &read_at))
            continue;
        const double now = std::chrono::duration<double, std::milli>(read_at - started).count();
        const bool flat = std::all_of(frame.begin(), frame.end(), [&](std::uint32_t p) { return p == frame[0]; });
        if (!flat && t.first_ms < 0) {
            t.first_ms = now;
            bench_stamp("first frame not flat");
        }
        // A caret's blink changes a few pixels: not the page still drawing.
        if (const std::size_t n = last_change < 0 ? frame.size() : changed(frame, last); n > 64) {
            if (trace_file())
                bench_stamp(("frame changed: " + std::to_string(n) + " pixels").c_str());
            std::swap(last, frame);
            last_change = now;
        }
        if (t.first_ms >= 0 && now - last_change >= 700) {
            t.settled_ms = last_change;
            bench_stamp("settled (the last change)");
            break;
        }
    }
    return t;
}

// Closes the window as the window manager's close button does, and waits until it is gone.
void close_window(long root, ::Display* x) {
    Window w = shown_window(x, tree_of(root));
    if (!w)
        return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, w, False, NoEventMask, &e);
    XFlush(x);
    e2e::pump_until([&] { return shown_window(x, tree_of(root)) == 0; }, std::chrono::seconds(10));
}

struct Sample {
    double icon_ms = -1;
    OpenTime cold, warm;
    std::vector<OpenTime> warm_again; // FOOTPRINT_WARM_OPENS beyond the first
    double pss_mib = 0, uss_mib = 0, dirty_mib = 0, wakeups = 0;
    std::string parts; // per process: name PSS/USS/dirty
    int other_webkit = 0;
    bool exited = false; // ended before it was measured: left out of the medians
};

Sample measure(const Peer& peer, tray_testing::FakeWatcher& watcher, bool timed, ::Display* x, FrameReader& frames) {
    Sample s;
    const std::size_t before = watcher.items().size();
    const auto started = Clock::now();
    const long pid = spawn(peer.argv, timed && peer.settings == Peer::Ours);
    if (e2e::pump_until([&] { return watcher.items().size() > before; }, 30s))
        s.icon_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!timed) {
        e2e::pump_for(5s);
        stop(pid);
        return s;
    }
    // FOOTPRINT_IDLE_S: seconds of idle before the measure (default 20).
    const char* idle = std::getenv("FOOTPRINT_IDLE_S");
    e2e::pump_for(std::chrono::seconds(idle && std::atoi(idle) > 0 ? std::atoi(idle) : 20));
    if (waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == pid) {
        s.exited = true;
        return s;
    }
    const auto tree = tree_of(pid);
    for (long p : tree) {
        const Memory m = memory_kb(p);
        s.pss_mib += m.pss / 1024.0;
        s.uss_mib += m.uss / 1024.0;
        s.dirty_mib += m.dirty / 1024.0;
        char part[160];
        std::snprintf(part, sizeof part, "  %s %.0f/%.0f/%.0f", comm_of(p).c_str(), m.pss / 1024.0, m.uss / 1024.0,
                      m.dirty / 1024.0);
        s.parts += part;
    }
    s.other_webkit = other_webkit_processes(tree);
    // The main loop of this process stays quiet while counting, so its own bus traffic adds nothing.
    // FOOTPRINT_WAKE_S: seconds over which wake-ups are counted (default 30).
    const char* wake = std::getenv("FOOTPRINT_WAKE_S");
    const int wake_s = wake && std::atoi(wake) > 0 ? std::atoi(wake) : 30;
    const auto first = switches(pid);
    sleep(wake_s);
    long woke = 0;
    for (const auto& [tid, n] : switches(pid)) {
        auto it = first.find(tid);
        woke += n - (it == first.end() ? 0 : it->second);
    }
    s.wakeups = woke / double(wake_s);
    if (peer.settings != Peer::NoSettings && x && watcher.items().size() > before) {
        const Opener o = find_opener(watcher.items().back(), peer.settings == Peer::Ours);
        if (o.item >= 0) {
            s.cold = open_window_timed(o, pid, x, frames);
            close_window(pid, x);
            e2e::pump_for(1s);
            s.warm = open_window_timed(o, pid, x, frames);
            // FOOTPRINT_WARM_OPENS: warm opens per round (default 1), all in the medians; one per round is a thin
            // sample of an open that takes tens of milliseconds.
            const char* opens = std::getenv("FOOTPRINT_WARM_OPENS");
            for (int k = 1; opens && k < std::atoi(opens); ++k) {
                close_window(pid, x);
                e2e::pump_for(1s);
                s.warm_again.push_back(open_window_timed(o, pid, x, frames));
            }
        } else {
            std::printf("%s: no settings item in its tray menu (item %s %s)\n", peer.name.c_str(),
                        watcher.items().back().first.c_str(), watcher.items().back().second.c_str());
        }
    }
    stop(pid);
    return s;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    // More than one build of ours (before and after a change) are measured side by side, named by their folder.
    std::vector<std::string> ours;
    for (int i = 2; i < argc; ++i)
        ours.emplace_back(argv[i]);
    if (ours.empty())
        ours.push_back(std::string(KR_BINARY_DIR) + "/bin/kr-desktop");
    e2e::init_gtk();
    tray_testing::FakeWatcher watcher;
    if (!e2e::pump_until([&] { return watcher.owned(); }, 10s)) {
        std::fprintf(stderr, "cannot own the status-notifier watcher name\n");
        return 1;
    }
    std::vector<Peer> peers;
    for (const auto& path : ours) {
        std::string name = "ours";
        if (ours.size() > 1) {
            // Named by its folder; a build tree's "bin" folder by the tree's own folder above "build/bin".
            std::string dir = path.substr(0, path.rfind('/'));
            name = dir.substr(dir.rfind('/') + 1);
            for (int up = 0; up < 2 && (name == "bin" || name == "build") && dir.rfind('/') != std::string::npos; ++up) {
                dir = dir.substr(0, dir.rfind('/'));
                name = dir.substr(dir.rfind('/') + 1);
            }
        }
        peers.push_back({name, {path}, Peer::Ours});
    }
    // FOOTPRINT_PEERS=none measures our builds alone (a quick look at a change).
    const char* only_ours = std::getenv("FOOTPRINT_PEERS");
    for (const auto& [name, argv0] : {std::pair{"flameshot", "flameshot"}, std::pair{"copyq", "copyq"}})
        if (only_ours && std::string(only_ours) == "none")
            continue;
        else if (std::system(("command -v " + std::string(argv0) + " >/dev/null").c_str()) == 0)
            peers.push_back({name, {argv0}, std::string(name) == "copyq" ? Peer::Copyq : Peer::NoSettings});
        else
            std::printf("%s is not installed: left out\n", name);
    XConnection display;
    FrameReader frames(display.x);

    for (const auto& p : peers)
        (void)measure(p, watcher, false, display.x, frames);
    std::map<std::string, std::vector<Sample>> samples;
    std::printf("load before: %s\n", load().c_str());
    for (int r = 0; r < rounds; ++r)
        for (const auto& p : peers) {
            Sample s = measure(p, watcher, true, display.x, frames);
            if (s.exited) {
                std::printf("round %d %-9s exited before it was measured (load %s)\n", r + 1, p.name.c_str(),
                            load().c_str());
                continue;
            }
            std::printf("round %d %-9s icon %7.1f ms  PSS %6.1f MiB  USS %6.1f MiB  dirty %6.1f MiB  wake-ups %5.2f/s  "
                        "(load %s, other WebKit processes %d)\n   PSS/USS/dirty MiB:%s\n",
                        r + 1, p.name.c_str(), s.icon_ms, s.pss_mib, s.uss_mib, s.dirty_mib, s.wakeups, load().c_str(),
                        s.other_webkit, s.parts.c_str());
            if (p.settings != Peer::NoSettings)
                std::printf("   window from the tray: cold first %.0f ms settled %.0f ms, warm first %.0f ms settled "
                            "%.0f ms\n",
                            s.cold.first_ms, s.cold.settled_ms, s.warm.first_ms, s.warm.settled_ms);
            if (!s.warm_again.empty()) {
                std::printf("   warm again, first/settled ms:");
                for (const auto& w : s.warm_again)
                    std::printf(" %.0f/%.0f", w.first_ms, w.settled_ms);
                std::printf("\n");
            }
            std::fflush(stdout);
            samples[p.name].push_back(s);
        }
    std::printf("\nmedians over %d rounds (load after: %s); idle budget: PSS <= %.0f MiB, USS <= %.0f MiB, <= %.1f "
                "wake-ups/s\n",
                rounds, load().c_str(), kBudgetPss, kBudgetUss, kBudgetWakeups);
    std::printf("%-10s %14s %10s %10s %12s %12s %12s %9s %22s %22s  %s\n", "", "icon (ms)", "PSS (MiB)", "USS (MiB)",
                "dirty (MiB)", "wake-ups/s", "max PSS/USS", "max wake", "cold first/settled ms",
                "warm first/settled ms", "rounds over the idle budget");
    for (const auto& p : peers) {
        std::vector<double> icon, pss, uss, dirty, woke, cold_first, cold_settled, warm_first, warm_settled;
        if (samples[p.name].empty()) {
            std::printf("%-10s no round measured\n", p.name.c_str());
            continue;
        }
        for (const auto& s : samples[p.name]) {
            if (s.icon_ms >= 0)
                icon.push_back(s.icon_ms);
            pss.push_back(s.pss_mib);
            uss.push_back(s.uss_mib);
            dirty.push_back(s.dirty_mib);
            woke.push_back(s.wakeups);
            for (auto [value, into] : {std::pair{s.cold.first_ms, &cold_first}, std::pair{s.cold.settled_ms, &cold_settled},
                                       std::pair{s.warm.first_ms, &warm_first}, std::pair{s.warm.settled_ms, &warm_settled}})
                if (value >= 0)
                    into->push_back(value);
            for (const auto& w : s.warm_again)
                if (w.first_ms >= 0 && w.settled_ms >= 0) {
                    warm_first.push_back(w.first_ms);
                    warm_settled.push_back(w.settled_ms);
                }
        }
        // The budget holds in every round or not at all: a median under it says nothing of a machine where no
        // other WebKit program shares the engine's code pages.
        int over_pss = 0, over_uss = 0, over_woke = 0;
        for (const auto& s : samples[p.name]) {
            over_pss += s.pss_mib > kBudgetPss;
            over_uss += s.uss_mib > kBudgetUss;
            over_woke += s.wakeups > kBudgetWakeups + 0.005; // printed with two decimals
        }
        char max_mem[32], cold[32] = "-", warm[32] = "-";
        std::snprintf(max_mem, sizeof max_mem, "%.0f/%.0f", *std::max_element(pss.begin(), pss.end()),
                      *std::max_element(uss.begin(), uss.end()));
        if (!cold_settled.empty())
            std::snprintf(cold, sizeof cold, "%.0f/%.0f", median(cold_first), median(cold_settled));
        if (!warm_settled.empty())
            std::snprintf(warm, sizeof warm, "%.0f/%.0f", median(warm_first), median(warm_settled));
        std::printf("%-10s %14.1f %10.1f %10.1f %12.1f %12.2f %12s %9.2f %22s %22s  PSS %d, USS %d, wake-ups %d of %zu\n",
                    p.name.c_str(), median(icon), median(pss), median(uss), median(dirty), median(woke), max_mem,
                    *std::max_element(woke.begin(), woke.end()), cold, warm, over_pss, over_uss, over_woke,
                    samples[p.name].size());
    }
    return 0;
}
