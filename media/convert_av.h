#pragma once
// FFmpeg pieces the three kinds of conversion job share: the source, a forward frame reader over one stream,
// the AAC encoder behind a resampler, and the output written to a partial file that only a finished job
// renames over the wanted name. Failures are thrown as Fail with the job's codes.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cvm::av {

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using InputPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

FramePtr new_frame();
PacketPtr new_packet();

// The source as a job first sees it: opened and its streams read ("failed: " when it cannot be).
struct Source {
    InputPtr fmt;
    double duration = 0;
    int video = -1; // first real video stream (cover pictures are not video), or -1
    int audio = -1; // first audio stream, or -1
};
Source open_source(const std::string& path);

// The file's time zero in a stream's time base: the earliest start of all its streams, so that the tracks
// keep their offsets to each other.
std::int64_t file_origin(const AVFormatContext* fmt, const AVStream* s);

// The display matrix of a stream, or null.
const std::int32_t* display_matrix(const AVStream* s);
// The stream's nominal frame rate, 0 when unknown.
double nominal_fps(const AVStream* s);

// Decodes one stream from its own demuxer, starting at the keyframe at or before `from` seconds.
// Throws "unsupported" without a decoder, "read: ..." when decoding cannot start.
class FrameReader {
  public:
    FrameReader(const std::string& path, int stream_index, double from);
    // 0 with a frame, AVERROR_EOF at the end, another negative number when the file can no longer be read.
    // Frames and packets that are damaged are skipped.
    int next(AVFrame* frame);
    // A frame's time in seconds (its best-effort timestamp; the previous frame's end when it has none).
    double seconds(const AVFrame* frame);
    // How long the frame last given to seconds() is shown.
    double length() const { return m_length; }
    AVStream* stream() const { return m_stream; }
    AVCodecContext* decoder() const { return m_dec.get(); }

  private:
    InputPtr m_fmt;
    AVStream* m_stream = nullptr;
    CodecPtr m_dec;
    PacketPtr m_packet = new_packet();
    bool m_draining = false;
    int m_failures_in_row = 0;
    double m_next_guess = 0;
    double m_length = 0;
};

using PacketSink = std::function<int(AVPacket*)>;

// Any decoded sound to AAC-LC, stereo, 44.1 kHz, at a bit rate; timestamps count samples from 0.
class AacEncoder {
  public:
    AacEncoder(int bit_rate, bool global_header);
    ~AacEncoder();
    AVCodecContext* context() const { return m_enc.get(); }
    // Encodes the samples [skip, skip + keep) of a decoded frame, the first of them due at `at` seconds of the
    // output; a gap in the source before it is filled with silence so the sound stays in step.
    int push(const AVFrame* frame, int skip, int keep, double at, const PacketSink& sink);
    // Encodes what is left and drains the encoder.
    int flush(const PacketSink& sink);
    // Seconds of sound handed to the encoder so far.
    double seconds() const { return static_cast<double>(m_queued) / 44100.0; }

  private:
    int encode_ready(bool last, const PacketSink& sink);
    // Samples the resampler still holds, at the output rate.
    std::int64_t swr_samples() const;
    int drain(AVFrame* frame, const PacketSink& sink);
    CodecPtr m_enc;
    SwrContext* m_swr = nullptr;
    AVAudioFifo* m_fifo = nullptr;
    AVChannelLayout m_in_layout{};
    int m_in_rate = 0;
    int m_in_format = -1;
    std::int64_t m_pts = 0;
    std::int64_t m_queued = 0;
    PacketPtr m_packet = new_packet();
};

// The samples of a decoded sound frame that fall into [start, end) seconds: first index and count.
struct Slice {
    int skip = 0;
    int keep = 0;
    bool past_end = false;
};
Slice audio_slice(double frame_start, int samples, int rate, double start, double end);

// The job's output: a hidden partial file beside the wanted name, renamed over it by commit() only.
class Output {
  public:
    // Sweeps dead partials of the folder, then creates this job's partial file exclusively ("write: ...").
    Output(const std::filesystem::path& output, const char* format);
    ~Output(); // removes the partial file unless committed
    AVFormatContext* context() const { return m_ctx; }
    AVStream* add_stream();
    // Opens the partial file for writing and writes the header with one muxer option ("write: ..." when it
    // cannot).
    void start(const char* option, const char* value);
    // Interleaved write, serialised for the pumps.
    int write(AVPacket* packet);
    // Trailer, close, rename over the output ("failed: ..." when any of that fails).
    void commit();

  private:
    std::filesystem::path m_output;
    std::filesystem::path m_partial;
    AVFormatContext* m_ctx = nullptr;
    std::mutex m_lock;
    bool m_opened = false;
    bool m_committed = false;
};

// Names the calling thread (seen in debuggers and /proc).
void name_thread(const char* name);

} // namespace cvm::av
