/*
 * Turns picked windows into one transparent PNG that becomes the session's subject, and recaptures
 * a single display on request. snip_windows copies what it needs from the session, shoots the
 * windows in parallel, arranges them with layout_shots, draws them with compose_shots and answers
 * where the page should place the result. Layout works in points; pixels appear only when
 * composing. Captures and encoding run without the session lock, so both commands compare seq
 * again before storing and drop their result if the session has ended or been replaced.
 */
#include "snip/window_shots.h"

#include "base/release_pages.h"
#include "lib/application.h"
#include "lib/args.h"
#include "snip/commands.h"
#include "snip/snip_shell.h"
#include "snip/snip_state.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace kr {
namespace {

// In points, both between neighbours in a row and between rows.
constexpr double kGap = 20;

// Half away from zero, as the layout promises.
double round_half_away(double v) { return std::round(v); }

// Fills rows from left to right in the given order and breaks before a shot that would pass the
// limit. With sizes 300x200 and 200x100 and limit 300.5, the second would end at 520, so it goes
// to (0, 220) and the layout is 300x320.
ShotLayout layout_for_limit(const std::vector<std::pair<double, double>>& sizes, double limit) {
    ShotLayout l;
    double cx = 0, cy = 0, rh = 0;
    for (auto [w, h] : sizes) {
        // The test on cx keeps a shot wider than the limit in the row it opens; without it an
        // empty row would be added above.
        if (cx > 0 && cx + w > limit) {
            cy += rh + kGap;
            cx = 0;
            rh = 0;
        }
        l.places.push_back(Point{cx, cy});
        rh = std::max(rh, h);
        l.w = std::max(l.w, cx + w);
        cx += w + kGap;
    }
    l.h = cy + rh;
    return l;
}

} // namespace

// Tries a width limit for each row count from one to the number of shots and keeps the best
// layout. For 300x200 and 200x100, one row gives 520x200, area 104000, and two rows give 300x320,
// area 96000; neither is elongated, so the smaller area wins.
ShotLayout layout_shots(const std::vector<std::pair<double, double>>& sizes) {
    if (sizes.empty())
        return {};
    double total = 0, max_w = 0;
    for (auto [w, h] : sizes) {
        total += w;
        max_w = std::max(max_w, w);
    }
    total += kGap * double(sizes.size() - 1);
    std::optional<std::pair<bool, double>> best_key;
    ShotLayout best;
    for (std::size_t k = 1; k <= sizes.size(); ++k) {
        // No limit goes below the widest shot. The extra half point absorbs rounding in the sums,
        // so that k = 1 really yields a single row.
        ShotLayout l = layout_for_limit(sizes, std::max(max_w, total / double(k)) + 0.5);
        double ratio = std::max(l.w, l.h) / std::max(std::min(l.w, l.h), 1.0);
        bool elongated = ratio > 3;
        // Pairs compare their first member first, and false sorts before true: a layout with sides
        // within 3 to 1 beats an elongated one whatever its area. Elongated layouts compete by
        // ratio instead. The strict comparison below keeps the earlier k on a tie.
        std::pair<bool, double> key{elongated, elongated ? ratio : l.w * l.h};
        if (!best_key || key < *best_key) {
            best_key = key;
            best = std::move(l);
        }
    }
    return best;
}

// The result is relative to the display's corner. A lone window wholly inside the display keeps
// its real place: at x 2000 on a display starting at 1920 it gets x 80. Anything else is centred
// with at least 40 points kept free at each side and is shrunk if needed, never enlarged. A
// 1840x400 layout on a 1000x800 display has factor min(0.5, 1.8) = 0.5 and lands at (40, 300) with
// size 920x200.
Rect window_shot_placement(Rect d, double cw, double ch, std::optional<Rect> single) {
    if (single && single->x >= d.x && single->y >= d.y && single->x + single->w <= d.x + d.w &&
        single->y + single->h <= d.y + d.h)
        return Rect{single->x - d.x, single->y - d.y, single->w, single->h};
    double fw = (d.w - 80) / cw;
    double fh = (d.h - 80) / ch;
    // A zero height on a display exactly 80 high gives 0 / 0; the width alone then decides.
    double f = std::isnan(fh) ? fw : std::min(fw, fh);
    f = std::min(f, 1.0);
    return Rect{round_half_away((d.w - cw * f) / 2), round_half_away((d.h - ch * f) / 2), round_half_away(cw * f),
                round_half_away(ch * f)};
}

// s is canvas pixels per point. The canvas starts fully transparent, so the gaps and unfilled row
// ends stay clear, and it is at least one pixel each way so that cairo gets a valid surface.
BgraImage compose_shots(const std::vector<WindowShot>& shots, const ShotLayout& layout, double s) {
    BgraImage canvas;
    canvas.width = std::uint32_t(std::max(round_half_away(layout.w * s), 1.0));
    canvas.height = std::uint32_t(std::max(round_half_away(layout.h * s), 1.0));
    canvas.bytes.assign(std::size_t(canvas.width) * canvas.height * 4, 0);
    // Cairo's ARGB32 is premultiplied BGRA in memory on little-endian machines: the captured layout as it is.
    cairo_surface_t* target = cairo_image_surface_create_for_data(canvas.bytes.data(), CAIRO_FORMAT_ARGB32,
                                                                  int(canvas.width), int(canvas.height),
                                                                  int(canvas.width) * 4);
    cairo_t* cr = cairo_create(target);
    for (std::size_t k = 0; k < shots.size() && k < layout.places.size(); ++k) {
        const BgraImage& img = shots[k].image;
        // cairo trusts the size it is given, so a buffer shorter than width * height * 4 would be
        // read past its end.
        if (img.width == 0 || img.height == 0 || img.bytes.size() < std::size_t(img.width) * img.height * 4)
            continue;
        double tw = std::max(round_half_away(shots[k].w * s), 1.0);
        double th = std::max(round_half_away(shots[k].h * s), 1.0);
        // cairo asks for a writable pointer even for a source; this surface is only read from, so
        // the const image stays unchanged.
        cairo_surface_t* src = cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(img.bytes.data()),
                                                                   CAIRO_FORMAT_ARGB32, int(img.width),
                                                                   int(img.height), int(img.width) * 4);
        cairo_save(cr);
        cairo_translate(cr, round_half_away(layout.places[k].x * s), round_half_away(layout.places[k].y * s));
        // The clip is set after the move and before the scaling, so it is measured in canvas
        // pixels. It is needed because the padded source below has no outer edge, and the paint
        // would otherwise cover the whole canvas.
        cairo_rectangle(cr, 0, 0, tw, th);
        cairo_clip(cr);
        cairo_scale(cr, tw / img.width, th / img.height);
        cairo_set_source_surface(cr, src, 0, 0);
        // A shot already at its target size is copied pixel for pixel. At s = 2 a window 300
        // points wide with a 600 pixel image stays sharp, while one with a 300 pixel image is
        // doubled and smoothed.
        cairo_pattern_set_filter(cairo_get_source(cr),
                                 (tw == img.width && th == img.height) ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
        // Edge pixels are not blended with transparency outside the shot.
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_paint(cr);
        cairo_restore(cr);
        cairo_surface_destroy(src);
    }
    cairo_destroy(cr);
    // Pending drawing must reach canvas.bytes before the pixels are returned, and the surface must
    // be gone before its buffer can be moved or freed.
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    return canvas;
}

namespace {

CommandSpec capture_async(std::string_view name) { return {name, CommandKind::Async, Owner::Capture}; }

void snip_windows(Application& app, Invoke&& inv) {
    Args args(inv);
    auto ref = read_overlay_ref(args);
    if (!ref)
        return inv.responder.reject_message(ref.error());
    const std::uint64_t i = ref->i, seq = ref->seq;
    auto ids = args.required<Json>("ids");
    if (!ids)
        return inv.responder.reject_message(ids.error());
    std::vector<std::uint32_t> id_list;
    if (!ids->is_array())
        return inv.responder.reject_message(invalid_args("ids", inv.command, "invalid type: expected a sequence"));
    for (const auto& v : *ids) {
        auto n = read_json_value<std::uint32_t>(v);
        if (!n)
            return inv.responder.reject_message(invalid_args("ids", inv.command, n.error()));
        id_list.push_back(*n);
    }

    SnipState& st = app.states().snip;
    struct Start {
        Rect display;
        std::vector<OnScreenWindow> windows;
        double scale = 1;
    };
    // Everything needed later is copied out here, so no reference into the session is kept while
    // the slow captures run without the lock.
    auto start = st.session.with([&](SessionSlot& slot) -> Result<Start> {
        if (!slot.current || slot.current->seq != seq)
            return fail(std::string("gone"));
        SnipSession& s = *slot.current;
        if (i >= s.displays.size())
            return fail(std::string("no screen"));
        Start out;
        out.display = s.displays[i].rect;
        // Picks stored in the session take precedence over the ids sent by the page. Their order
        // decides the order in the layout, and ids absent from the session's window list are
        // skipped.
        for (std::uint32_t id : s.picks.empty() ? id_list : s.picks) {
            auto it = std::find_if(s.windows.begin(), s.windows.end(), [&](const auto& w) { return w.id == id; });
            if (it != s.windows.end())
                out.windows.push_back(*it);
        }
        // The densest display sets the scale: 1920 / 1920 = 1 beside 2880 / 1440 = 2 gives 2, so
        // windows from the sharper display keep their detail. A display without width or pixels
        // gives NaN and is passed over.
        for (const auto& d : s.displays) {
            double q = double(d.image.width) / d.rect.w;
            if (!std::isnan(q))
                out.scale = std::max(out.scale, q);
        }
        return out;
    });
    if (!start)
        return inv.responder.reject_message(start.error());
    if (start->windows.empty())
        return inv.responder.reject_message("no windows");

    // One thread per window, all at once; a window that cannot be shot is left out.
    std::vector<std::optional<WindowShot>> results(start->windows.size());
    {
        std::vector<std::thread> threads;
        SnipShell& shell = *st.shell;
        // Each thread writes only its own slot of results, which was sized beforehand, so no lock
        // is needed. k is captured by value because the loop goes on changing it, and the joins
        // below must finish before results is read.
        for (std::size_t k = 0; k < start->windows.size(); ++k)
            threads.emplace_back([&, k] {
                if (auto shot = shell.capture_window(start->windows[k].id, false))
                    results[k] = std::move(*shot);
            });
        for (auto& t : threads)
            t.join();
    }
    // Closes the holes left by failed shots but keeps the order; from here an index into shots no
    // longer matches start->windows.
    std::vector<WindowShot> shots;
    for (auto& r : results)
        if (r)
            shots.push_back(std::move(*r));
    if (shots.empty())
        return inv.responder.reject_message("capture failed");
    std::vector<std::pair<double, double>> sizes;
    for (const auto& s : shots)
        sizes.emplace_back(s.w, s.h);
    ShotLayout layout = layout_shots(sizes);
    BgraImage canvas = compose_shots(shots, layout, start->scale);
    // The encoder divides the colours by alpha: PNG keeps straight alpha, so translucent edges stay light.
    auto png = st.shell->encode_png(canvas);
    if (!png)
        return inv.responder.reject_message("the image could not be encoded");
    std::optional<Rect> single;
    // Decided by the shots that succeeded: if two windows were picked and one failed, the other
    // still appears at its real place.
    if (shots.size() == 1)
        single = Rect{shots[0].x, shots[0].y, shots[0].w, shots[0].h};
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*png));
    // The subject is stored before the reply is sent, so the page can load it as soon as the
    // command resolves. Clearing the picks lets the next call use the ids it is given.
    auto placed = st.session.with([&](SessionSlot& slot) -> std::optional<Rect> {
        if (!slot.current || slot.current->seq != seq)
            return std::nullopt;
        slot.current->subject = bytes;
        slot.current->picks.clear();
        return window_shot_placement(start->display, layout.w, layout.h, single);
    });
    if (!placed)
        return inv.responder.reject_message("gone");
    OrderedJson reply{{"x", placed->x}, {"y", placed->y}, {"w", placed->w}, {"h", placed->h}};
    // Picked windows that closed meanwhile: the page says so rather than dropping them without a word.
    if (const std::size_t left = start->windows.size() - shots.size(); left > 0)
        reply["left"] = left;
    inv.responder.resolve(reply);
}

// Shoots display i again and swaps in the new image for the same session. The reply carries no
// data: afterwards the page finds the new picture under the display's usual address.
void snip_grab(Application& app, Invoke&& inv) {
    Args args(inv);
    auto ref = read_overlay_ref(args);
    if (!ref)
        return inv.responder.reject_message(ref.error());
    const std::uint64_t i = ref->i, seq = ref->seq;
    SnipState& st = app.states().snip;
    auto rect = st.session.with([&](SessionSlot& slot) -> Result<Rect> {
        if (!slot.current || slot.current->seq != seq)
            return fail(std::string("gone"));
        if (i >= slot.current->displays.size())
            return fail(std::string("no screen"));
        return slot.current->displays[i].rect;
    });
    if (!rect)
        return inv.responder.reject_message(rect.error());
    auto image = st.shell->capture_rect(*rect);
    if (!image)
        return inv.responder.reject_message(image.error().debug_text());
    auto encoded = share_releasing(st.shell->encode_frozen(*image));
    bool stored = st.session.with([&](SessionSlot& slot) {
        if (!slot.current || slot.current->seq != seq)
            return false;
        SnipSession& s = *slot.current;
        // The payload's size must follow the pixels now stored, and it is read from image before
        // the move below. The two vectors are tested separately because the session does not tie
        // their lengths together.
        if (i < s.payloads.size()) {
            s.payloads[i].width = image->width;
            s.payloads[i].height = image->height;
        }
        if (i < s.displays.size()) {
            // The old pixels are released while the display still owns them; the next assignment
            // replaces the vector.
            release_pages(s.displays[i].image.bytes);
            s.displays[i].image = std::move(*image);
            s.displays[i].encoded = std::move(encoded);
        }
        return true;
    });
    if (!stored)
        return inv.responder.reject_message("gone");
    inv.responder.resolve_null();
}

} // namespace

// Stops at the first refusal, so if snip_windows cannot be added, snip_grab is not registered
// either. Both handlers keep a reference to app, which must outlive them.
Result<void> register_window_shot_commands(Application& app) {
    if (auto r = app.commands().add(capture_async("snip_windows"),
                                    [&app](Invoke&& inv) { snip_windows(app, std::move(inv)); });
        !r)
        return r;
    return app.commands().add(capture_async("snip_grab"), [&app](Invoke&& inv) { snip_grab(app, std::move(inv)); });
}

} // namespace kr
