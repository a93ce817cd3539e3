/*
 * Turns a recorded file into one whose audio tracks are summed into a single stereo AAC track,
 * with the first real video stream copied without re-encoding unless only audio is wanted. mix
 * runs run_mix on a temporary path and renames the result. In run_mix an audio packet goes through
 * decode_into, which decodes and resamples it, and place, which puts it on its track's timeline;
 * emit then sums the stretch the tracks have in common and encode passes it to the muxer. The
 * tracks share one write position, pos, counted in 48 kHz samples.
 */
#include "record_mix.h"

#include "record_rules.h"
#include "record_segment.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cvm::rec {
namespace {

constexpr int kRate = 48000;
// The number of samples per channel in one AAC frame, about 21.3 ms at 48 kHz. The encoder takes a
// shorter frame only as its last.
constexpr int kFrame = 1024;

#ifdef CV_TEST_RECORDER
// Test hook: a mix made slow, milliseconds per packet read.
void slow_mix() {
    const char* v = std::getenv("KR_TEST_REC_MIX_MS");
    if (std::int64_t ms = v && *v ? std::atoll(v) : 0; ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
#else
constexpr void slow_mix() {}
#endif

// One audio stream of the source with its decoder, resampler and samples not yet mixed. left and
// right stay equally long, and emit moves head forward by as much as it erases, so end() does not
// change when samples are consumed.
struct Track {
    int index = -1;
    AVCodecContext* dec = nullptr;
    SwrContext* swr = nullptr;
    std::vector<float> left, right; // decoded samples from `head` on
    std::int64_t head = 0;          // sample position of left[0] on the file's timeline
    bool anchored = false, ended = false;

    ~Track() {
        avcodec_free_context(&dec);
        swr_free(&swr);
    }
    // One past the last sample held: head 1000 with 500 samples gives 1500.
    std::int64_t end() const { return head + std::int64_t(left.size()); }
};

struct Output {
    AVFormatContext* oc = nullptr;
    AVCodecContext* enc = nullptr;
    AVStream* audio = nullptr;
    AVStream* video = nullptr;
    // Covers the early returns of run_mix, where the file may still be open. After a normal close
    // pb is null, so it is not closed twice.
    ~Output() {
        avcodec_free_context(&enc);
        if (oc) {
            if (oc->pb)
                avio_closep(&oc->pb);
            avformat_free_context(oc);
        }
    }
};

struct Input {
    AVFormatContext* ic = nullptr;
    ~Input() { avformat_close_input(&ic); }
};

// Places decoded samples at their timestamp: a gap becomes silence, an overlap is cut.
void place(Track& t, std::int64_t at, const float* l, const float* r, std::int64_t n) {
    // The first samples set the track's origin, so a late start needs no silence in memory: emit
    // adds nothing for positions before head.
    if (!t.anchored) {
        t.anchored = true;
        t.head = at;
    }
    // With end() at 2048, samples for 3072 get 1024 zeros in front, while 1024 samples for 2000
    // lose their first 48. A jump of an hour or more is not filled; the samples then follow
    // directly.
    std::int64_t gap = at - t.end();
    if (gap > 0 && gap < std::int64_t(kRate) * 3600) {
        t.left.insert(t.left.end(), std::size_t(gap), 0.0f);
        t.right.insert(t.right.end(), std::size_t(gap), 0.0f);
    } else if (gap < 0) {
        std::int64_t cut = std::min(-gap, n);
        l += cut;
        r += cut;
        n -= cut;
    }
    t.left.insert(t.left.end(), l, l + n);
    t.right.insert(t.right.end(), r, r + n);
}

bool write_packet(Output& out, AVPacket* pkt) {
    // The muxer takes over the packet's reference and leaves pkt blank, so callers can reuse it.
    // It may hold packets back to interleave audio and video by time.
    return av_interleaved_write_frame(out.oc, pkt) >= 0;
}

// Sends one frame and then fetches packets until the encoder wants more input. A null frame starts
// the final drain, which ends with AVERROR_EOF; no frame may follow it.
bool encode(Output& out, AVFrame* frame) {
    if (avcodec_send_frame(out.enc, frame) < 0)
        return false;
    AVPacket* pkt = av_packet_alloc();
    bool ok = pkt != nullptr;
    while (ok) {
        int err = avcodec_receive_packet(out.enc, pkt);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            break;
        if (err < 0) {
            ok = false;
            break;
        }
        // The muxer may pick its own time base when the header is written, so the encoder's
        // 1/48000 units must be converted.
        av_packet_rescale_ts(pkt, out.enc->time_base, out.audio->time_base);
        pkt->stream_index = out.audio->index;
        ok = write_packet(out, pkt);
    }
    av_packet_free(&pkt);
    return ok;
}

// Emits mixed frames from `pos` while every live track has data for them (all that is left when `flush`).
bool emit(Output& out, std::vector<std::unique_ptr<Track>>& tracks, std::int64_t& pos, bool flush) {
    for (;;) {
        std::int64_t limit = INT64_MAX, last = 0;
        for (auto& t : tracks) {
            last = std::max(last, t->end());
            // A track without samples yet yields pos, which makes n zero and holds the output
            // until its start is known. With pos 1024 and ends at 5000 and 3000, one frame goes
            // out; then 952 samples remain before 3000, and the loop waits.
            if (!t->ended)
                limit = std::min(limit, t->anchored ? t->end() : pos);
        }
        // At the end the longest track decides, and shorter ones count as silence past their end.
        // This is also where a frame under 1024 samples can arise.
        if (flush)
            limit = last;
        std::int64_t n = std::min<std::int64_t>(kFrame, limit - pos);
        if (n <= 0 || (!flush && n < kFrame))
            return true;
        AVFrame* f = av_frame_alloc();
        if (!f)
            return false;
        f->nb_samples = int(n);
        f->format = AV_SAMPLE_FMT_FLTP;
        f->sample_rate = kRate;
        av_channel_layout_copy(&f->ch_layout, &out.enc->ch_layout);
        if (av_frame_get_buffer(f, 0) < 0) {
            av_frame_free(&f);
            return false;
        }
        auto* l = reinterpret_cast<float*>(f->data[0]);
        auto* r = reinterpret_cast<float*>(f->data[1]);
        // The new buffer is not zeroed, and the tracks are added onto it.
        std::fill(l, l + n, 0.0f);
        std::fill(r, r + n, 0.0f);
        for (auto& t : tracks) {
            for (std::int64_t i = 0; i < n; ++i) {
                std::int64_t at = pos + i - t->head;
                if (at >= 0 && at < std::int64_t(t->left.size())) {
                    l[i] += t->left[std::size_t(at)];
                    r[i] += t->right[std::size_t(at)];
                }
            }
        }
        // Sums can leave the valid range: 0.8 and 0.7 give 1.5, which becomes 1.0.
        for (std::int64_t i = 0; i < n; ++i) {
            l[i] = std::clamp(l[i], -1.0f, 1.0f);
            r[i] = std::clamp(r[i], -1.0f, 1.0f);
        }
        f->pts = pos;
        pos += n;
        // Drop what every track has consumed.
        for (auto& t : tracks) {
            // The lower bound protects a track that starts after pos, the upper one a track that
            // has already run out during the flush.
            std::int64_t used = std::clamp<std::int64_t>(pos - t->head, 0, std::int64_t(t->left.size()));
            if (used > 0) {
                t->left.erase(t->left.begin(), t->left.begin() + used);
                t->right.erase(t->right.begin(), t->right.begin() + used);
                t->head += used;
            }
        }
        bool ok = encode(out, f);
        av_frame_free(&f);
        if (!ok)
            return false;
    }
}

// Decodes one packet, or drains the decoder when pkt is null, and places the resampled result. It
// fails only when no frame can be allocated; the hole left by a skipped packet becomes silence
// once the next timestamp arrives.
bool decode_into(Track& t, AVStream* st, AVPacket* pkt) {
    if (avcodec_send_packet(t.dec, pkt) < 0 && pkt)
        return true; // a damaged packet is skipped
    AVFrame* frame = av_frame_alloc();
    if (!frame)
        return false;
    bool ok = true;
    while (avcodec_receive_frame(t.dec, frame) >= 0) {
        std::int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        // Converts stream time to 48 kHz samples: 44100 in units of 1/44100 becomes 48000. Without
        // a timestamp the samples follow the previous ones.
        std::int64_t at = ts != AV_NOPTS_VALUE ? av_rescale_q(ts, st->time_base, AVRational{1, kRate}) : t.end();
        // An upper bound that includes samples held in the resampler; swr_convert returns the real
        // count, and just that many are placed.
        int cap = swr_get_out_samples(t.swr, frame->nb_samples);
        std::vector<float> l(std::size_t(std::max(cap, 0))), r(l.size());
        std::uint8_t* planes[2] = {reinterpret_cast<std::uint8_t*>(l.data()), reinterpret_cast<std::uint8_t*>(r.data())};
        int n = swr_convert(t.swr, planes, cap, const_cast<const std::uint8_t**>(frame->extended_data),
                            frame->nb_samples);
        if (n > 0)
            place(t, at, l.data(), r.data(), n);
        av_frame_unref(frame);
    }
    av_frame_free(&frame);
    return ok;
}

bool run_mix(const std::string& source, const std::string& target, bool audio_only,
             const std::function<void(double)>& progress) {
    Input in;
    if (avformat_open_input(&in.ic, source.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(in.ic, nullptr) < 0)
        return false;
    int video = -1;
    std::vector<std::unique_ptr<Track>> tracks;
    for (unsigned i = 0; i < in.ic->nb_streams; ++i) {
        AVCodecParameters* par = in.ic->streams[i]->codecpar;
        // Cover art is also listed as a video stream and must not be taken for the picture. If
        // video stays -1, no packet's stream index matches it below.
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && video < 0 && !audio_only &&
            !(in.ic->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
            video = int(i);
        if (par->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        // A track that cannot be decoded fails the whole mix instead of going missing from the
        // result.
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (!codec)
            return false;
        auto t = std::make_unique<Track>();
        t->index = int(i);
        t->dec = avcodec_alloc_context3(codec);
        if (!t->dec || avcodec_parameters_to_context(t->dec, par) < 0 || avcodec_open2(t->dec, codec, nullptr) < 0)
            return false;
        t->dec->pkt_timebase = in.ic->streams[i]->time_base;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        if (swr_alloc_set_opts2(&t->swr, &stereo, AV_SAMPLE_FMT_FLTP, kRate, &t->dec->ch_layout,
                                t->dec->sample_fmt, t->dec->sample_rate, 0, nullptr) < 0)
            return false;
        // A mono microphone goes to both sides at its own level (the default centre mix lowers it 3 dB).
        av_opt_set_double(t->swr, "clev", 1.0, 0);
        // Options take effect here, so the centre level has to be set before this call.
        if (swr_init(t->swr) < 0)
            return false;
        tracks.push_back(std::move(t));
    }
    if (tracks.empty())
        return false;

    Output out;
    // The container is named explicitly, so the temporary file's extension plays no part.
    if (avformat_alloc_output_context2(&out.oc, nullptr, audio_only ? "ipod" : "mp4", target.c_str()) < 0)
        return false;
    if (video >= 0) {
        AVStream* in_st = in.ic->streams[video];
        out.video = avformat_new_stream(out.oc, nullptr);
        if (!out.video || avcodec_parameters_copy(out.video->codecpar, in_st->codecpar) < 0)
            return false;
        out.video->time_base = in_st->time_base;
    }
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    out.enc = aac ? avcodec_alloc_context3(aac) : nullptr;
    if (!out.enc)
        return false;
    out.enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    out.enc->sample_rate = kRate;
    av_channel_layout_default(&out.enc->ch_layout, 2);
    out.enc->bit_rate = 160'000;
    out.enc->time_base = AVRational{1, kRate};
    // MP4-type files keep the codec setup in their header rather than in the packets. The flag
    // must be set before the encoder is opened.
    if (out.oc->oformat->flags & AVFMT_GLOBALHEADER)
        out.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(out.enc, aac, nullptr) < 0)
        return false;
    out.audio = avformat_new_stream(out.oc, nullptr);
    if (!out.audio || avcodec_parameters_from_context(out.audio->codecpar, out.enc) < 0)
        return false;
    out.audio->time_base = out.enc->time_base;
    if (avio_open(&out.oc->pb, target.c_str(), AVIO_FLAG_WRITE) < 0)
        return false;
    AVDictionary* options = nullptr;
    // Moves the index to the front of the file so playback can start before all is loaded. The
    // data is shifted when the trailer is written, so that step takes longer on big files.
    av_dict_set(&options, "movflags", "faststart", 0);
    int err = avformat_write_header(out.oc, &options);
    av_dict_free(&options);
    if (err < 0)
        return false;

    AVPacket* pkt = av_packet_alloc();
    if (!pkt)
        return false;
    std::int64_t pos = 0;
    bool ok = true;
    // How far the mix is: the share of the source's bytes read.
    const std::int64_t size = in.ic->pb ? avio_size(in.ic->pb) : 0;
    // Starting at -1 makes the first packet report at once; later reports need a step of at least
    // 1 percent.
    double told = -1;
    while (ok && av_read_frame(in.ic, pkt) >= 0) {
        slow_mix();
        if (progress && size > 0) {
            double share = std::clamp(double(avio_tell(in.ic->pb)) / double(size), 0.0, 1.0);
            if (share - told >= 0.01) {
                told = share;
                progress(share);
            }
        }
        if (pkt->stream_index == video) {
            av_packet_rescale_ts(pkt, in.ic->streams[video]->time_base, out.video->time_base);
            pkt->stream_index = out.video->index;
            // The byte position belonged to the source file and means nothing in the new one.
            pkt->pos = -1;
            ok = write_packet(out, pkt);
        } else {
            for (auto& t : tracks)
                if (t->index == pkt->stream_index) {
                    ok = decode_into(*t, in.ic->streams[t->index], pkt) && emit(out, tracks, pos, false);
                    break;
                }
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    // Decoders can still hold samples after the last packet, so they are drained before the final
    // emit.
    for (auto& t : tracks) {
        if (ok)
            ok = decode_into(*t, in.ic->streams[t->index], nullptr);
        t->ended = true;
    }
    // The order matters: remaining samples first, then the encoder's drain, then the trailer,
    // which needs the packets written before it.
    ok = ok && emit(out, tracks, pos, true) && encode(out, nullptr);
    ok = ok && av_write_trailer(out.oc) >= 0;
    // Closes even after a failure, and counts an error here as one, because buffered data may be
    // written only now.
    if (out.oc->pb && avio_closep(&out.oc->pb) < 0)
        ok = false;
    return ok;
}

} // namespace

// Returns true once the finished file stands at destination. Until the rename, whatever was there
// stays untouched; after a failure the temporary file is removed.
bool mix(const std::string& source, const std::string& destination, bool audio_only,
         const std::function<void(double)>& progress) {
    if (source.empty() || destination.empty())
        return false;
    std::filesystem::path hidden = mix_temp_path(destination, long(getpid()));
    bool ok = false;
    try {
        // run_mix has closed its output when it returns, so the rename moves a complete file.
        ok = run_mix(source, hidden.string(), audio_only, progress);
    } catch (...) {
        ok = false;
    }
    std::error_code ec;
    if (ok) {
        std::filesystem::rename(hidden, destination, ec);
        ok = !ec;
    }
    if (!ok)
        std::filesystem::remove(hidden, ec);
    return ok;
}

} // namespace cvm::rec
