// The video transcoder: two pumps, one per track, each with its own demuxer and decoder, feeding one MP4
// muxer. A pump feeds only while it is not more than a second ahead of the other (the muxer's interleaving
// then holds at most that much), so memory does not grow with the file's length.
#include "convert_av.h"
#include "convert_job.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <cmath>
#include <condition_variable>
#include <thread>

namespace cvm {
namespace {

using namespace av;

constexpr double kAheadLimit = 1.0; // seconds a pump may run ahead of the other

// The two pumps' positions; the lagging one is never held back.
class Gate {
  public:
    void wait_turn(int me, double position, const Reporter& reporter) {
        std::unique_lock lock(m_lock);
        m_pos[me] = position;
        m_changed.notify_all();
        int other = 1 - me;
        m_changed.wait(lock, [&] {
            return m_done[other] || m_stop || reporter.cancelled() || position <= m_pos[other] + kAheadLimit;
        });
    }
    void done(int me) {
        std::lock_guard lock(m_lock);
        m_done[me] = true;
        m_changed.notify_all();
    }
    // Wakes a waiting pump after a cancel or a failure of the other.
    void stop() {
        std::lock_guard lock(m_lock);
        m_stop = true;
        m_changed.notify_all();
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    double m_pos[2] = {0, 0};
    bool m_done[2] = {false, false};
    bool m_stop = false;
};

struct PumpResult {
    int error = 0; // FFmpeg error number of a failure midway
};

struct Plan {
    std::string input;
    TimeRange range;
    int video = -1;
    int audio = -1;
    Size size;
    bool hevc = false;
    double fps = 30;
    std::int64_t bit_rate = 0;
    int audio_rate = 160000;
    int color_range = AVCOL_RANGE_UNSPECIFIED;
};

// Scales in slices over all cores, as the ffmpeg command's scale filter does: on one thread the scaler was a
// tenth of the job's work on the pump's own path. sws_getCachedContext cannot take a thread count.
class Scaler {
  public:
    ~Scaler() { sws_freeContext(m_sws); }
    // 0, or an FFmpeg error number.
    int scale(const AVFrame* src, AVFrame* dst) {
        if (!m_sws || src->width != m_width || src->height != m_height || src->format != m_format) {
            sws_freeContext(m_sws);
            m_sws = sws_alloc_context();
            if (!m_sws)
                return AVERROR(ENOMEM);
            m_width = src->width;
            m_height = src->height;
            m_format = src->format;
            av_opt_set_int(m_sws, "srcw", src->width, 0);
            av_opt_set_int(m_sws, "srch", src->height, 0);
            av_opt_set_int(m_sws, "src_format", src->format, 0);
            av_opt_set_int(m_sws, "dstw", dst->width, 0);
            av_opt_set_int(m_sws, "dsth", dst->height, 0);
            av_opt_set_int(m_sws, "dst_format", dst->format, 0);
            av_opt_set_int(m_sws, "sws_flags", SWS_BICUBIC, 0);
            av_opt_set_int(m_sws, "threads", 0, 0); // one slice per core
            int rc = sws_init_context(m_sws, nullptr, nullptr);
            if (rc < 0) {
                sws_freeContext(m_sws);
                m_sws = nullptr;
                return rc;
            }
        }
        int rc = sws_scale_frame(m_sws, dst, src);
        return rc < 0 ? rc : 0;
    }

  private:
    SwsContext* m_sws = nullptr;
    int m_width = 0, m_height = 0, m_format = -1;
};

CodecPtr video_encoder(const Plan& p, const AVStream* in, const AVCodecContext* dec, bool global_header) {
    const AVCodec* codec = avcodec_find_encoder_by_name(p.hevc ? "libx265" : "libx264");
    if (!codec)
        throw Fail("unsupported");
    CodecPtr enc(avcodec_alloc_context3(codec));
    if (!enc)
        fail_with("failed", AVERROR(ENOMEM));
    enc->width = p.size.width;
    enc->height = p.size.height;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = in->time_base;
    enc->framerate = {static_cast<int>(std::lround(p.fps)), 1};
    enc->bit_rate = p.bit_rate;
    enc->sample_aspect_ratio = dec->sample_aspect_ratio;
    enc->color_range = dec->color_range == AVCOL_RANGE_JPEG ? AVCOL_RANGE_MPEG : dec->color_range;
    enc->color_primaries = dec->color_primaries;
    enc->color_trc = dec->color_trc;
    enc->colorspace = dec->colorspace;
    enc->thread_count = 0;
    if (global_header)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", kEncoderPreset, 0);
    if (p.hevc) {
        av_dict_set(&opts, "x265-params", "log-level=error", 0);
    } else {
        av_dict_set(&opts, "profile", "high", 0);
    }
    int rc = avcodec_open2(enc.get(), codec, &opts);
    av_dict_free(&opts);
    if (rc < 0)
        throw Fail("unsupported");
    return enc;
}

int drain_encoder(AVCodecContext* enc, AVFrame* frame, AVPacket* pkt, AVStream* out, Output& output) {
    int rc = avcodec_send_frame(enc, frame);
    if (rc < 0)
        return rc;
    while (true) {
        rc = avcodec_receive_packet(enc, pkt);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return 0;
        if (rc < 0)
            return rc;
        av_packet_rescale_ts(pkt, enc->time_base, out->time_base);
        pkt->stream_index = out->index;
        rc = output.write(pkt);
        av_packet_unref(pkt);
        if (rc < 0)
            return rc;
    }
}

// The video pump: decode forward from the range start, scale to the output size, encode, report progress.
void video_pump(const Plan& p, FrameReader& reader, AVCodecContext* enc, AVStream* out, Output& output,
                Gate& gate, Reporter& reporter, PumpResult& result) {
    name_thread("cv.media.video");
    FramePtr frame = new_frame();
    FramePtr scaled;
    PacketPtr pkt = new_packet();
    Scaler scaler;
    const AVRational tb = reader.stream()->time_base;
    const double start = p.range.start, end = p.range.end();
    std::int64_t last_pts = AV_NOPTS_VALUE;
    int rc = 0;
    // The frame shown when the range starts may begin before it: it is held until the next frame tells.
    FramePtr lead = new_frame();
    bool have_lead = false;

    // Encodes one frame shown from t on (t at or after the start).
    auto feed_frame = [&](AVFrame* f, double t) -> int {
        std::int64_t pts = std::llround((t - start) / av_q2d(tb));
        if (last_pts != AV_NOPTS_VALUE && pts <= last_pts)
            return 0;
        last_pts = pts;
        reporter.report(p.range.duration > 0 ? (t - start) / p.range.duration * 0.99 : 0);
        gate.wait_turn(0, t - start, reporter);
        if (reporter.cancelled())
            return 0;
        AVFrame* feed = f;
        if (f->width != enc->width || f->height != enc->height || f->format != enc->pix_fmt) {
            if (!scaled) {
                scaled = new_frame();
                scaled->width = enc->width;
                scaled->height = enc->height;
                scaled->format = enc->pix_fmt;
                int r = av_frame_get_buffer(scaled.get(), 0);
                if (r < 0)
                    return r;
            }
            int r = av_frame_make_writable(scaled.get());
            if (r < 0)
                return r;
            r = scaler.scale(f, scaled.get());
            if (r < 0)
                return r;
            feed = scaled.get();
        }
        feed->pts = pts;
        feed->pict_type = AV_PICTURE_TYPE_NONE;
        // Decoded frames carry the decoder's reordered_opaque (AV_NOPTS_VALUE by default). FFmpeg 5.1's x265
        // wrapper copies a non-zero value into a buffer of its own per frame and frees it only when the frame
        // leaves the encoder, so every frame still inside at a cancel or a failure would leak it. Not needed
        // once the oldest FFmpeg supported frees that buffer when the encoder is closed.
        feed->reordered_opaque = 0;
        return drain_encoder(enc, feed, pkt.get(), out, output);
    };
    auto flush_lead = [&](double next_t) -> int {
        if (!have_lead)
            return 0;
        have_lead = false;
        int r = 0;
        if (next_t > start + 1e-6)
            r = feed_frame(lead.get(), start);
        av_frame_unref(lead.get());
        return r;
    };

    while (!reporter.cancelled()) {
        rc = reader.next(frame.get());
        if (rc == AVERROR_EOF) {
            rc = flush_lead(HUGE_VAL); // the last picture stays shown past the end
            break;
        }
        if (rc < 0)
            break;
        double t = reader.seconds(frame.get());
        if (t < start - 1e-6) {
            // Leading up to the start from the keyframe the seek landed on.
            av_frame_unref(lead.get());
            av_frame_move_ref(lead.get(), frame.get());
            have_lead = true;
            continue;
        }
        rc = flush_lead(t);
        if (rc < 0 || reporter.cancelled())
            break;
        if (t >= end) {
            av_frame_unref(frame.get());
            break;
        }
        rc = feed_frame(frame.get(), t);
        av_frame_unref(frame.get());
        if (rc < 0)
            break;
    }
    if (rc == 0 && !reporter.cancelled())
        rc = drain_encoder(enc, nullptr, pkt.get(), out, output);
    result.error = rc;
    if (rc < 0)
        gate.stop();
    gate.done(0);
}

void audio_pump(const Plan& p, FrameReader& reader, AacEncoder& aac, AVStream* out, Output& output, Gate& gate,
                Reporter& reporter, PumpResult& result) {
    name_thread("cv.media.audio");
    FramePtr frame = new_frame();
    const AVRational enc_tb = aac.context()->time_base;
    PacketSink sink = [&](AVPacket* pkt) {
        av_packet_rescale_ts(pkt, enc_tb, out->time_base);
        pkt->stream_index = out->index;
        return output.write(pkt);
    };
    int rc = 0;
    while (!reporter.cancelled()) {
        rc = reader.next(frame.get());
        if (rc == AVERROR_EOF) {
            rc = 0;
            break;
        }
        if (rc < 0)
            break;
        double t = reader.seconds(frame.get());
        Slice slice = audio_slice(t, frame->nb_samples, frame->sample_rate, p.range.start, p.range.end());
        if (slice.past_end) {
            av_frame_unref(frame.get());
            break;
        }
        gate.wait_turn(1, aac.seconds(), reporter);
        if (reporter.cancelled()) {
            av_frame_unref(frame.get());
            break;
        }
        rc = aac.push(frame.get(), slice.skip, slice.keep,
                      t + static_cast<double>(slice.skip) / frame->sample_rate - p.range.start, sink);
        av_frame_unref(frame.get());
        if (rc < 0)
            break;
    }
    if (rc == 0 && !reporter.cancelled())
        rc = aac.flush(sink);
    result.error = rc;
    if (rc < 0)
        gate.stop();
    gate.done(1);
}

} // namespace

void transcode(const Job& job, Reporter& reporter) {
    Plan p;
    p.input = job.input;
    Source src = open_source(job.input);
    if (src.video < 0)
        throw Fail("noVideo");
    p.video = src.video;
    p.audio = job.mute ? -1 : src.audio;
    p.range = job_range(src.duration, job.start, job.end);
    const AVStream* vin = src.fmt->streams[p.video];
    const std::int32_t* matrix = display_matrix(vin);
    p.size = output_size(vin->codecpar->width, vin->codecpar->height, matrix, job.height);
    p.hevc = job.format == "hevc";
    p.fps = budget_fps(nominal_fps(vin));
    p.bit_rate = video_bit_rate(p.size, p.fps, job.quality, p.hevc);
    p.audio_rate = audio_bit_rate(job.quality);

    FrameReader vreader(job.input, p.video, p.range.start);
    std::unique_ptr<FrameReader> areader;
    if (p.audio >= 0) {
        // Sound that cannot be decoded is left out; the video goes on.
        try {
            areader = std::make_unique<FrameReader>(job.input, p.audio, p.range.start);
        } catch (const Fail&) {
            areader.reset();
        }
    }

    Output output(job.output, "mp4");
    bool global = output.context()->oformat->flags & AVFMT_GLOBALHEADER;
    CodecPtr venc = video_encoder(p, vreader.stream(), vreader.decoder(), global);
    AVStream* vout = output.add_stream();
    if (avcodec_parameters_from_context(vout->codecpar, venc.get()) < 0)
        throw Fail("unsupported");
    vout->time_base = venc->time_base;
    if (p.hevc)
        vout->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    // The turn travels as the stream's display matrix, so a portrait clip stays portrait.
    if (matrix) {
        auto* copy = av_stream_new_side_data(vout, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t));
        if (copy)
            std::memcpy(copy, matrix, 9 * sizeof(std::int32_t));
    }
    std::unique_ptr<AacEncoder> aac;
    AVStream* aout = nullptr;
    if (areader) {
        aac = std::make_unique<AacEncoder>(p.audio_rate, global);
        aout = output.add_stream();
        if (avcodec_parameters_from_context(aout->codecpar, aac->context()) < 0)
            throw Fail("unsupported");
        aout->time_base = aac->context()->time_base;
    }
    // The index goes to the front, so a player can start before it has read the whole file.
    output.start("movflags", "+faststart");

    Gate gate;
    PumpResult vres, ares;
    {
        // A pump that throws (memory) ends as a failure and still lets the other go.
        auto guarded = [&](auto&& pump, PumpResult& res, int me) {
            try {
                pump();
            } catch (...) {
                res.error = AVERROR(ENOMEM);
                gate.stop();
                gate.done(me);
            }
        };
        std::jthread audio_thread;
        if (aac)
            audio_thread = std::jthread([&] {
                guarded([&] { audio_pump(p, *areader, *aac, aout, output, gate, reporter, ares); }, ares, 1);
            });
        else
            gate.done(1);
        guarded([&] { video_pump(p, vreader, venc.get(), vout, output, gate, reporter, vres); }, vres, 0);
        if (reporter.cancelled())
            gate.stop();
    }
    if (reporter.cancelled())
        throw Fail("cancelled");
    if (vres.error < 0)
        fail_with("failed", vres.error);
    if (ares.error < 0)
        fail_with("failed", ares.error);
    output.commit();
}

} // namespace cvm
