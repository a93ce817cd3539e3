// Hot key to clipboard-history popup on screen, on a test desktop:
//   bash scripts/test-session.sh build/bench/clips_popup_bench [COUNT]
// A history of COUNT clips (default 100,000) is built first; then the clip hot key is pressed through XTest
// and the time runs until the X screen shows the popup with its first rows exactly as drawn on the first
// (warm-up) run. 30 measured runs after the first; p50 and p95. When CopyQ is installed, `copyq show` to its
// window being mapped is measured in the same run and the ratio printed.
#include "actions/action_targets.h"
#include "clips/clips.h"
#include "clips/key_strokes.h"
#include "e2e/harness.h"
#include "lib/application.h"
#include "settings/state.h"
#include "shortcuts/shortcuts.h"
#include "shortcuts/testing/settings_fixture.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Nearest rank, no interpolation: with 30 runs, p95 is 0.95 * 29 + 0.5 = 28.05, index 28, the
// second slowest. The copy keeps the caller's order, and an empty list gives 0.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// A connection to the X server of its own, beside GTK's, so it sees what the server shows and not
// what the program believes it has drawn. It owns the connection: a copy would disconnect it
// twice.
struct XScreen {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    XScreen() {
        c = xcb_connect(nullptr, nullptr);
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    }
    ~XScreen() { xcb_disconnect(c); }
    // Reads the root window with whatever lies on top of it. The bytes come in the server's own
    // pixel format and are only good for comparing with each other. A failed request, such as a
    // rectangle partly off the screen, gives an empty string.
    std::string pixels(int x, int y, int w, int h) {
        auto* r = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, std::int16_t(x), std::int16_t(y), std::uint16_t(w),
                             std::uint16_t(h), ~0u),
            nullptr);
        if (!r) return {};
        std::string out(reinterpret_cast<const char*>(xcb_get_image_data(r)), std::size_t(xcb_get_image_data_length(r)));
        std::free(r);
        return out;
    }
    // A mapped client window whose WM_CLASS contains the word.
    bool mapped_client(const char* word) {
        auto atom = [&](const char* n) {
            auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(n)), n), nullptr);
            xcb_atom_t a = r ? r->atom : 0;
            std::free(r);
            return a;
        };
        // Static, so the name is looked up on the first call only, not in each turn of a timed
        // wait.
        static xcb_atom_t list = atom("_NET_CLIENT_LIST");
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, root, list, XCB_ATOM_WINDOW, 0, 1024), nullptr);
        if (!r) return false;
        const auto* ws = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
        // The length is in bytes and a window id takes four: 12 bytes are 3 windows.
        const int n = xcb_get_property_value_length(r) / 4;
        bool found = false;
        for (int i = 0; i < n && !found; ++i) {
            auto* cls = xcb_get_property_reply(
                c, xcb_get_property(c, 0, ws[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
            if (cls) {
                // WM_CLASS holds two strings with a zero byte between them; building from pointer
                // and length keeps both, so the word is found in either.
                std::string s(static_cast<const char*>(xcb_get_property_value(cls)),
                              std::size_t(xcb_get_property_value_length(cls)));
                // Only the property is put in lower case, so the caller's word must be in lower
                // case already.
                std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
                if (s.find(word) != std::string::npos) {
                    auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, ws[i]), nullptr);
                    // The window manager also lists minimized windows; viewable means that the
                    // window and all its ancestors are mapped.
                    found = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
                    std::free(a);
                }
                std::free(cls);
            }
        }
        std::free(r);
        return found;
    }
};

// Fills the folder through a store that is gone when the function returns, before the application
// opens the same folder. Times rise by 1 ms per clip and end 1 ms short of three days before now,
// so the last clip stored is the newest.
void build_history(const fs::path& dir, std::size_t count) {
    ClipCfg keep;
    keep.enabled = true;
    keep.max_items = 0xFFFFFFFF;
    keep.max_days = 0;
    ClipStore store(dir, ClipStore::Hooks{.read_cfg = [keep] { return keep; }});
    const auto base = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count() - 3 * 86'400'000LL - std::int64_t(count);
    const auto t = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        ClipRecord r;
        r.kind = "text";
        // The number makes each text, and so each fingerprint, different; equal ones would not add
        // up to COUNT rows.
        r.text = "clip " + std::to_string(i) + " lorem ipsum dolor sit amet, consectetur adipiscing elit";
        r.hash = clip_fingerprint("text", *r.text);
        r.at = base + std::int64_t(i);
        (void)store.store_clip(r);
    }
    std::printf("history: %zu clips built in %.1f s\n", count, ms_since(t) / 1000);
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 100'000;
    const std::string base = fresh_xdg_dirs("clips-popup-bench");
    // Must be the folder the application itself uses below these XDG directories; otherwise it
    // opens another history. The count printed further down shows which one it got.
    build_history(fs::path(base) / "data" / "net.velmor.corvanetools" / "clips", count);

    init_gtk();
    AppContext context = build_context();
    Application app(context, platform());
    Settings settings = build_default_settings(Capabilities{});
    settings.clip.enabled = true;
    settings.clip.max_days = 0;
    fakes::attach_settings(app, settings);
    if (!app.install_commands()) return 1;
    // No watcher: its first prune would cut the history down to the largest limit the settings offer.
    if (!register_shortcuts(app, settings.shortcuts)) return 1;
    std::printf("history in the store: %lld clips\n", static_cast<long long>(clip_store(app)->counts().total));

    auto keys = connect_key_io();
    XScreen screen;
    const int px = 200, py = 150; // pointer; the popup opens at (212, 166)
    // The popup opens at an offset from the pointer, so the pointer has to stay here for every run
    // to draw in the same place.
    xdotool({"mousemove", std::to_string(px), std::to_string(py)});
    // With the pointer at (200, 150), this is the 360 x 130 rectangle at (242, 236), inside the
    // popup.
    const int rx = px + 12 + 30, ry = py + 16 + 70, rw = 360, rh = 130; // the first rows
    auto rows = [&] { return screen.pixels(rx, ry, rw, rh); };
    // The screen without the popup. Both this and the drawn picture are compared byte by byte, so
    // nothing else may change within the rectangle during the runs.
    const std::string empty = rows();

    auto press = [&] { keys->key_stroke(kKeyV, kAltMask); };
    // Waits until the rectangle looks as it did before the popup, then a little longer, so that
    // the next run can't match the rows of the last one.
    auto hide = [&] {
        call(app, "clips_hide");
        pump_until([&] { return rows() == empty; }, 10s);
        pump_for(150ms);
    };

    // Warm-up: the window is built, its page loads; the settled picture is the reference.
    press();
    // The flag says that the popup is up, not that its rows are drawn, hence the further 2 s
    // before the reference is taken.
    pump_until([&] { return app.action_targets().flags.clip_visible.load(); }, 20s);
    pump_for(2s);
    const std::string drawn = rows();
    // With a reference equal to the empty screen, each wait below would end at once and report
    // times near zero.
    if (drawn == empty) {
        std::printf("the popup never appeared\n");
        return 1;
    }
    hide();

    std::vector<double> ours;
    for (int i = 0; i < 30; ++i) {
        // The clock starts before the key press, so the figure covers key delivery, the shortcut,
        // the window and the drawing, plus the last screen read. A run that times out adds no
        // sample.
        const auto t = Clock::now();
        press();
        if (!pump_until([&] { return rows() == drawn; }, 10s)) {
            std::printf("run %d: not drawn within 10 s\n", i);
            continue;
        }
        ours.push_back(ms_since(t));
        hide();
    }
    std::printf("hot key -> popup with rows on screen: p50 %.1f ms, p95 %.1f ms (%zu runs)\n", percentile(ours, 0.5),
                percentile(ours, 0.95), ours.size());

    // Enter -> the clip's text in another program's entry (paste back waits 120 ms by design).
    {
        const std::string out = base + "/entry.txt";
        std::string exe = std::string(KR_BINARY_DIR) + "/src/clips/clip_paste_target", arg = out, cls = "paste-target";
        char* target_argv[] = {exe.data(), arg.data(), cls.data(), nullptr};
        // The argument array needs writable strings, so they are named variables that outlive the
        // call.
        GPid target = 0;
        g_spawn_async(nullptr, target_argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &target, nullptr);
        auto entry = [&] {
            FILE* f = std::fopen(out.c_str(), "rb");
            if (!f) return std::string();
            char buf[4096];
            const std::size_t n = std::fread(buf, 1, sizeof buf, f);
            std::fclose(f);
            return std::string(buf, n);
        };
        pump_until([&] { return entry() == "ready"; }, 20s);
        std::vector<double> pastes;
        for (int i = 0; i < 10; ++i) {
            // The target writes its entry's text to the file, so a paste shows as a change from
            // this content.
            const std::string before = entry();
            press();
            if (!pump_until([&] { return app.action_targets().flags.clip_visible.load(); }, 10s)) continue;
            // Lets the popup settle before Return is sent. The clock starts after this, so opening
            // the popup isn't part of the paste time.
            pump_for(400ms);
            const auto t = Clock::now();
            keys->key_stroke(0xff0d, 0); // Return
            if (pump_until([&] { return entry() != before && entry() != "ready"; }, 10s)) pastes.push_back(ms_since(t));
            pump_for(200ms);
        }
        // A spawn that failed leaves 0 here, and kill(0) would signal this program's whole process
        // group.
        if (target > 0) {
            ::kill(target, SIGTERM);
            g_spawn_close_pid(target);
        }
        std::printf("Enter -> text in the entry: p50 %.1f ms, p95 %.1f ms (%zu runs)\n", percentile(pastes, 0.5),
                    percentile(pastes, 0.95), pastes.size());
    }

    if (std::system("command -v copyq >/dev/null 2>&1") == 0) {
        std::system("(copyq >/dev/null 2>&1 &)");
        // Starting the server returns at once; an eval that succeeds shows that it answers
        // commands.
        pump_until([] { return std::system("copyq eval 1 >/dev/null 2>&1") == 0; }, 30s);
        std::vector<double> peer;
        // The first of the 31 runs is a warm-up and gives no sample, which leaves up to 30, as for
        // the popup.
        for (int i = 0; i < 31; ++i) {
            std::system("copyq hide >/dev/null 2>&1");
            // The window must be gone first, or the wait after the show command could end on the
            // one still mapped.
            pump_until([&] { return !screen.mapped_client("copyq"); }, 5s);
            const auto t = Clock::now();
            std::system("copyq show >/dev/null 2>&1 &");
            // Ends when the window is mapped, whether or not it has drawn anything, while the
            // popup's own time runs until its rows are on screen.
            if (!pump_until([&] { return screen.mapped_client("copyq"); }, 10s)) continue;
            if (i > 0) peer.push_back(ms_since(t));
        }
        std::system("copyq exit >/dev/null 2>&1");
        // Without samples the percentile is 0, and the ratio would divide by it.
        if (!peer.empty())
            std::printf("copyq show -> window mapped: p50 %.1f ms, p95 %.1f ms; ours / copyq p95: %.2f\n",
                        percentile(peer, 0.5), percentile(peer, 0.95),
                        percentile(ours, 0.95) / percentile(peer, 0.95));
    }
    // Windows are destroyed and the loop runs once more while the application still exists, so
    // that their closing is handled before it goes.
    for (const auto& l : app.host().labels()) app.host().destroy(l);
    pump_for(100ms);
    return 0;
}
