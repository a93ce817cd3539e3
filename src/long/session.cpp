#include "long/session.h"

#include "actions/action_targets.h"
#include "base/main_thread.h"
#include "base/tasks.h"
#include "image/encode.h"
#include "lib/application.h"
#include "long/long_shell.h"
#include "shortcuts/shortcuts.h"
#include "stitch/assemble.h"
#include "stitch/signature.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

namespace kr {
namespace {

using namespace std::chrono_literals;
using stitch::ImageView;

constexpr std::uint32_t kMaxSteps = 400;
constexpr std::uint32_t kPreviewRows = 1600;
constexpr std::uint32_t kMaxPreviewWidth = 480;
// A blank stretch is scrolled through for at most this many frame heights before the view counts as the end.
constexpr double kBlankScreens = 3;
// Frames in a row that follow a glide before clicks go on regardless.
constexpr std::uint32_t kMaxFollows = 4;

LongShell& shell(Application& app) { return *app.states().long_shot.shell; }

std::uint32_t saturate_u32(double v) {
    if (!(v > 0))
        return 0;
    if (v >= double(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(v);
}

void emit_update(Application& app) {
    LongState& st = app.states().long_shot;
    const LongUpdate u = st.update.with([](const LongUpdate& x) { return x; });
    shell(app).emit(u.to_json().dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

void finish_long_session(Application& app, Point cursor, std::string reason, std::string phase) {
    LongState& st = app.states().long_shot;
    shell(app).warp_cursor(cursor);
    st.active.store(false);
    st.update.with([&](LongUpdate& u) {
        u.phase = std::move(phase);
        u.reason = std::move(reason);
    });
    emit_update(app);
    sync_escape_hotkey(app);
}

// The tail of a preview the side window shows while running, as PNG; none when there is nothing to encode.
std::optional<std::vector<std::uint8_t>> encode_preview_tail(const stitch::PreviewImage& p) {
    const std::uint32_t rows = std::min(p.height, kPreviewRows);
    if (rows == 0 || p.rgba.size() < std::size_t{p.width} * p.height * 4)
        return std::nullopt;
    const std::uint8_t* start = p.rgba.data() + std::size_t{p.width} * (p.height - rows) * 4;
    return encode_png_rgba(start, p.width, rows);
}

void publish_preview(Application& app, double scale, const stitch::PreviewImage* preview, std::uint32_t width,
                     std::uint32_t height) {
    LongState& st = app.states().long_shot;
    if (preview)
        if (auto png = encode_preview_tail(*preview))
            st.preview.with([&](SharedBytes& b) { b = std::make_shared<const std::vector<std::uint8_t>>(std::move(*png)); });
    st.update.with([&](LongUpdate& u) {
        ++u.version;
        u.width = width;
        u.height = height;
        u.scale = scale;
    });
    emit_update(app);
}

// A capture of the region that must have the first frame's size: a display change mid-session would
// otherwise be read as a frame of the wrong size.
PResult<BgraImage> capture_frame(Application& app, const LongParams& p) {
    auto img = shell(app).capture_rect(p.region);
    if (!img)
        return img;
    if (img->width != p.frame_width || img->height != p.frame_height ||
        img->bytes.size() < std::size_t{img->width} * img->height * 4)
        return fail(PlatformError::failed("frame size changed"));
    return img;
}

ImageView view_of(const BgraImage& img) { return {img.bytes.data(), img.width, img.height}; }

bool still(std::uint32_t changed, std::uint32_t height) { return std::uint64_t{changed} * 100 <= std::uint64_t{height} * 2; }

// Scrolled content may still move: a frame counts once two captures agree.
PResult<BgraImage> capture_settled(Application& app, const LongParams& p) {
    LongShell& s = shell(app);
    s.sleep(40ms);
    auto last = capture_frame(app, p);
    if (!last)
        return last;
    int small = 0;
    for (int retry = 0; retry < 12; ++retry) {
        s.sleep(45ms);
        auto next = capture_frame(app, p);
        if (!next)
            return next;
        const std::uint32_t changed = stitch::count_changed_rows(view_of(*last), view_of(*next), p.edge);
        if (still(changed, p.frame_height))
            return next;
        small = std::uint64_t{changed} * 4 <= p.frame_height ? small + 1 : 0;
        last = std::move(next);
        if (small >= 2)
            return last;
    }
    return last;
}

// The first frame shows the region once the overlay is gone and what it covered has been drawn again: the
// overlays unmapped, then a capture equal to the one before it. A region that never holds still (an
// animation) starts from the last capture after about two seconds.
PResult<BgraImage> capture_first(LongShell& s, Rect region) {
    constexpr int kTries = 50;
    for (int i = 0; i < kTries && s.overlays_hidden && !s.overlays_hidden(); ++i)
        s.sleep(20ms);
    auto last = s.capture_rect(region);
    for (int i = 0; i < kTries && last; ++i) {
        s.sleep(40ms);
        auto next = s.capture_rect(region);
        if (!next)
            return next;
        const bool same = next->width == last->width && next->height == last->height && next->bytes == last->bytes;
        last = std::move(next);
        if (same)
            break;
    }
    return last;
}

// Into and out of a blank view only a few rows of content move, too few for the change test to see a
// smooth scroll still gliding; such a frame is placed by the step alone, so it is taken once nothing moves.
PResult<BgraImage> capture_still(Application& app, const LongParams& p, BgraImage last) {
    for (int retry = 0; retry < 6; ++retry) {
        shell(app).sleep(150ms);
        auto next = capture_frame(app, p);
        if (!next)
            return next;
        const bool same = stitch::count_changed_rows(view_of(last), view_of(*next), p.edge) == 0;
        last = std::move(*next);
        if (same)
            break;
    }
    return last;
}

// Pixels per wheel click from the worker's matches: each match's shift over the clicks of the frames it
// spanned, and the median of those. A smooth scroll caught still gliding gives a frame a little short and
// the next one a little long; one such pair must not set the size that blank stretches are placed by.
struct ClickLearner {
    std::vector<std::uint32_t> clicks_of; // per frame sent, in order
    std::vector<double> samples;
    std::uint64_t learned_from = 0;
    double px_per_click = 0;
    // How far the last matched frame fell short of its clicks (a glide still under way when it was taken):
    // the next frame is that much further on, which matters when only the step can place it.
    double owed = 0;
    double expected = 0;          // the shift the last clicks asked for
    std::uint64_t last_clicks = 0; // the clicks of the last matched frame that had any
    std::uint64_t glide = 0;       // rows those clicks moved, with the frames that followed their glide

    // The last frame sent was matched and fell well short of its clicks: the page is still gliding.
    bool behind() const { return learned_from == clicks_of.size() && owed >= 4 && owed > 0.25 * expected; }

    bool update(const stitch::StitchCells& cells) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::uint64_t frame = cells.last_match.load(std::memory_order_acquire);
            if (frame == 0 || frame == learned_from || frame > clicks_of.size())
                return false;
            const std::uint32_t shift = cells.last_shift.load();
            const std::uint32_t span = cells.last_span.load();
            if (cells.last_match.load(std::memory_order_acquire) != frame)
                continue; // a newer match came in while reading
            learned_from = frame;
            std::uint64_t clicks = 0;
            for (std::uint64_t f = frame - std::min<std::uint64_t>(span, frame); f < frame; ++f)
                clicks += clicks_of[f];
            if (clicks == 0 && shift > 0 && last_clicks > 0) {
                // A frame taken without clicks to follow a glide: its rows belong to the clicks before it.
                glide += shift;
                samples.back() = double(glide) / double(last_clicks);
            } else if (clicks > 0 && shift > 0) {
                last_clicks = clicks;
                glide = shift;
                samples.push_back(double(shift) / double(clicks));
            } else {
                return false;
            }
            std::vector<double> sorted = samples;
            std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
            px_per_click = sorted[sorted.size() / 2];
            expected = double(last_clicks) * px_per_click;
            owed = std::max(0.0, expected - double(glide));
            return true;
        }
        return false;
    }
};

} // namespace

OrderedJson LongUpdate::to_json() const {
    OrderedJson j;
    j["seq"] = seq;
    j["phase"] = phase;
    j["width"] = width;
    j["height"] = height;
    j["scale"] = scale;
    j["reason"] = reason ? OrderedJson(*reason) : OrderedJson(nullptr);
    j["version"] = version;
    return j;
}

LongState::LongState() = default;
LongState::~LongState() = default;

Rect side_window_frame(Rect region, const std::optional<MonitorInfo>& monitor) {
    double left = 0, top = 0, width = 1440, height = 900;
    if (monitor && monitor->scale > 0) {
        left = monitor->x / monitor->scale;
        top = monitor->y / monitor->scale;
        width = monitor->width / monitor->scale;
        height = monitor->height / monitor->scale;
    }
    const double h = std::min(height - 60, kLongWindowHeight);
    const double w = kLongWindowWidth;
    double x;
    if (region.x + region.w + 12 + w <= left + width)
        x = region.x + region.w + 12;
    else if (region.x - 12 - w >= left)
        x = region.x - 12 - w;
    else
        x = region.x + region.w - w - 12;
    double y = std::max(region.y, top + 30);
    y = std::min(y, std::max(top + height - h - 8, top + 30));
    return {x, y, w, h};
}

LongParams long_params(Rect region, std::uint32_t frame_width, std::uint32_t frame_height) {
    LongParams p;
    p.region = region;
    p.frame_width = frame_width;
    p.frame_height = frame_height;
    p.scale = region.w > 0 ? double(frame_width) / region.w : 1;
    p.edge = saturate_u32(16 * p.scale);
    p.rows_cap = std::min<std::uint32_t>(120'000'000u / std::max(frame_width, 1u), 30'000u);
    p.preview_width = std::min(frame_width, kMaxPreviewWidth);
    return p;
}

double long_step_points(const LongParams& p, std::uint32_t body_rows, std::optional<double> limit_px, bool caught_up) {
    double step = body_rows > 0 ? body_rows / p.scale * 0.45 : p.region.h * 0.3;
    step = std::max(step, 30.0);
    if (limit_px && caught_up && !std::isnan(*limit_px)) {
        step = std::min(step, *limit_px * 0.85 / p.scale);
        step = std::max(step, 10.0);
    }
    return step;
}

std::uint32_t clicks_for_step(double step_px, double px_per_click) {
    if (!(px_per_click > 0) || !(step_px > 0))
        return 1;
    return std::max<std::uint32_t>(1, saturate_u32(std::floor(step_px / px_per_click)));
}

stitch::PreviewImage make_preview(ImageView source, std::uint32_t width) {
    stitch::PreviewImage out;
    if (source.empty() || width == 0)
        return out;
    const double h = std::round(double(source.height) * width / source.width);
    out.width = width;
    out.height = std::max<std::uint32_t>(1, saturate_u32(h));
    out.rgba.assign(std::size_t{out.width} * out.height * 4, 0);
    // Captured pixels are premultiplied BGRA, which is cairo's ARGB32 on this byte order.
    cairo_surface_t* src = cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(source.data),
                                                               CAIRO_FORMAT_ARGB32, int(source.width),
                                                               int(source.height), int(source.stride));
    cairo_surface_t* dst = cairo_image_surface_create_for_data(out.rgba.data(), CAIRO_FORMAT_ARGB32, int(out.width),
                                                               int(out.height), int(out.width * 4));
    cairo_t* cr = cairo_create(dst);
    cairo_scale(cr, double(out.width) / source.width, double(out.height) / source.height);
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD); // edges would fade into transparency
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(dst);
    cairo_surface_destroy(dst);
    cairo_surface_destroy(src);
    return out;
}

Result<void> start_long_session(Application& app, const BoxAt& box) {
    LongState& st = app.states().long_shot;
    LongShell& s = shell(app);
    const std::optional<Rect> region = box_to_screen(app, box);
    if (!region)
        return fail(std::string("gone"));
    if (st.active.load())
        return fail(std::string("busy"));
    const auto permissions = s.permission_status();
    if (std::none_of(permissions.begin(), permissions.end(),
                     [](const PermissionState& p) { return p.id == "accessibility" && p.granted; }))
        return fail(std::string("noPermission"));
    if (region->w < 40 || region->h < 40)
        return fail(std::string("small"));

    const std::uint64_t seq = st.seq_counter.fetch_add(1) + 1;
    st.stop_requested.store(false);
    st.active.store(true);
    st.preview.with([](SharedBytes& b) { b.reset(); });
    st.full.with([](SharedBytes& b) { b.reset(); });
    st.update.with([&](LongUpdate& u) { u = LongUpdate{seq, "running", 0, 0, 0, std::nullopt, 0}; });

    app.action_targets().end_snip_session(app);
    sync_escape_hotkey(app);

    const Point centre{region->x + region->w / 2, region->y + region->h / 2};
    s.show_window(side_window_frame(*region, s.monitor_at(centre)));

    st.threads.fetch_add(1);
    if (!kr::tasks::detach_thread([&app, seq, r = *region] {
            run_long_session(app, seq, r);
            app.states().long_shot.threads.fetch_sub(1); // the last touch of the application
        })) {
        st.threads.fetch_sub(1);
        st.active.store(false);
        return fail(std::string("no thread for the capture"));
    }
    return {};
}

void run_long_session(Application& app, std::uint64_t seq, Rect region) {
    LongState& st = app.states().long_shot;
    LongShell& s = shell(app);
    const Point cursor = s.cursor();

    auto first = capture_first(s, region);
    if (!first || first->width == 0 || first->height == 0 ||
        first->bytes.size() < std::size_t{first->width} * first->height * 4)
        return finish_long_session(app, cursor, "failed", "failed");
    const LongParams p = long_params(region, first->width, first->height);

    std::optional<stitch::PreviewImage> preview = make_preview(view_of(*first), p.preview_width);
    publish_preview(app, p.scale, &*preview, p.frame_width, p.frame_height);

    auto state = stitch::make_stitch_state(first->bytes, p.frame_width, p.frame_height, p.edge, p.rows_cap);
    if (!state)
        return finish_long_session(app, cursor, "failed", "failed");

    stitch::FrameChannel channel;
    stitch::StitchCells cells;
    const stitch::PreviewHooks hooks{
        [](ImageView source, std::uint32_t width) { return make_preview(source, width); },
        [&app, scale = p.scale](const stitch::PreviewImage* img, std::uint32_t w, std::uint32_t h) {
            publish_preview(app, scale, img, w, h);
        }};
    std::optional<stitch::WorkerResult> result;
    bool worker_failed = false;
    std::thread worker;
    try {
        worker = std::thread([&] {
            // A failing stitcher must still let the session finish: nothing may leave this thread.
            try {
                result = s.worker(std::move(*state), channel, cells, std::move(preview), p.preview_width, hooks);
            } catch (...) {
                worker_failed = true;
                channel.drop_receiver();
            }
        });
    } catch (const std::exception&) {
        return finish_long_session(app, cursor, "failed", "failed");
    }

    std::string reason = "bottom";
    BgraImage prev = std::move(*first);
    ClickLearner learner;
    double scrolled = 0;
    double blank_run = 0;             // pixels scrolled through blank views in a row
    std::uint64_t unknown_clicks = 0; // clicks made before their size was known
    std::uint32_t following = 0;      // frames in a row taken to follow a held-back glide
    for (std::uint32_t k = 0; k < kMaxSteps; ++k) {
        if (st.stop_requested.load() || st.seq_counter.load() != seq) {
            reason = "user";
            break;
        }
        if (cells.lost.load()) {
            reason = "lost";
            break;
        }
        if (cells.max.load()) {
            reason = "max";
            break;
        }
        if (cells.bottom.load()) {
            reason = "bottom";
            break;
        }
        // The worker places a frame in far less time than a capture takes; what it makes of the last one
        // decides whether the page is still gliding.
        for (const auto until = std::chrono::steady_clock::now() + 1s;
             cells.processed.load() < k && !cells.lost.load() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(2ms);
        learner.update(cells);
        if (following < kMaxFollows && learner.behind()) {
            // A busy machine holds a smooth scroll's glide back. More clicks now would pile onto it, and once
            // it caught up the next frame could land past the view's overlap with this one: the glide is
            // followed first, frames taken without clicks.
            auto frame = capture_settled(app, p);
            if (!frame) {
                reason = "failed";
                break;
            }
            if (!still(stitch::count_changed_rows(view_of(prev), view_of(*frame), p.edge), p.frame_height)) {
                ++following;
                prev = *frame;
                stitch::FrameMessage message{std::move(frame->bytes), frame->width, frame->height,
                                             saturate_u32(std::round(learner.owed))};
                learner.clicks_of.push_back(0);
                if (!channel.send(std::move(message)))
                    break;
                continue;
            }
            // It stopped short (the page's end, or a click smaller than learned): clicks go on as before.
        }
        following = 0;
        if (learner.px_per_click > 0 && unknown_clicks) {
            scrolled += double(unknown_clicks) * learner.px_per_click;
            unknown_clicks = 0;
        }
        const std::int64_t limit = cells.scroll_limit.load();
        const bool caught_up = cells.processed.load() == k;
        const double step = long_step_points(p, cells.body_rows.load(),
                                             limit >= 0 ? std::optional<double>(double(limit)) : std::nullopt, caught_up);
        const std::uint32_t clicks = clicks_for_step(step * p.scale, learner.px_per_click);
        if (auto posted = s.post_scroll(Point{region.x + region.w / 2, region.y + region.h / 2}, double(clicks));
            !posted) {
            reason = posted.error().kind == PlatformError::Kind::NoPermission ? "noPermission" : "failed";
            break;
        }
        auto frame = capture_settled(app, p);
        if (frame && (stitch::body_is_blank(cells, view_of(prev)) || stitch::body_is_blank(cells, view_of(*frame))))
            frame = capture_still(app, p, std::move(*frame));
        if (!frame) {
            reason = "failed";
            break;
        }
        bool moved = !still(stitch::count_changed_rows(view_of(prev), view_of(*frame), p.edge), p.frame_height);
        if (!moved) {
            s.sleep(300ms);
            frame = capture_settled(app, p);
            if (!frame) {
                reason = "failed";
                break;
            }
            moved = !still(stitch::count_changed_rows(view_of(prev), view_of(*frame), p.edge), p.frame_height);
        }
        const double step_px = clicks * learner.px_per_click; // 0 while a click's size is unknown
        bool blank = false;
        if (!moved) {
            // A view of background only looks the same wherever it stands in a blank stretch: that is not yet
            // the end while the wheel still has a known distance to go, and content coming into such a view
            // is movement however few rows it takes.
            const bool blank_now = stitch::body_is_blank(cells, view_of(*frame));
            if (!blank_now && stitch::body_is_blank(cells, view_of(prev)))
                moved = true;
            else if (blank_now && step_px > 0 && blank_run + step_px <= kBlankScreens * p.frame_height)
                blank = true;
            else {
                reason = "bottom";
                break;
            }
        }
        blank_run = blank ? blank_run + step_px : 0;
        prev = *frame;
        // The last match's shortfall is still to come when this frame follows it directly (the worker has
        // had the captures' time to match the last frame).
        learner.update(cells);
        const double owed = learner.learned_from == learner.clicks_of.size() ? learner.owed : 0;
        stitch::FrameMessage message{std::move(frame->bytes), frame->width, frame->height,
                                     saturate_u32(std::round(step_px > 0 ? step_px + owed : 0))};
        message.blank = blank;
        learner.clicks_of.push_back(clicks);
        if (!channel.send(std::move(message)))
            break;
        if (step_px > 0)
            scrolled += step_px;
        else
            unknown_clicks += clicks;
        if (scrolled >= 10.0 * p.frame_height) {
            reason = "max";
            break;
        }
    }
    channel.close();
    worker.join();

    if (worker_failed || !result)
        return finish_long_session(app, cursor, "failed", "failed");
    if (reason != "user") {
        if (cells.lost.load() || result->unmatched != 0)
            reason = "lost";
        else if (cells.max.load())
            reason = "max";
    }
    if (st.stop_requested.load() && reason == "bottom")
        reason = "user";

    stitch::FinalImage image = stitch::assemble_final(std::move(result->state));
    auto png = encode_png_rgba(std::span<const std::uint8_t>(image.pixels), image.width, image.height);
    if (st.seq_counter.load() != seq) {
        // A newer session owns the state now; only the pointer and the flag are this one's to settle.
        s.warp_cursor(cursor);
        st.active.store(false);
        return;
    }
    if (!png)
        return finish_long_session(app, cursor, "failed", "failed");
    st.full.with([&](SharedBytes& b) { b = std::make_shared<const std::vector<std::uint8_t>>(std::move(*png)); });
    st.update.with([&](LongUpdate& u) {
        u.width = image.width;
        u.height = image.height;
        ++u.version;
    });
    emit_update(app);
    finish_long_session(app, cursor, reason, "done");
}

void close_long_window(Application& app) {
    LongState& st = app.states().long_shot;
    st.stop_requested.store(true);
    shell(app).hide_window();
    if (!st.active.load()) {
        st.full.with([](SharedBytes& b) { b.reset(); });
        st.preview.with([](SharedBytes& b) { b.reset(); });
    }
    sync_escape_hotkey(app);
}

bool long_session_active(Application& app) {
    if (app.states().long_shot.active.load())
        return true;
    return shell(app).window_visible();
}

void cancel_long_shot(Application& app) {
    LongState& st = app.states().long_shot;
    if (st.active.load())
        st.stop_requested.store(true);
    else
        close_long_window(app);
}

} // namespace kr
