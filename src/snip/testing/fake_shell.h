/*
 * Installs a SnipShell whose functions read their answers from a shared ShellRecord and write down
 * the calls made to them. A test calls install_fake_shell, sets answers on the returned record,
 * runs the code under test and then inspects what was recorded. One mutex guards the whole record,
 * because captures may come from several threads at once. Its condition variable both announces
 * that a capture has begun and wakes captures that are being held.
 */
#pragma once
// A stand-in for the screen, the monitors and the overlay windows of a capture session: monitors and capture
// results are set by the test, window work and events are recorded. Thread-safe; a capture can be held back
// until the test lets it go.
#include "lib/application.h"
#include "snip/snip_shell.h"
#include "snip/snip_state.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace kr::fakes {

// Test code should reach the fields through with, or lock m itself, once other threads may be
// running. The mutex is not recursive: calling with or release_capture from inside a with callback
// would deadlock.
struct ShellRecord {
    std::mutex m;
    std::condition_variable cv;
    std::vector<MonitorInfo> monitors;
    std::optional<std::string> monitors_error;
    std::optional<PlatformError> capture_error;
    bool screen_granted = true;
    bool composited = true;
    bool hold_capture = false; // captures wait while set
    Point cursor{10, 10};
    std::vector<OnScreenWindow> windows;
    std::optional<std::string> build_error;
    Capabilities caps;
    // Recorded.
    int captures = 0;
    int capture_window_calls = 0;
    std::map<std::uint32_t, WindowShot> window_shots; // what capture_window answers; others fail
    // One entry for each capture_window call, in the order the calls took the lock, so a test can
    // tell whether windows were shot on different threads.
    std::vector<std::thread::id> window_threads;
    std::vector<std::string> access_requests;
    std::vector<std::size_t> built;
    std::vector<std::pair<std::size_t, Rect>> placed;
    std::vector<std::pair<std::size_t, bool>> shown;
    int hides = 0;
    std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> events;
    std::vector<BgraImage> encoded_png;

    // Wakes every waiting capture, since several windows may be held at once. Later captures pass
    // straight through until hold_capture is set again.
    void release_capture() {
        std::lock_guard l(m);
        hold_capture = false;
        cv.notify_all();
    }
    // The plain auto return type hands back a copy, so returning a field does not leak a reference
    // that would be used outside the lock.
    template <class F>
    auto with(F&& f) {
        std::lock_guard l(m);
        return f(*this);
    }
};

// An image whose pixel (x, y) is blue x % 256, green y % 256, red 7, alpha 255.
inline BgraImage pattern_image(std::uint32_t w, std::uint32_t h) {
    BgraImage img;
    img.width = w;
    img.height = h;
    img.bytes.resize(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Rows are packed without padding. In an image 200 wide, pixel (3, 2) starts at byte
            // (2 * 200 + 3) * 4 = 1612 and holds 3, 2, 7, 255.
            auto* p = img.bytes.data() + (std::size_t(y) * w + x) * 4;
            p[0] = std::uint8_t(x);
            p[1] = std::uint8_t(y);
            p[2] = 7;
            p[3] = 255;
        }
    return img;
}

inline std::shared_ptr<ShellRecord> install_fake_shell(Application& app) {
    auto r = std::make_shared<ShellRecord>();
    MonitorInfo m;
    m.width = 200;
    m.height = 100;
    r->monitors = {m};
    SnipShell s;
    s.monitors = [r]() -> Result<std::vector<MonitorInfo>> {
        std::lock_guard l(r->m);
        if (r->monitors_error)
            return fail(*r->monitors_error);
        return r->monitors;
    };
    s.permission_status = [r] {
        std::lock_guard l(r->m);
        return std::vector<PermissionState>{{"accessibility", true}, {"screen", r->screen_granted}};
    };
    s.request_screen_access = [r](const std::string& id) { r->with([&](ShellRecord& x) { x.access_requests.push_back(id); }); };
    s.capture_rect = [r](Rect rect) -> PResult<BgraImage> {
        std::unique_lock l(r->m);
        // The call is counted and announced before it waits, so a test can wait on cv until a
        // capture is under way, act in the meantime and then release it. Waiting gives up the
        // mutex, and the error is read afterwards, so a failure set during the hold still takes
        // effect.
        ++r->captures;
        r->cv.notify_all();
        r->cv.wait(l, [&] { return !r->hold_capture; });
        if (r->capture_error)
            return fail(*r->capture_error);
        // Twice the points: every fake display has scale 2 unless its monitor says otherwise.
        double scale = 1;
        // The monitor is found by its origin in points. One at pixel x 400, y 0 with scale 2
        // matches a rect at (200, 0), and a rect of 100 by 50 then yields 200 by 100 pixels.
        // Without a match the scale stays 1.
        for (const auto& m : r->monitors)
            if (m.x / m.scale == rect.x && m.y / m.scale == rect.y)
                scale = m.scale;
        return pattern_image(std::uint32_t(rect.w * scale), std::uint32_t(rect.h * scale));
    };
    // The third byte is the width modulo 256, enough to tell differently sized captures apart: a
    // width of 400 gives 144.
    s.encode_frozen = [](const BgraImage& img) { return std::vector<std::uint8_t>{'B', 'M', std::uint8_t(img.width)}; };
    s.encode_png = [r](const BgraImage& img) -> std::optional<std::vector<std::uint8_t>> {
        r->with([&](ShellRecord& x) { x.encoded_png.push_back(img); });
        return std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'};
    };
    s.list_windows = [r] { return r->with([](ShellRecord& x) { return x.windows; }); };
    s.capture_window = [r](std::uint32_t id, bool) -> PResult<WindowShot> {
        std::unique_lock l(r->m);
        ++r->capture_window_calls;
        r->window_threads.push_back(std::this_thread::get_id());
        r->cv.notify_all();
        r->cv.wait(l, [&] { return !r->hold_capture; });
        // An id the test has not prepared fails like a window that has closed, which lets a test
        // mix successful and failed shots in one request.
        auto it = r->window_shots.find(id);
        if (it == r->window_shots.end())
            return fail(PlatformError::failed("no window"));
        return it->second;
    };
    s.cursor = [r] { return r->with([](ShellRecord& x) { return x.cursor; }); };
    s.composited = [r] { return r->with([](ShellRecord& x) { return x.composited; }); };
    s.capabilities = [r] { return r->with([](ShellRecord& x) { return x.caps; }); };
    s.build_overlay = [r](std::size_t i) -> Result<void> {
        std::lock_guard l(r->m);
        // A failed build is not recorded, so overlay_exists stays false for that index. Hiding
        // does not remove an index from built.
        if (r->build_error)
            return fail(*r->build_error);
        r->built.push_back(i);
        return {};
    };
    s.place_overlay = [r](std::size_t i, Rect rect, const MonitorInfo&) {
        r->with([&](ShellRecord& x) { x.placed.emplace_back(i, rect); });
    };
    s.overlay_exists = [r](std::size_t i) {
        return r->with([&](ShellRecord& x) { return std::find(x.built.begin(), x.built.end(), i) != x.built.end(); });
    };
    s.show_overlay = [r](std::size_t i, bool key) { r->with([&](ShellRecord& x) { x.shown.emplace_back(i, key); }); };
    s.hide_overlays = [r] { r->with([](ShellRecord& x) { ++x.hides; }); };
    s.emit = [r](std::optional<std::string> label, std::string name, std::string payload) {
        r->with([&](ShellRecord& x) { x.events.emplace_back(std::move(label), std::move(name), std::move(payload)); });
    };
    app.states().snip.shell = std::make_shared<SnipShell>(std::move(s));
    return r;
}

} // namespace kr::fakes
