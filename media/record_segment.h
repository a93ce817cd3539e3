#pragma once
// One segment file of a recording: a fragmented MP4 (or M4A) written through libavformat, with an H.264 or
// HEVC video track and AAC tracks for system sound (stereo) and the microphone (mono).
//
// Threads: video frames come from the recorder's encoder thread, sound from the sound thread; each track
// has its own lock and the muxer one more, so sound never waits for a video encode. Times are
// CLOCK_MONOTONIC nanoseconds; the segment's timeline starts at `begin(start)`.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace cvm::rec {

enum class SoundKind : std::uint8_t { System = 0, Mic = 1 };

struct SegmentSpec {
    std::filesystem::path file;
    bool audio_only = false;
    bool hevc = false;
    std::int32_t width = 0, height = 0; // encoded size
    std::int32_t src_width = 0, src_height = 0; // BGRA frames handed in
    std::int64_t fps = 30; // as requested
    bool sys = false, mic = false;
};

class Segment {
public:
    ~Segment();
    // Opens the file and its encoders and writes the header. On failure: "write" when the header is
    // refused, else "failed: <what>"; the partial file is left for the caller to remove.
    static std::unique_ptr<Segment> open(const SegmentSpec& spec, std::string& code);

    // The timeline origin; nothing is written before it.
    void begin(std::int64_t start_ns);
    bool begun() const;

    // A BGRA frame of src_width x src_height stamped `ns`. Frames not after the last one are dropped; true
    // when the frame went to the encoder.
    bool write_video(const std::uint8_t* bgra, std::int32_t stride, std::int64_t ns);
    // The same for a frame in YUV 4:2:0 at the encoded size (Y, then U and V, rows without padding).
    bool write_yuv(const std::uint8_t* yuv, std::int64_t ns);
    // Interleaved float samples (2 channels for System, 1 for Mic) whose first sample was heard at `ns`.
    // Sample counts stay continuous; a slow drift of the stamps from the count is followed by repeating or
    // leaving out single samples, and a stamp more than 30 ms from the count re-anchors it with silence or by
    // dropping samples.
    void write_sound(SoundKind kind, const float* samples, std::int64_t frames, std::int64_t ns);

    // Called on the recorder's tick with the current time on the segment's timeline: when a fragment is due
    // and no frame came to open it (a still screen), the last picture is written again as a key frame.
    void keep_fragments(std::int64_t now_ns);
    // Closes the open fragment with everything written so far, the last picture lasting to `now_ns`, and puts
    // it on disk (a pause begins: a crash during it must not lose what came before); the next picture opens the
    // next fragment as a key frame.
    void close_fragment(std::int64_t now_ns);

    // Closes the file: the last frame again at `end_ns`, encoders drained, trailer written. False when the
    // writer failed at any point (`detail` says why, "full" when the disk ran out); the file then ends after
    // its last whole fragment.
    bool finish(std::int64_t end_ns);
    // After a failed finish: the file still holds whole fragments, so it plays up to the last one.
    bool kept() const;
    bool disk_full() const;
    // Copies the file, through the handle held since it was opened, to `to` (also when the temporary name is
    // gone with its folder). The error text on failure, `to` then removed.
    std::optional<std::string> copy_out(const std::filesystem::path& to) const;
    // Empties the temporary file once its copy is in place but it cannot be removed (a read-only folder).
    void give_up_file() const;

    bool wrote_sys() const;
    bool wrote_mic() const;
    bool failed() const;
    std::string detail() const;
    const std::filesystem::path& file() const;

    struct Impl;

private:
    explicit Segment(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

std::string av_error_text(int err);

} // namespace cvm::rec
