/*
 * Pure arithmetic and naming for one recording, with no state kept between calls. Request text
 * becomes a checked record; its points pick a display, are cut to a pixel rectangle, and
 * pixel_size then bounds the encoded size. Frame times are integer nanoseconds, and the caller
 * passes the previous stamp back in, with kNoStamp for an unknown time, which is tested before any
 * arithmetic. File names start at file_parts, whose pieces feed both the temporary and the final
 * segment path.
 */
#include "record_rules.h"

#include <algorithm>
#include <cmath>

namespace cvm::rec {

std::optional<RecReq> decode_rec_request(const char* text) {
    auto request = decode_request(text);
    if (!request ||
        !has_fields(*request, {{"kind", Field::Text},
                               {"path", Field::Text},
                               {"x", Field::Number},
                               {"y", Field::Number},
                               {"w", Field::Number},
                               {"h", Field::Number},
                               {"sys", Field::Flag},
                               {"mic", Field::Flag},
                               {"clicks", Field::Flag},
                               {"cursor", Field::Flag},
                               {"hevc", Field::Flag},
                               {"fps", Field::Integer}}))
        return std::nullopt;
    const Json& j = *request;
    RecReq r;
    // These dereferences rest on has_fields having accepted every key above; a field added here
    // must be added to that list too.
    r.kind = *text_field(j, "kind");
    r.path = *text_field(j, "path");
    r.x = *number_field(j, "x");
    r.y = *number_field(j, "y");
    r.w = *number_field(j, "w");
    r.h = *number_field(j, "h");
    r.sys = *flag_field(j, "sys");
    r.mic = *flag_field(j, "mic");
    r.clicks = *flag_field(j, "clicks");
    r.cursor = *flag_field(j, "cursor");
    r.hevc = *flag_field(j, "hevc");
    auto fps = integer_field(j, "fps");
    if (!fps)
        return std::nullopt;
    r.fps = *fps;
    // Optional keys: absent or null is the default, any other type makes the request undecodable.
    if (auto it = j.find("segment"); it != j.end() && !it->is_null()) {
        if (!it->is_number())
            return std::nullopt;
        // Whole and fractional numbers both pass is_number, so 60 is stored as 60.0.
        r.segment = it->get<double>();
    }
    if (auto it = j.find("camera"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean())
            return std::nullopt;
        r.camera = it->get<bool>();
    }
    return r;
}

std::int64_t clamp_fps(std::int64_t fps) {
    return std::clamp<std::int64_t>(fps, 10, 60);
}

std::int64_t grid_stamp(std::int64_t due, std::int64_t now, std::int64_t period) {
    if (period <= 0 || now <= due)
        return due;
    // Integer halves round up: with period 33,333,333 the half is 16,666,666, so a tick late by
    // exactly that much already takes the next point.
    std::int64_t k = (now - due) / period, rest = (now - due) % period;
    return due + (k + (rest >= period / 2 ? 1 : 0)) * period;
}

std::int64_t change_stamp(std::int64_t tick, std::int64_t change, std::int64_t previous, std::int64_t period) {
    if (previous == kNoStamp || change == kNoStamp || period <= 0 || change >= tick)
        return tick;
    // Removing only whole periods lands on the first grid point at or after the change: tick 160,
    // change 95, period 10 gives 160 - 60 = 100. The closing min matters when previous + period
    // lies past the tick.
    const std::int64_t stamp = tick - (tick - change) / period * period;
    return std::min(std::max(stamp, previous + period), tick);
}

std::int64_t read_stamp(std::int64_t server, std::int64_t sent, std::int64_t answered,
                        std::int64_t previous) {
    if (server == kNoStamp)
        return kNoStamp;
    // The inner max keeps the clamp's bounds in order, which std::clamp requires, even if the
    // answer is stamped before the sending.
    const std::int64_t at = std::clamp(server, sent, std::max(sent, answered));
    return previous == kNoStamp ? at : std::max(at, previous + 1'000'000);
}

std::int64_t drawn_stamp(std::int64_t drawn, std::int64_t read, std::int64_t answered, std::int64_t previous) {
    if (drawn == kNoStamp || read == kNoStamp)
        return read;
    const std::int64_t latest = std::max(read, std::min(drawn, answered));
    if (previous == kNoStamp)
        return latest;
    // The lower bound is capped at `latest` for the same ordering reason, so a previous frame less
    // than 1 ms before `latest` yields `latest` itself.
    return std::clamp(drawn, std::min(previous + 1'000'000, latest), latest);
}

std::optional<std::size_t> choose_display(const std::vector<Display>& displays, const Rect& points, int scale) {
    if (displays.empty())
        return std::nullopt;
    double cx = (points.x + points.w / 2) * scale, cy = (points.y + points.h / 2) * scale;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const Display& d = displays[i];
        // Right and bottom edges are exclusive, so a centre on the border of two adjoining
        // displays belongs to just one. Adding as double avoids 32-bit overflow.
        if (cx >= d.x && cx < double(d.x) + d.width && cy >= d.y && cy < double(d.y) + d.height)
            return i;
    }
    return 0;
}

PixelRect source_rect(const Display& display, const Rect& points, int scale) {
    // In the display's own points, cut to its bounds.
    double dw = double(display.width) / scale, dh = double(display.height) / scale;
    double x0 = points.x - double(display.x) / scale, y0 = points.y - double(display.y) / scale;
    double left = std::max(0.0, x0), top = std::max(0.0, y0);
    double right = std::min(dw, x0 + points.w), bottom = std::min(dh, y0 + points.h);
    // A request outside the display gives a negative width or height here, so the 4-point test
    // catches it as well.
    bool usable = std::isfinite(left) && std::isfinite(top) && std::isfinite(right) && std::isfinite(bottom) &&
                  right - left >= 4 && bottom - top >= 4;
    if (!usable) {
        left = 0;
        top = 0;
        right = dw;
        bottom = dh;
    }
    auto px = [scale](double v) { return std::int32_t(std::lround(v * scale)); };
    // The size is the difference of two rounded edges, not a rounded size, so the far edge stays
    // where its own rounding puts it.
    PixelRect r{display.x + px(left), display.y + px(top), px(right) - px(left), px(bottom) - px(top)};
    r.width = std::clamp(r.width, 1, display.width);
    r.height = std::clamp(r.height, 1, display.height);
    return r;
}

Size pixel_size(double pw, double ph) {
    // Working on the short and long side lets portrait use the same limits: 1000x4000 gives k =
    // 0.96 and 960x3840.
    double k = std::min({2160.0 / std::min(pw, ph), 3840.0 / std::max(pw, ph), 1.0});
    auto even = [](double v) {
        auto n = std::int64_t(v);
        return std::int32_t(n < 3 ? 2 : n - n % 2);
    };
    return {even(pw * k), even(ph * k)};
}

std::int64_t video_bit_rate(std::int64_t fps, Size size, bool hevc) {
    double b = double(clamp_fps(fps)) * (double(size.width) * size.height) * (hevc ? 0.06 : 0.1);
    return std::max<std::int64_t>(2'000'000, std::int64_t(b));
}

std::int64_t key_frame_interval(std::int64_t fps) {
    return 2 * fps;
}

std::size_t grab_queue_depth(std::size_t frame_bytes) {
    constexpr std::size_t kBudget = 24u << 20;
    // A 1920x1080 frame at 4 bytes a pixel is 8,294,400 bytes, and three fit. Zero bytes takes 6
    // instead of dividing by zero.
    return std::clamp<std::size_t>(frame_bytes ? kBudget / frame_bytes : 6, 3, 6);
}

FileParts file_parts(const std::string& path, bool audio_only) {
    std::filesystem::path p(path);
    FileParts parts;
    parts.dir = p.parent_path();
    parts.stem = p.stem().string();
    std::string ext = p.extension().string();
    parts.ext = ext.size() > 1 ? ext.substr(1) : (audio_only ? "m4a" : "mp4");
    // A name ending in a bare dot has the extension "." and lands here too; the whole file name,
    // dot included, becomes the stem.
    if (ext.size() <= 1)
        parts.stem = p.filename().string();
    return parts;
}

std::filesystem::path temp_segment_path(const FileParts& parts, long pid, std::int64_t index) {
    return parts.dir / (".cv-rec-" + std::to_string(pid) + "-" + parts.stem + "-" + std::to_string(index) + "." +
                        parts.ext);
}

std::filesystem::path final_segment_path(const std::string& requested, const FileParts& parts,
                                         std::int64_t cuts, std::int64_t index) {
    if (cuts == 0)
        return requested;
    std::string base = parts.stem + "-" + std::to_string(index);
    std::filesystem::path candidate = parts.dir / (base + "." + parts.ext);
    std::error_code ec;
    // A failed existence check returns false through `ec`, which ends the loop with the current
    // candidate instead of throwing.
    for (int n = 2; std::filesystem::exists(candidate, ec); ++n)
        candidate = parts.dir / (base + " (" + std::to_string(n) + ")." + parts.ext);
    return candidate;
}

std::filesystem::path mix_temp_path(const std::filesystem::path& destination, long pid) {
    return destination.parent_path() / (".cv-mix-" + std::to_string(pid) + "-" + destination.filename().string());
}

} // namespace cvm::rec
