/*
 * Turns a window picked in the capture overlay into the picture the frame window shows, and passes
 * the finished picture on for output. snip_frame checks the pick against the open session,
 * captures and encodes the window, and hands the PNG to open_frame_window, which numbers it,
 * stores it as the current entry and then announces it. The page gets the same payload from the
 * "frame:show" event and from frame_current, since both use write_frame_payload. The entry, the
 * counter and the services live in app.states().frame. Handlers and real services hold the
 * Application by reference, so it must outlive them.
 */
#include "frame/commands.h"

#include "actions/action_targets.h"
#include "base/main_thread.h"
#include "image/encode.h"
#include "lib/application.h"
#include "lib/args.h"
#include "shot/naming.h"
#include "shot/output.h"
#include "shot/shot_request.h"
#include "snip/snip_shell.h"
#include "windows/window_opener.h"

#include <algorithm>
#include <memory>

namespace kr {
namespace {

// None of these switches to the main thread for its caller except raise_window; open_frame_window
// posts the desktop-picture lookup there itself.
FrameServices real_services(Application& app) {
    FrameServices s;
    s.wallpaper_for_point = [&app](Point p) { return app.platform().wallpaper_for_point(p); };
    s.emit_show = [&app](std::string payload) {
        app.events().emit_to("frame", "frame:show", std::move(payload));
    };
    s.raise_window = [&app] {
        post_to_main([&app] {
            app.platform().activate_app();
            open_window(app, WindowKind::Frame, std::nullopt);
        });
    };
    return s;
}

// The window captured by itself, without its shadow: through the capture session's services when the
// capture feature is wired (tests stand in there), else the platform's.
PResult<WindowShot> capture_window_alone(Application& app, std::uint32_t id) {
    if (auto shell = app.states().snip.shell; shell && shell->capture_window)
        return shell->capture_window(id, false);
    return app.platform().capture_window(id, false);
}

// Chooses between session and built-in encoder separately from the capture, so either step can be
// replaced alone. An empty result becomes the "encode" rejection in snip_frame.
std::optional<std::vector<std::uint8_t>> encode_shot(Application& app, const BgraImage& image) {
    if (auto shell = app.states().snip.shell; shell && shell->encode_png)
        return shell->encode_png(image);
    return encode_png_rgba(image.bytes, image.width, image.height);
}

// The order decides what a failure leaves behind: up to and including the capture, a rejection
// keeps the overlay open for another pick; after it the session is already over.
void snip_frame(Application& app, Invoke&& inv) {
    Args args(inv);
    // "i" is checked for its type only: the window list is the session's, not one display's.
    if (auto i = args.required<std::uint64_t>("i"); !i)
        return inv.responder.reject_message(i.error());
    auto seq = args.required<std::uint64_t>("seq");
    if (!seq)
        return inv.responder.reject_message(seq.error());
    auto id = args.required<std::uint32_t>("id");
    if (!id)
        return inv.responder.reject_message(id.error());

    // Copies the window out, so nothing below refers to the session's list after the session has
    // ended.
    auto window = app.states().snip.session.with([&](const SessionSlot& s) -> Result<OnScreenWindow> {
        if (!s.current || s.current->seq != *seq)
            return fail(std::string("gone"));
        const auto& list = s.current->windows;
        auto it =
            std::find_if(list.begin(), list.end(), [&](const OnScreenWindow& w) { return w.id == *id; });
        if (it == list.end())
            return fail(std::string("no window"));
        return *it;
    });
    if (!window)
        return inv.responder.reject_message(window.error());

    // Async commands already run on the blocking pool; the session stays open while the capture fails.
    auto shot = capture_window_alone(app, *id);
    if (!shot)
        return inv.responder.reject_message(shot.error().debug_text());

    // Ended before encoding, so the overlay does not stay up while the PNG is made.
    app.action_targets().end_snip_session(app);

    const BgraImage& img = shot->image;
    // Four bytes per pixel: 1600 x 1200 needs 7,680,000. The cast comes first so that the product
    // is not computed in 32 bits.
    if (img.width == 0 || img.height == 0 || img.bytes.size() < std::size_t(img.width) * img.height * 4)
        return inv.responder.reject_message("encode");
    auto png = encode_shot(app, img);
    if (!png)
        return inv.responder.reject_message("encode");
    const double scale = frame_scale(img.width, shot->w);
    // The place comes from the session's list, the scale above from the shot's own width.
    const Rect rect{window->x, window->y, window->w, window->h};
    open_frame_window(app, std::move(*png), img.width, img.height, rect, scale);
    inv.responder.resolve_null();
}

// Copies the payload alone, not the image or path; null means that no picture has been stored yet.
void frame_current(Application& app, Invoke&& inv) {
    auto payload = app.states().frame.current.with(
        [](const std::optional<FrameEntry>& e) -> std::optional<FramePayload> {
            if (!e)
                return std::nullopt;
            return e->payload;
        });
    if (!payload)
        return inv.responder.resolve_null();
    inv.responder.resolve_text(write_frame_payload(*payload));
}

void frame_output(Application& app, Invoke&& inv) {
    const RawBody* body = inv.body();
    if (!body)
        return inv.responder.reject_message("no image");
    std::string action = header_text(*body, "x-action");
    std::string stamp = sanitize_stamp(header_text(*body, "x-stamp"));
    // The shared pointer keeps the callback copyable while it owns the responder, which answers
    // when output_image reports its result.
    output_image(app, body->bytes, std::move(stamp), std::move(action),
                 [responder = std::make_shared<Responder>(std::move(inv.responder))](Result<void> r) {
                     if (r)
                         responder->resolve_null();
                     else
                         responder->reject_message(r.error());
                 });
}

} // namespace

std::string write_frame_payload(const FramePayload& p) {
    OrderedJson j;
    j["seq"] = p.seq;
    j["width"] = p.width;
    j["height"] = p.height;
    j["scale"] = p.scale;
    j["wallpaper"] = p.wallpaper;
    return j.dump();
}

// 1600 pixels over 800 points give 2; 100 pixels over 0.5 points give 100, not 200.
double frame_scale(std::uint32_t pixel_width, double points_wide) {
    // NaN and anything under one point count as one point.
    return double(pixel_width) / (points_wide >= 1.0 ? points_wide : 1.0);
}

FramePayload open_frame_window(Application& app, std::vector<std::uint8_t> png, std::uint32_t width,
                               std::uint32_t height, Rect rect, double scale,
                               std::chrono::milliseconds wait) {
    FrameState& st = app.states().frame;
    // When none are installed, the real services are made for this call and not stored.
    std::shared_ptr<FrameServices> services = st.services;
    if (!services)
        services = std::make_shared<FrameServices>(real_services(app));
    // fetch_add returns the old value, so the first picture gets 1.
    const std::uint64_t seq = st.seq_counter.fetch_add(1) + 1;

    const Point centre{rect.x + rect.w * 0.5, rect.y + rect.h * 0.5};
    std::optional<std::string> wallpaper;
    // The lookup owns what it touches: a late answer after the deadline lands nowhere.
    auto found =
        post_to_main_and_wait([services, centre] { return services->wallpaper_for_point(centre); }, wait);
    // Two layers: no answer in time, or an answer without a picture. Both leave the path empty.
    if (found)
        wallpaper = std::move(*found);

    FramePayload payload{seq, width, height, scale, wallpaper.has_value()};
    auto image = std::make_shared<const std::vector<std::uint8_t>>(std::move(png));
    // Stored before the event goes out, so a page that reacts by calling frame_current does not
    // find the previous picture. A window that does not exist yet misses the event and has to ask.
    st.current.with([&](std::optional<FrameEntry>& e) {
        e = FrameEntry{payload, std::move(image), wallpaper};
    });
    services->emit_show(write_frame_payload(payload));
    services->raise_window();
    return payload;
}

Result<void> register_frame_commands(Application& app) {
    if (!app.states().frame.services)
        app.states().frame.services = std::make_shared<FrameServices>(real_services(app));
    auto& reg = app.commands();
    // Async because it captures and may then wait for the main thread; frame_current just reads
    // the stored entry and is Sync.
    if (auto r = reg.add({"snip_frame", CommandKind::Async, Owner::Capture},
                         [&app](Invoke&& inv) { snip_frame(app, std::move(inv)); });
        !r)
        return r;
    if (auto r = reg.add({"frame_current", CommandKind::Sync, Owner::Capture},
                         [&app](Invoke&& inv) { frame_current(app, std::move(inv)); });
        !r)
        return r;
    return reg.add({"frame_output", CommandKind::Async, Owner::Capture, BodyKind::Raw},
                   [&app](Invoke&& inv) { frame_output(app, std::move(inv)); });
}

} // namespace kr
