/*
 * Builds one payload per display for a capture session and writes it as JSON text for the overlay
 * pages. The builder first picks a selection in global coordinates from the start mode, then finds
 * the display holding its centre, and finally fills each payload with rectangles cut to that
 * display and shifted to its origin. The JSON functions only translate a finished payload, so the
 * rules about positions all sit in the builder and the clipping helpers. Nothing is kept between
 * calls; window capture and PNG encoding come in as callbacks.
 */
#include "snip/payload.h"

#include "actions/action_targets.h"
#include "settings/settings_json.h"

#include <algorithm>
#include <array>

namespace kr {

// The value is the index into the table, so the texts must stay in the enum's numeric order. A
// value past the end reads as "shot".
std::string_view purpose_text(SnipPurpose purpose) {
    static constexpr std::array<std::string_view, 6> kTexts{"translate", "shot", "color", "ocr", "frame", "record"};
    auto n = static_cast<std::size_t>(purpose);
    return n < kTexts.size() ? kTexts[n] : "shot";
}

std::string_view start_text(SnipStart start) {
    static constexpr std::array<std::string_view, 8> kTexts{"select", "preset", "last",  "window",
                                                            "full",   "live",   "multi", "image"};
    auto n = static_cast<std::size_t>(start);
    return n < kTexts.size() ? kTexts[n] : "select";
}

// A NaN coordinate fails the comparisons, so it lies in no rectangle.
bool rect_contains(Rect r, double x, double y) { return r.x <= x && x < r.x + r.w && r.y <= y && y < r.y + r.h; }

// For a display spanning x 1000 to 1800 and a rectangle from 900 to 1200, left is 1000, width is
// 200 and the returned x is 0. Rectangles that don't meet give a negative width or height, which
// the minimum of 4 rejects as well.
std::optional<Rect> clip_to_display(Rect d, Rect r) {
    double left = std::max(d.x, r.x);
    double width = std::min(d.x + d.w, r.x + r.w) - left;
    if (!(width >= 4))
        return std::nullopt;
    double top = std::max(d.y, r.y);
    double height = std::min(d.y + d.h, r.y + r.h) - top;
    if (!(height >= 4))
        return std::nullopt;
    return Rect{left - d.x, top - d.y, width, height};
}

std::optional<WindowRect> clip_window_to_display(Rect display, const OnScreenWindow& w) {
    auto r = clip_to_display(display, Rect{w.x, w.y, w.w, w.h});
    if (!r)
        return std::nullopt;
    return WindowRect{w.id, r->x, r->y, r->w, r->h};
}

Json snip_opts(const Shot& shot, const RecordCfg& record, const Capabilities& caps) {
    // Json keeps its members in byte order, which is the order the pages are promised.
    Json rec = Json::object();
    rec["sys"] = record.sys;
    rec["mic"] = record.mic;
    rec["clicks"] = record.clicks;
    rec["camera"] = record.camera;
    // The two Ok members report what the platform can do; the user's switches above are passed on
    // unchanged even where the capability is absent.
    rec["clicksOk"] = caps.record_clicks;
    rec["cameraOk"] = caps.record_camera;
    Json o = Json::object();
    o["crosshair"] = shot.crosshair;
    o["tip"] = shot.tip;
    o["toolbarDelay"] = shot.toolbar_delay;
    o["colorFormat"] = color_format_name(shot.color_format);
    o["cursor"] = shot.cursor;
    o["shadow"] = shot.shadow;
    o["shadowColor"] = shot.shadow_color;
    o["radius"] = shot.radius;
    o["windowShadow"] = shot.window_shadow;
    o["keys"] = annot_keys_to_value(shot.keys);
    o["record"] = std::move(rec);
    return o;
}

namespace {

OrderedJson rect_json(Rect r) { return OrderedJson{{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}}; }

// An ordered copy of a byte-ordered value: the member order of its text is kept.
OrderedJson ordered(const Json& v) { return OrderedJson::parse(v.dump()); }

} // namespace

// Members are written in the order they are assigned here, so moving a line changes the text the
// pages get.
OrderedJson snip_payload_json(const SnipPayload& p) {
    OrderedJson j = OrderedJson::object();
    j["seq"] = p.seq;
    j["i"] = p.i;
    j["purpose"] = std::string(purpose_text(p.purpose));
    j["rect"] = rect_json(p.rect);
    j["width"] = p.width;
    j["height"] = p.height;
    j["start"] = std::string(start_text(p.start));
    OrderedJson windows = OrderedJson::array();
    for (const auto& w : p.windows)
        windows.push_back(OrderedJson{{"id", w.id}, {"x", w.x}, {"y", w.y}, {"w", w.w}, {"h", w.h}});
    j["windows"] = std::move(windows);
    // An absent selection is an explicit null, not a missing key.
    j["initial"] = p.initial ? rect_json(*p.initial) : OrderedJson(nullptr);
    j["subject"] = p.subject;
    OrderedJson presets = OrderedJson::array();
    for (const auto& s : p.presets)
        presets.push_back(OrderedJson::array({s.width, s.height}));
    j["presets"] = std::move(presets);
    j["cursor"] = p.cursor ? OrderedJson::array({p.cursor->x, p.cursor->y}) : OrderedJson(nullptr);
    j["opts"] = p.opts ? ordered(*p.opts) : OrderedJson::object();
    return j;
}

// Compact, one line. Invalid UTF-8 is replaced instead of making the writer throw, and other
// non-ASCII text is left unescaped.
std::string write_snip_payload(const SnipPayload& p) {
    // Non-finite numbers are written as null by the JSON writer.
    return snip_payload_json(p).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

PayloadOutput build_snip_payloads(const PayloadInput& in) {
    PayloadOutput out;
    std::optional<Rect> initial;
    std::vector<PresetSize> presets;
    switch (in.start) {
    case SnipStart::Preset:
        presets = in.shot.presets;
        break;
    case SnipStart::Last:
        initial = in.last_region;
        break;
    case SnipStart::Window:
        // The list is topmost first, so the first window under the cursor is the visible one and
        // the search ends there, whether or not its capture works.
        for (const auto& w : in.windows) {
            if (!rect_contains(Rect{w.x, w.y, w.w, w.h}, in.cursor.x, in.cursor.y))
                continue;
            // The listed frame stands unless the capture succeeds; the captured frame is then used
            // even when no PNG comes out of it.
            initial = Rect{w.x, w.y, w.w, w.h};
            if (in.capture_window) {
                if (auto shot = in.capture_window(w.id, in.shot.window_shadow)) {
                    initial = Rect{shot->x, shot->y, shot->w, shot->h};
                    if (in.encode_png)
                        if (auto png = in.encode_png(shot->image))
                            out.subject = std::make_shared<const std::vector<std::uint8_t>>(std::move(*png));
                }
            }
            break;
        }
        break;
    case SnipStart::Full:
        for (const auto& d : in.displays)
            if (rect_contains(d.rect, in.cursor.x, in.cursor.y)) {
                initial = d.rect;
                break;
            }
        break;
    case SnipStart::Image:
        if (in.annotate) {
            initial = in.annotate->second;
            out.subject = in.annotate->first;
        }
        break;
    case SnipStart::Select:
    case SnipStart::Live:
    case SnipStart::Multi:
        break;
    }

    // A selection across several displays goes to one only: x 900 to 1300 has its centre at 1100,
    // so a display starting at 1000 gets it.
    std::optional<std::size_t> centre;
    if (initial) {
        double cx = initial->x + initial->w / 2, cy = initial->y + initial->h / 2;
        for (std::size_t i = 0; i < in.displays.size(); ++i)
            if (rect_contains(in.displays[i].rect, cx, cy)) {
                centre = i;
                break;
            }
    }

    auto opts = std::make_shared<const Json>(snip_opts(in.shot, in.record, in.caps));
    for (std::size_t i = 0; i < in.displays.size(); ++i) {
        const Rect d = in.displays[i].rect;
        SnipPayload p;
        p.seq = in.seq;
        p.i = i;
        p.purpose = in.purpose;
        p.start = in.start;
        p.rect = d;
        p.width = in.displays[i].width;
        p.height = in.displays[i].height;
        for (const auto& w : in.windows)
            if (auto clipped = clip_window_to_display(d, w))
                p.windows.push_back(*clipped);
        // An empty centre equals no index, and centre is set only when initial is, so the
        // dereference holds.
        if (centre == i) {
            p.initial = clip_to_display(d, *initial);
            // Tells whether an image exists, even if the clipped selection was too small to keep.
            p.subject = out.subject != nullptr;
        }
        p.presets = presets;
        if (rect_contains(d, in.cursor.x, in.cursor.y))
            p.cursor = Point{in.cursor.x - d.x, in.cursor.y - d.y};
        p.opts = opts;
        out.payloads.push_back(std::move(p));
    }
    return out;
}

} // namespace kr
