#pragma once
// The recorder's pure rules: the request record, the display choice, the recorded rectangle and its pixel
// size, the video bit rate, and the names of temporary and final files. No I/O beyond existence checks.
#include "request.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cvm::rec {

struct RecReq {
    std::string kind;
    std::string path;
    double x = 0, y = 0, w = 0, h = 0;
    bool sys = false, mic = false, clicks = false, cursor = false, hevc = false;
    std::int64_t fps = 30;
    double segment = 0; // <= 0: one file
    bool camera = false;
    bool audio_only() const { return kind == "audio"; }
};

// Strict decoding: every required key with its JSON type; "segment" and "camera" may be absent or null.
std::optional<RecReq> decode_rec_request(const char* text);

// A display as the X server lists it (RandR monitors), in pixels.
struct Display {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};
struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
};
struct PixelRect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// Frame rate actually used for capture and bit rate: 10 through 60.
std::int64_t clamp_fps(std::int64_t fps);

// The stamp of a grab tick due at `due` that runs at `now`: the point of the grid (due + k * period, k >= 0)
// nearest to `now`. The next tick is due one period after it.
std::int64_t grid_stamp(std::int64_t due, std::int64_t now, std::int64_t period);

inline constexpr std::int64_t kNoStamp = INT64_MIN;

// The stamp of a frame read at a tick stamped `tick` that shows a change the screen took at `change` (host
// time; kNoStamp when unknown): the first grid point at or after the change, so a frame read late (a starved
// grab thread, an encoder behind) still shows the change when it happened. Never earlier than one period
// after the previous frame (`previous`) and never later than the tick; the first frame (previous kNoStamp)
// takes its tick: nothing was recorded before it.
std::int64_t change_stamp(std::int64_t tick, std::int64_t change, std::int64_t previous, std::int64_t period);

// The stamp of a frame whose read the X server timed at `server` (host time; kNoStamp when unknown), sent
// at `sent` and answered at `answered`: the server's time within those two (a server kept waiting gives its
// events the time it last read its clock), after the previous frame (`previous`, kNoStamp for none) by at
// least 1 ms; kNoStamp when the server gave no time.
std::int64_t read_stamp(std::int64_t server, std::int64_t sent, std::int64_t answered, std::int64_t previous);

// The stamp of a frame read at `read` (read_stamp's) and answered at `answered`, whose region was last drawn
// at `drawn` (host time, the newest drawing the server handled before the read; kNoStamp for none since the
// previous frame or unknown): the drawing's time, since the picture read is the one shown from then on. Never
// before the previous frame (`previous`) by at least 1 ms, never after the answer; a drawing after `read`
// (the server served its client between the read's marker and the read) only moves the read later. The first
// frame (previous kNoStamp) takes its read, as nothing was recorded before it.
std::int64_t drawn_stamp(std::int64_t drawn, std::int64_t read, std::int64_t answered, std::int64_t previous);

// The first display whose rectangle holds the request's centre, else the first; none without displays.
// Request points become pixels by `scale` (one window scale for the whole screen on X11).
std::optional<std::size_t> choose_display(const std::vector<Display>& displays, const Rect& points, int scale);

// The region in root pixels: the request cut to the display; under 4 points wide or high (or outside it),
// the whole display.
PixelRect source_rect(const Display& display, const Rect& points, int scale);

// Encoded size: never scaled up, long side <= 3840, short side <= 2160, each even, below 3 gives 2.
struct Size {
    std::int32_t width = 0, height = 0;
};
Size pixel_size(double width, double height);

// Average bit rate: max(2,000,000, clamped fps * pixels * (0.06 HEVC | 0.1 H.264)).
std::int64_t video_bit_rate(std::int64_t fps, Size size, bool hevc);
// Key frames at most every 2 * requested fps frames.
std::int64_t key_frame_interval(std::int64_t fps);
// Frames the grab may hold between the screen and the encoder (waiting ones and the one being read): as
// many as fit in 24 MiB of pixels, at least 3 and at most 6. A waiting frame only covers the encoder's
// jitter; past that it is memory (a 1080p frame is 8 MB).
std::size_t grab_queue_depth(std::size_t frame_bytes);

struct FileParts {
    std::filesystem::path dir;
    std::string stem;
    std::string ext; // without the dot; "mp4"/"m4a" when the path has none
};
FileParts file_parts(const std::string& path, bool audio_only);

// ".cv-rec-<pid>-<stem>-<n>.<ext>" in the destination's folder.
std::filesystem::path temp_segment_path(const FileParts& parts, long pid, std::int64_t index);
// The requested path when never cut; else "<stem>-<n>.<ext>", then "<stem>-<n> (k).<ext>" from k = 2 while
// the name exists.
std::filesystem::path final_segment_path(const std::string& requested, const FileParts& parts,
                                         std::int64_t cuts, std::int64_t index);
// The mixer's hidden working file beside the destination: ".cv-mix-<pid>-<name>".
std::filesystem::path mix_temp_path(const std::filesystem::path& destination, long pid);

} // namespace cvm::rec
