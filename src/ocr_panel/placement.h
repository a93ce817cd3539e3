#pragma once
// The OCR result panel's pure parts: its payload, where it goes beside the region a result came from, and
// its height limits. No windows here, so every rule is checked by table tests.
#include "base/json.h"
#include "platform/platform.h"
#include "windows/monitors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr {

inline constexpr double kOcrPanelWidth = 420;
inline constexpr double kOcrPanelHeight = 300; // at creation, and when the window's size cannot be read

// One result as "ocr:show" carries it and `ocr_current` answers it.
struct OcrPayload {
    std::uint64_t seq = 0;
    bool ocr = true; // mode "ocr", else "translate"
    bool silent = false;
    std::vector<OcrLine> lines;
    std::uint32_t width = 0, height = 0;
    std::optional<std::string> error; // the recognition error in debug form
};

// {"text","x","y","w","h"} per line, in the recogniser's order.
OrderedJson ocr_lines_json(const std::vector<OcrLine>& lines);
// {seq, source, mode, silent, lines, image, width, height, error} in that order.
OrderedJson ocr_payload_json(const OcrPayload& payload);

// The platform error object pages get when recognition fails: {"code", "detail"}.
OrderedJson ocr_error_json(const PlatformError& error);

// Silent: an OCR-only result with text while the "copy at once" setting is on.
bool ocr_result_silent(bool ocr_mode, bool has_lines, bool ocr_copy);

// The panel height placement uses: the window's height in points, at least 240; 300 when unreadable.
double ocr_panel_height(std::optional<double> height_px, std::optional<double> scale);

// The logical rectangle of the first display containing the anchor's centre, else the 1440 x 900 area at
// the origin.
Rect ocr_screen_for(const Rect& anchor, const std::vector<MonitorInfo>& monitors);

// The panel's top-left corner: right of the anchor, else left of it, else below it (or level with it), then
// kept inside the screen's margins.
Point ocr_panel_position(const Rect& anchor, double panel_height, const Rect& screen);

// `ocr_resize`: the height kept in 120..640.
double ocr_resize_height(double requested);

// `ocr_resize`'s move: the new top in pixels when the bottom would pass 8 points above the monitor's
// bottom (never above 30 points below its top), else none. y, heights and the monitor in pixels.
std::optional<std::int32_t> ocr_resize_top(double y_px, double height_pt, const MonitorInfo& monitor);

} // namespace kr
