#include "record_segment.h"
#include "record_yuv.h"

#include "record_rules.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cvm::rec {

std::string av_error_text(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    return text;
}

namespace {

constexpr int kRate = 48000;
constexpr AVRational kVideoBase{1, 90000};
// Sound more than this far from where its sample count puts it is re-anchored on its stamp.
constexpr std::int64_t kDriftSamples = kRate * 30 / 1000;
// Within that, a sound card's clock running a little off the monotonic one (tens of parts per million) is
// followed one sample at a time: the gap between stamps and count, smoothed over about 2.5 s of packets so that
// stamp jitter does not move it, is kept within 2 ms.
constexpr double kFollowWeight = 1.0 / 128;
constexpr double kFollowBand = kRate * 2 / 1000.0;
// A fragment every 10 s of the timeline, whatever the screen does: a killed recording stays readable up to its
// last one.
constexpr std::int64_t kFragmentMicros = 10'000'000;

#ifdef CV_TEST_RECORDER
// Test hooks: a shorter fragment period, and a video encoder made slow.
std::int64_t env_number(const char* name, std::int64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoll(v) : fallback;
}
std::int64_t fragment_micros() {
    return env_number("KR_TEST_REC_FRAGMENT_MS", kFragmentMicros / 1000) * 1000;
}
// KR_TEST_REC_ENCODE_EVERY=n: only every n-th frame is slow (an encoder that stalls now and then).
void slow_encoder() {
    static std::atomic<std::int64_t> frames{0};
    const std::int64_t every = std::max<std::int64_t>(1, env_number("KR_TEST_REC_ENCODE_EVERY", 1));
    if (std::int64_t ms = env_number("KR_TEST_REC_ENCODE_MS", 0); ms > 0 && ++frames % every == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
#else
constexpr std::int64_t fragment_micros() {
    return kFragmentMicros;
}
constexpr void slow_encoder() {}
#endif

struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

std::int64_t ns_to_samples(std::int64_t ns) {
    return av_rescale(ns, kRate, 1'000'000'000);
}

} // namespace

struct Segment::Impl {
    SegmentSpec spec;
    AVFormatContext* oc = nullptr;
    std::mutex mux_lock;
    std::atomic<bool> failed{false};
    std::string detail; // guarded by mux_lock
    std::atomic<std::int64_t> start_ns{INT64_MIN};
    AVStream* primary = nullptr;        // the stream whose key frames may end a fragment
    std::int64_t fragment_start = 0;    // microseconds; guarded by mux_lock
    std::int64_t fragment_period = fragment_micros();
    // Bytes of the file that hold whole fragments (header included): what a failed write leaves readable.
    std::int64_t kept_bytes = 0; // guarded by mux_lock
    std::int64_t header_bytes = 0;
    std::atomic<bool> full{false}; // the disk (or quota) ran out
    // The temporary file, held open and locked while the writer lives: recovery knows it is in use, and a
    // file whose folder was removed can still be copied out.
    int hold = -1;

    struct Video {
        std::mutex lock;
        AVStream* st = nullptr;
        CodecPtr ctx;
        SwsContext* sws = nullptr;
        FramePtr yuv;
        std::int64_t last_pts = INT64_MIN;
        bool have_last = false;
        bool key_next = false; // a fragment was closed early: the next frame opens the next one
    } video;

    struct Sound {
        std::mutex lock;
        AVStream* st = nullptr;
        CodecPtr ctx;
        AVAudioFifo* fifo = nullptr;
        FramePtr frame;
        int channels = 0;
        std::int64_t written = 0; // samples taken into the fifo, silence included
        std::int64_t encoded = 0; // samples sent to the encoder
        bool anchored = false;
        double lead = 0; // smoothed (stamped place - counted place) in samples
        std::atomic<bool> wrote{false};
        std::vector<float> plane[2];
        std::vector<float> silence;
    } sound[2];

    ~Impl() {
        if (hold >= 0)
            close(hold);
        if (video.sws)
            sws_freeContext(video.sws);
        for (auto& s : sound)
            if (s.fifo)
                av_audio_fifo_free(s.fifo);
        if (oc) {
            if (oc->pb)
                avio_closep(&oc->pb);
            avformat_free_context(oc);
        }
    }

    void fail(const std::string& what) {
        if (!failed.exchange(true))
            detail = what;
    }

    // Under mux_lock: puts what the muxer wrote on disk; false (and failed) when the disk refused it.
    bool flush_file() {
        avio_flush(oc->pb);
        if (oc->pb->error < 0) {
            write_failed(oc->pb->error);
            return false;
        }
        kept_bytes = avio_tell(oc->pb);
        return true;
    }

    void write_failed(int err) {
        if (err == AVERROR(ENOSPC) || err == AVERROR(EDQUOT)) {
            full = true;
            fail("full");
        } else {
            fail(av_error_text(err));
        }
    }

    // Sends the encoder's packets to the muxer; false when the writer failed.
    bool drain(AVCodecContext* ctx, AVStream* st) {
        PacketPtr pkt(av_packet_alloc());
        if (!pkt)
            return false;
        for (;;) {
            int err = avcodec_receive_packet(ctx, pkt.get());
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
                return true;
            if (err < 0) {
                std::lock_guard g(mux_lock);
                fail("encode: " + av_error_text(err));
                return false;
            }
            // A fragment's last frame would otherwise last as long as the gap before it (a still screen
            // writes few frames): one frame interval.
            if (ctx->codec_type == AVMEDIA_TYPE_VIDEO && pkt->duration <= 0)
                pkt->duration = kVideoBase.den / clamp_fps(spec.fps);
            av_packet_rescale_ts(pkt.get(), ctx->time_base, st->time_base);
            pkt->stream_index = st->index;
            std::lock_guard g(mux_lock);
            if (failed)
                return false;
            if (st == primary && (pkt->flags & AV_PKT_FLAG_KEY) && pkt->pts != AV_NOPTS_VALUE) {
                std::int64_t at = av_rescale_q(pkt->pts, st->time_base, AV_TIME_BASE_Q);
                if (at - fragment_start >= fragment_period) {
                    // Closes the fragment (the muxer writes moof + mdat) and puts it on disk.
                    fragment_start = at;
                    int ferr = av_write_frame(oc, nullptr);
                    if (ferr < 0 || oc->pb->error < 0) {
                        write_failed(oc->pb->error < 0 ? oc->pb->error : ferr);
                        return false;
                    }
                    next_fragment_keeps_times();
                    if (!flush_file())
                        return false;
                }
            }
            err = av_interleaved_write_frame(oc, pkt.get());
            if (err < 0) {
                write_failed(oc->pb->error < 0 ? oc->pb->error : err);
                return false;
            }
        }
    }

    // Whether a key frame at `pts` (video time base) would close a fragment.
    bool fragment_due(std::int64_t pts) {
        std::int64_t at = av_rescale_q(pts, kVideoBase, AV_TIME_BASE_Q);
        std::lock_guard g(mux_lock);
        return at - fragment_start >= fragment_period;
    }

    // Encodes the held picture at `pts`, as a key frame when a fragment is due: key frames come only every
    // two seconds of frames, and frames only when the screen changes.
    bool encode_key_when_due(std::int64_t pts) {
        video.yuv->pict_type = video.key_next || fragment_due(pts) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        video.key_next = false;
        bool ok = encode_video(video.yuv.get());
        video.yuv->pict_type = AV_PICTURE_TYPE_NONE;
        return ok;
    }

    // The picture `fill` puts into the held frame, stamped `ns`, to the encoder; false when it is not after
    // the last one or the writer failed.
    template <class Fill> bool write_picture(std::int64_t ns, Fill fill);

    // The muxer starts a fragment where the previous one's last sample ends, and that sample's length was a
    // guess (one frame interval): after a longer gap (frames dropped, a still screen) the next fragment's
    // first frame, a later screen, was shown that much too early. Marked discontinuous, each fragment starts
    // at its own first sample's time.
    void next_fragment_keeps_times() { av_opt_set(oc->priv_data, "movflags", "+frag_discont", 0); }

    bool encode_video(AVFrame* frame) {
        if (frame)
            slow_encoder();
        int err = avcodec_send_frame(video.ctx.get(), frame);
        if (err < 0 && err != AVERROR_EOF) {
            std::lock_guard g(mux_lock);
            fail("encode: " + av_error_text(err));
            return false;
        }
        return drain(video.ctx.get(), video.st);
    }

    // Moves whole 1024-sample frames (all that is left when `flush`) from the fifo into the encoder.
    void encode_sound(Sound& s, bool flush) {
        int frame_size = s.ctx->frame_size > 0 ? s.ctx->frame_size : 1024;
        while (av_audio_fifo_size(s.fifo) >= frame_size || (flush && av_audio_fifo_size(s.fifo) > 0)) {
            int n = std::min(frame_size, av_audio_fifo_size(s.fifo));
            AVFrame* f = s.frame.get();
            av_frame_unref(f);
            f->nb_samples = n;
            f->format = s.ctx->sample_fmt;
            f->sample_rate = kRate;
            if (av_channel_layout_copy(&f->ch_layout, &s.ctx->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0)
                return;
            av_audio_fifo_read(s.fifo, reinterpret_cast<void**>(f->data), n);
            f->pts = s.encoded;
            s.encoded += n;
            if (avcodec_send_frame(s.ctx.get(), f) < 0)
                return;
            if (!drain(s.ctx.get(), s.st))
                return;
        }
        if (flush) {
            avcodec_send_frame(s.ctx.get(), nullptr);
            drain(s.ctx.get(), s.st);
        }
    }

    // Appends `frames` of planar data (or silence when `data` is null) to the fifo.
    void push_samples(Sound& s, const float* interleaved, std::int64_t frames) {
        while (frames > 0) {
            int n = int(std::min<std::int64_t>(frames, 4096));
            void* planes[2];
            for (int c = 0; c < s.channels; ++c) {
                s.plane[c].assign(std::size_t(n), 0.0f);
                if (interleaved)
                    for (int i = 0; i < n; ++i)
                        s.plane[c][std::size_t(i)] = interleaved[std::size_t(i) * s.channels + c];
                planes[c] = s.plane[c].data();
            }
            av_audio_fifo_write(s.fifo, planes, n);
            s.written += n;
            if (interleaved)
                interleaved += std::size_t(n) * s.channels;
            frames -= n;
        }
    }
};

Segment::Segment(std::unique_ptr<Impl> impl) : m(std::move(impl)) {}
Segment::~Segment() = default;

namespace {

CodecPtr open_video(const SegmentSpec& spec, bool global_header, std::string& error) {
    const AVCodec* codec = avcodec_find_encoder_by_name(spec.hevc ? "libx265" : "libx264");
    if (!codec) {
        error = spec.hevc ? "no HEVC encoder" : "no H.264 encoder";
        return nullptr;
    }
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        error = "out of memory";
        return nullptr;
    }
    ctx->width = spec.width;
    ctx->height = spec.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = kVideoBase;
    ctx->framerate = AVRational{int(std::clamp<std::int64_t>(spec.fps, 1, 1000)), 1}; // as requested
    ctx->bit_rate = video_bit_rate(spec.fps, {spec.width, spec.height}, spec.hevc);
    ctx->gop_size = int(std::clamp<std::int64_t>(key_frame_interval(spec.fps), 1, 10000));
    ctx->max_b_frames = 0;
    ctx->color_range = AVCOL_RANGE_MPEG;
    if (global_header)
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    // Real time on a shared machine: the fastest preset, no look-ahead.
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    // A key frame asked for between the regular ones must open a fragment that plays on its own.
    av_dict_set(&options, "forced-idr", "1", 0);
    if (spec.hevc)
        av_dict_set(&options, "x265-params", "log-level=error:bframes=0", 0);
    int err = avcodec_open2(ctx.get(), codec, &options);
    av_dict_free(&options);
    if (err < 0) {
        error = "video encoder: " + av_error_text(err);
        return nullptr;
    }
    return ctx;
}

CodecPtr open_aac(int channels, std::int64_t bit_rate, bool global_header, std::string& error) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    CodecPtr ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!ctx) {
        error = "no AAC encoder";
        return nullptr;
    }
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = kRate;
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->bit_rate = bit_rate;
    ctx->time_base = AVRational{1, kRate};
    if (global_header)
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int err = avcodec_open2(ctx.get(), codec, nullptr);
    if (err < 0) {
        error = "audio encoder: " + av_error_text(err);
        return nullptr;
    }
    return ctx;
}

AVStream* add_stream(AVFormatContext* oc, AVCodecContext* ctx, std::string& error) {
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st || avcodec_parameters_from_context(st->codecpar, ctx) < 0) {
        error = "stream";
        return nullptr;
    }
    st->time_base = ctx->time_base;
    return st;
}

} // namespace

std::unique_ptr<Segment> Segment::open(const SegmentSpec& spec, std::string& code) {
    // The encoders' statistics and the muxer's notes would otherwise fill the program's standard error.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        if (av_log_get_level() > AV_LOG_ERROR)
            av_log_set_level(AV_LOG_ERROR);
    });
    auto impl = std::make_unique<Impl>();
    impl->spec = spec;
    std::string file = spec.file.string();
    int err = avformat_alloc_output_context2(&impl->oc, nullptr, spec.audio_only ? "ipod" : "mp4", file.c_str());
    if (err < 0 || !impl->oc) {
        code = "failed: " + av_error_text(err);
        return nullptr;
    }
    bool global = impl->oc->oformat->flags & AVFMT_GLOBALHEADER;
    std::string error;
    if (!spec.audio_only) {
        impl->video.ctx = open_video(spec, global, error);
        if (!impl->video.ctx || !(impl->video.st = add_stream(impl->oc, impl->video.ctx.get(), error))) {
            code = "failed: " + error;
            return nullptr;
        }
        if (spec.hevc)
            impl->video.st->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        impl->video.sws = sws_getContext(spec.src_width, spec.src_height, AV_PIX_FMT_BGRA, spec.width, spec.height,
                                         AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        impl->video.yuv.reset(av_frame_alloc());
        if (!impl->video.sws || !impl->video.yuv) {
            code = "failed: scaler";
            return nullptr;
        }
        impl->video.yuv->format = AV_PIX_FMT_YUV420P;
        impl->video.yuv->width = spec.width;
        impl->video.yuv->height = spec.height;
        if (av_frame_get_buffer(impl->video.yuv.get(), 0) < 0) {
            code = "failed: out of memory";
            return nullptr;
        }
    }
    const bool wanted[2] = {spec.sys, spec.mic};
    for (int k = 0; k < 2; ++k) {
        if (!wanted[k])
            continue;
        auto& s = impl->sound[k];
        s.channels = k == 0 ? 2 : 1;
        s.ctx = open_aac(s.channels, k == 0 ? 160'000 : 96'000, global, error);
        if (!s.ctx || !(s.st = add_stream(impl->oc, s.ctx.get(), error))) {
            code = "failed: " + error;
            return nullptr;
        }
        s.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, s.channels, kRate);
        s.frame.reset(av_frame_alloc());
        if (!s.fifo || !s.frame) {
            code = "failed: out of memory";
            return nullptr;
        }
    }
    // Made and locked before the muxer opens it, so that no moment exists in which recovery could take it.
    impl->hold = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (impl->hold < 0 || flock(impl->hold, LOCK_EX | LOCK_NB) != 0) {
        code = "failed: " + av_error_text(AVERROR(errno));
        return nullptr;
    }
    err = avio_open(&impl->oc->pb, file.c_str(), AVIO_FLAG_WRITE);
    if (err < 0) {
        code = "failed: " + av_error_text(err);
        return nullptr;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "empty_moov+default_base_moof+frag_custom", 0);
    err = avformat_write_header(impl->oc, &options);
    av_dict_free(&options);
    if (err < 0) {
        code = "write";
        return nullptr;
    }
    if (!impl->flush_file()) {
        code = "write";
        return nullptr;
    }
    impl->header_bytes = impl->kept_bytes;
    impl->primary = impl->video.st ? impl->video.st : impl->sound[0].st ? impl->sound[0].st : impl->sound[1].st;
    return std::unique_ptr<Segment>(new Segment(std::move(impl)));
}

void Segment::begin(std::int64_t start_ns) {
    std::int64_t unset = INT64_MIN;
    m->start_ns.compare_exchange_strong(unset, start_ns);
}

bool Segment::begun() const {
    return m->start_ns.load() != INT64_MIN;
}

bool Segment::write_video(const std::uint8_t* bgra, std::int32_t stride, std::int64_t ns) {
    const auto& sp = m->spec;
    return m->write_picture(ns, [&](AVFrame* yuv) {
        const std::uint8_t* src[1] = {bgra};
        int src_stride[1] = {stride};
        if (sp.src_width == sp.width && sp.src_height == sp.height && sp.width % 2 == 0 && sp.height % 2 == 0)
            bgra_to_yuv420(bgra, stride, sp.width, sp.height,
                           {yuv->data[0], yuv->linesize[0], yuv->data[1], yuv->linesize[1], yuv->data[2],
                            yuv->linesize[2]});
        else
            sws_scale(m->video.sws, src, src_stride, 0, sp.src_height, yuv->data, yuv->linesize);
    });
}

bool Segment::write_yuv(const std::uint8_t* yuv, std::int64_t ns) {
    const int w = m->spec.width, h = m->spec.height;
    const std::size_t luma = std::size_t(w) * h;
    return m->write_picture(ns, [&](AVFrame* f) {
        av_image_copy_plane(f->data[0], f->linesize[0], yuv, w, w, h);
        av_image_copy_plane(f->data[1], f->linesize[1], yuv + luma, w / 2, w / 2, h / 2);
        av_image_copy_plane(f->data[2], f->linesize[2], yuv + luma * 5 / 4, w / 2, w / 2, h / 2);
    });
}

template <class Fill> bool Segment::Impl::write_picture(std::int64_t ns, Fill fill) {
    auto& v = video;
    std::int64_t start = start_ns.load();
    if (!v.ctx || start == INT64_MIN || failed)
        return false;
    std::lock_guard g(v.lock);
    std::int64_t pts = av_rescale(ns - start, kVideoBase.den, 1'000'000'000);
    if (pts <= v.last_pts || pts < 0)
        return false;
    if (av_frame_make_writable(v.yuv.get()) < 0)
        return false;
    fill(v.yuv.get());
    v.yuv->pts = pts;
    v.last_pts = pts;
    v.have_last = true;
    return encode_key_when_due(pts);
}

void Segment::keep_fragments(std::int64_t now_ns) {
    auto& v = m->video;
    std::int64_t start = m->start_ns.load();
    if (!v.ctx || start == INT64_MIN || m->failed)
        return;
    std::lock_guard g(v.lock);
    if (!v.have_last)
        return;
    std::int64_t pts = av_rescale(now_ns - start, kVideoBase.den, 1'000'000'000);
    if (!m->fragment_due(pts))
        return;
    // The screen has not changed: its last picture again, once just before now so that the closing fragment
    // lasts up to it, then as the key frame that opens the next one.
    // Frames keep the rate's spacing: a frame that came within it is followed by the next tick or frame.
    std::int64_t interval = kVideoBase.den / clamp_fps(m->spec.fps);
    if (pts - v.last_pts < interval)
        return;
    if (pts - interval >= v.last_pts + interval) {
        v.yuv->pts = pts - interval;
        v.last_pts = v.yuv->pts;
        if (!m->encode_video(v.yuv.get()))
            return;
    }
    v.yuv->pts = pts;
    v.last_pts = pts;
    m->encode_key_when_due(pts);
}

void Segment::close_fragment(std::int64_t now_ns) {
    auto& v = m->video;
    std::unique_lock<std::mutex> frames;
    if (v.ctx)
        frames = std::unique_lock(v.lock);
    std::int64_t start = m->start_ns.load();
    if (start == INT64_MIN || m->failed)
        return;
    if (v.ctx && v.have_last) {
        // A still screen wrote its last frame long ago: that picture again, so the fragment lasts to now.
        std::int64_t pts = av_rescale(now_ns - start, kVideoBase.den, 1'000'000'000);
        if (pts - v.last_pts >= kVideoBase.den / clamp_fps(m->spec.fps)) {
            v.yuv->pts = pts;
            v.last_pts = pts;
            if (!m->encode_video(v.yuv.get()))
                return;
        }
    }
    std::lock_guard g(m->mux_lock);
    if (m->failed)
        return;
    // The packets the muxer holds back for interleaving first, then the fragment itself.
    int err = av_interleaved_write_frame(m->oc, nullptr);
    if (err >= 0)
        err = av_write_frame(m->oc, nullptr);
    if (err < 0 || m->oc->pb->error < 0) {
        m->write_failed(m->oc->pb->error < 0 ? m->oc->pb->error : err);
        return;
    }
    m->next_fragment_keeps_times();
    if (!m->flush_file())
        return;
    v.key_next = v.ctx != nullptr;
}

void Segment::write_sound(SoundKind kind, const float* samples, std::int64_t frames, std::int64_t ns) {
    auto& s = m->sound[int(kind)];
    std::int64_t start = m->start_ns.load();
    if (!s.ctx || start == INT64_MIN || m->failed || frames <= 0)
        return;
    std::lock_guard g(s.lock);
    std::int64_t at = ns_to_samples(ns - start); // where the stamp puts the first sample
    std::int64_t gap = at - s.written;
    if (!s.anchored || gap > kDriftSamples || gap < -kDriftSamples) {
        // Re-anchor on the stamp: silence up to it, or the samples that lie before the written ones cut.
        s.anchored = true;
        s.lead = 0;
        if (gap > 0) {
            m->push_samples(s, nullptr, gap);
        } else if (gap < 0) {
            std::int64_t cut = std::min(-gap, frames);
            samples += cut * s.channels;
            frames -= cut;
        }
    } else {
        s.lead += (double(gap) - s.lead) * kFollowWeight;
        if (s.lead > kFollowBand) {
            m->push_samples(s, samples, 1); // the first sample twice
            s.lead -= 1;
        } else if (s.lead < -kFollowBand && frames > 1) {
            samples += s.channels; // the first sample left out
            --frames;
            s.lead += 1;
        }
    }
    if (frames <= 0)
        return;
    m->push_samples(s, samples, frames);
    s.wrote = true;
    m->encode_sound(s, false);
}

bool Segment::finish(std::int64_t end_ns) {
    std::int64_t start = m->start_ns.load();
    if (m->video.ctx) {
        auto& v = m->video;
        std::lock_guard g(v.lock);
        // The picture lasts to the end of the segment.
        std::int64_t end_pts = av_rescale(end_ns - start, kVideoBase.den, 1'000'000'000);
        if (v.have_last && end_pts > v.last_pts && !m->failed) {
            v.yuv->pts = end_pts;
            v.last_pts = end_pts;
            m->encode_video(v.yuv.get());
        }
        if (!m->failed)
            m->encode_video(nullptr);
    }
    for (auto& s : m->sound) {
        if (!s.ctx)
            continue;
        std::lock_guard g(s.lock);
        // Sound up to the end; a track that fell short is filled with silence so every track ends together.
        std::int64_t end = ns_to_samples(end_ns - start);
        if (s.anchored && end > s.written && end - s.written < kRate)
            m->push_samples(s, nullptr, end - s.written);
        if (!m->failed)
            m->encode_sound(s, true);
    }
    std::lock_guard g(m->mux_lock);
    if (!m->failed) {
        int err = av_write_trailer(m->oc);
        if (err < 0 || (m->oc->pb && m->oc->pb->error < 0))
            m->write_failed(m->oc->pb && m->oc->pb->error < 0 ? m->oc->pb->error : err);
    }
    if (m->oc->pb) {
        int err = avio_closep(&m->oc->pb);
        if (err < 0 && !m->failed)
            m->write_failed(err);
    }
    if (m->failed && m->hold >= 0 && m->kept_bytes > 0) {
        // A refused write may have left half a fragment: the file ends after its last whole one.
        if (ftruncate(m->hold, m->kept_bytes) != 0)
            m->kept_bytes = 0;
    }
    return !m->failed;
}

bool Segment::kept() const {
    std::lock_guard g(m->mux_lock);
    return m->failed && m->kept_bytes > m->header_bytes;
}

bool Segment::disk_full() const {
    return m->full;
}

std::optional<std::string> Segment::copy_out(const std::filesystem::path& to) const {
    if (m->hold < 0)
        return "not open";
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return av_error_text(AVERROR(errno));
    std::vector<char> buf(1 << 20);
    off_t at = 0;
    std::optional<std::string> error;
    for (;;) {
        ssize_t n = pread(m->hold, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = av_error_text(AVERROR(errno));
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, std::size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                error = av_error_text(AVERROR(errno));
                break;
            }
            done += w;
        }
        if (error)
            break;
        at += n;
    }
    if (close(out) != 0 && !error)
        error = av_error_text(AVERROR(errno));
    if (error) {
        std::error_code ec;
        std::filesystem::remove(to, ec);
    }
    return error;
}

void Segment::give_up_file() const {
    if (m->hold >= 0 && ftruncate(m->hold, 0) != 0) {
        // Nothing more to do: the copy is in place, the temporary stays for recovery.
    }
}

bool Segment::wrote_sys() const {
    return m->sound[0].wrote;
}
bool Segment::wrote_mic() const {
    return m->sound[1].wrote;
}
bool Segment::failed() const {
    return m->failed;
}
std::string Segment::detail() const {
    std::lock_guard g(m->mux_lock);
    return m->detail;
}
const std::filesystem::path& Segment::file() const {
    return m->spec.file;
}

} // namespace cvm::rec
