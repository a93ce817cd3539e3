#pragma once
// A stand-in for the screen, the wheel and the side window of a scrolling capture: a synthetic document seen
// through the region, scrolled a fixed number of pixels per wheel click. Thread-safe; a scroll can be held at a
// given count until the test lets it go.
#include "long/long_shell.h"
#include "long/long_state.h"
#include "stitch/testing/corpus.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kr::fakes {

struct LongRecord {
    std::mutex m;
    std::condition_variable cv;
    const stitch::corpus::Scene* scene = nullptr;
    std::uint32_t offset = 0;      // document rows scrolled
    std::uint32_t px_per_click = 37;
    bool granted = true;
    bool scroll_no_permission = false;
    Point cursor{5, 7};
    int hold_at_scroll = -1;       // post_scroll number that waits until released
    int resize_from_capture = -1;  // captures from this number on come back one row shorter
    int overlay_checks = 0;        // overlay checks that still find an overlay mapped
    int desktop_captures = 0;      // the first captures show the desktop (grey), not the window redrawn yet
    // Recorded.
    int captures = 0;
    int captures_under_overlay = 0;
    std::vector<double> scrolls;
    std::vector<Point> scroll_points;
    std::vector<Point> warps;
    std::vector<Rect> shown;
    int hides = 0;
    bool visible = false;
    std::vector<std::string> events;

    void release() {
        std::lock_guard l(m);
        hold_at_scroll = -1;
        cv.notify_all();
    }
    template <class F> auto with(F&& f) {
        std::lock_guard l(m);
        return f(*this);
    }
};

inline std::shared_ptr<LongRecord> install_fake_long_shell(LongState& state) {
    auto r = std::make_shared<LongRecord>();
    LongShell s;
    s.permission_status = [r] {
        std::lock_guard l(r->m);
        return std::vector<PermissionState>{{"accessibility", r->granted}, {"screen", true}};
    };
    s.capture_rect = [r](Rect) -> PResult<BgraImage> {
        std::lock_guard l(r->m);
        ++r->captures;
        if (r->overlay_checks > 0)
            ++r->captures_under_overlay;
        if (!r->scene)
            return fail(PlatformError::failed("no screen"));
        BgraImage img;
        img.width = r->scene->params().width;
        img.height = r->scene->params().height;
        img.bytes = r->scene->frame(r->offset);
        if (r->captures <= r->desktop_captures)
            img.bytes.assign(img.bytes.size(), 0x40);
        if (r->resize_from_capture >= 0 && r->captures >= r->resize_from_capture) {
            img.height -= 1;
            img.bytes.resize(std::size_t(img.width) * img.height * 4);
        }
        return img;
    };
    s.post_scroll = [r](Point where, double clicks) -> PResult<void> {
        std::unique_lock l(r->m);
        if (r->scroll_no_permission)
            return fail(PlatformError::no_permission("accessibility"));
        r->scrolls.push_back(clicks);
        r->scroll_points.push_back(where);
        r->cv.notify_all();
        r->cv.wait(l, [&] { return r->hold_at_scroll < 0 || int(r->scrolls.size()) < r->hold_at_scroll; });
        if (r->scene) {
            const std::uint64_t to = r->offset + std::uint64_t(clicks) * r->px_per_click;
            r->offset = std::uint32_t(std::min<std::uint64_t>(to, r->scene->max_scroll()));
        }
        return {};
    };
    s.cursor = [r] { return r->with([](LongRecord& x) { return x.cursor; }); };
    s.warp_cursor = [r](Point p) { r->with([&](LongRecord& x) { x.warps.push_back(p); }); };
    s.monitor_at = [](Point) -> std::optional<MonitorInfo> { return std::nullopt; };
    s.show_window = [r](Rect f) {
        r->with([&](LongRecord& x) {
            x.shown.push_back(f);
            x.visible = true;
        });
    };
    s.hide_window = [r] {
        r->with([](LongRecord& x) {
            ++x.hides;
            x.visible = false;
        });
    };
    s.window_visible = [r] { return r->with([](LongRecord& x) { return x.visible; }); };
    s.overlays_hidden = [r] { return r->with([](LongRecord& x) { return x.overlay_checks <= 0 || --x.overlay_checks <= 0; }); };
    s.emit = [r](std::string payload) { r->with([&](LongRecord& x) { x.events.push_back(std::move(payload)); }); };
    s.sleep = [](std::chrono::milliseconds) {};
    s.worker = [](stitch::StitchState st, stitch::FrameChannel& ch, stitch::StitchCells& cells,
                  std::optional<stitch::PreviewImage> preview, std::uint32_t width, const stitch::PreviewHooks& hooks) {
        return stitch::stitch_worker(std::move(st), ch, cells, std::move(preview), width, hooks);
    };
    state.shell = std::make_shared<LongShell>(std::move(s));
    return r;
}

} // namespace kr::fakes
