/*
 * Wraps FFmpeg for the converters: opening and describing a source, decoding one stream, encoding
 * sound as AAC and writing a file that appears only when complete. Setup steps throw Fail, while
 * the per-frame and per-packet calls return negative FFmpeg codes, so a loop can stop without
 * exceptions. FrameReader yields frames with times counted from the file's origin; audio_slice
 * says which samples of one lie in the range, and AacEncoder resamples and queues them until an
 * encoder frame is full. Output takes its streams first, then start, the packets and at last
 * commit; without commit its partial file is removed.
 */
#include "convert_av.h"

#include "convert_job.h"
#include "probe.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace cvm::av {

namespace fs = std::filesystem;

FramePtr new_frame() {
    FramePtr f(av_frame_alloc());
    if (!f)
        throw Fail("failed: " + av_error_text(AVERROR(ENOMEM)));
    return f;
}

PacketPtr new_packet() {
    PacketPtr p(av_packet_alloc());
    if (!p)
        throw Fail("failed: " + av_error_text(AVERROR(ENOMEM)));
    return p;
}

namespace {

void quiet_logs() {
    // Broken sources are expected; their complaints are answers, not log lines.
    static std::once_flag once;
    // The level is global to FFmpeg in this process, so setting it once is enough; call_once
    // covers jobs opening files at the same moment.
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

InputPtr open_input(const std::string& path) {
    quiet_logs();
    AVFormatContext* raw = nullptr;
    int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (rc < 0)
        fail_with("failed", rc);
    InputPtr fmt(raw);
    // As in the probe: stream info may fail on a damaged stream while the header stays usable; whether the
    // stream can be read is the decoder's answer ("read: ...").
    avformat_find_stream_info(fmt.get(), nullptr);
    return fmt;
}

} // namespace

Source open_source(const std::string& path) {
    Source s;
    s.fmt = open_input(path);
    AVFormatContext* fmt = s.fmt.get();
    double longest = 0;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        auto type = st->codecpar->codec_type;
        // A fallback for containers without a total length. A duration of 450,000 ticks at 1/90000
        // gives 5 seconds.
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
            longest = std::max(longest, finite_seconds(st->duration * av_q2d(st->time_base)));
        // A cover picture is stored as a video stream too, so it is passed over; otherwise a song
        // with artwork would count as a video. The first match of each kind is taken.
        if (type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) && s.video < 0)
            s.video = static_cast<int>(i);
        if (type == AVMEDIA_TYPE_AUDIO && s.audio < 0)
            s.audio = static_cast<int>(i);
    }
    double total = fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0
                       ? static_cast<double>(fmt->duration) / AV_TIME_BASE
                       : 0;
    s.duration = finite_seconds(total) > 0 ? finite_seconds(total) : longest;
    return s;
}

// The file's start time in ticks of this stream, to be subtracted from its timestamps. A container
// start of 1,400,000 microseconds becomes 126,000 at 1/90000. The container's start is preferred
// because it is shared by the streams and keeps sound and picture aligned; a stream's own start is
// the fallback.
std::int64_t file_origin(const AVFormatContext* fmt, const AVStream* s) {
    if (fmt->start_time != AV_NOPTS_VALUE)
        return av_rescale_q(fmt->start_time, AV_TIME_BASE_Q, s->time_base);
    return s->start_time != AV_NOPTS_VALUE ? s->start_time : 0;
}

const std::int32_t* display_matrix(const AVStream* s) {
    std::size_t size = 0;
    const auto* m = av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // The matrix is nine 32-bit values, so shorter data is treated as absent. The pointer leads
    // into the stream's own data and must not outlive the open file.
    return m && size >= 9 * sizeof(std::int32_t) ? reinterpret_cast<const std::int32_t*>(m) : nullptr;
}

// The average rate comes first, then the container's base rate; 30000/1001 gives about 29.97. Zero
// means unknown, so callers must test before dividing by it.
double nominal_fps(const AVStream* s) {
    AVRational r = s->avg_frame_rate;
    if (r.num <= 0 || r.den <= 0)
        r = s->r_frame_rate;
    double fps = r.num > 0 && r.den > 0 ? av_q2d(r) : 0;
    return std::isfinite(fps) && fps > 0 ? fps : 0;
}

FrameReader::FrameReader(const std::string& path, int index, double from) {
    m_fmt = open_input(path);
    if (index < 0 || index >= static_cast<int>(m_fmt->nb_streams))
        throw Fail("unsupported");
    // Packets of the other streams are dropped while reading, which spares work on files with
    // large video tracks.
    for (unsigned i = 0; i < m_fmt->nb_streams; ++i)
        m_fmt->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    m_stream = m_fmt->streams[index];
    const AVCodec* codec = avcodec_find_decoder(m_stream->codecpar->codec_id);
    if (!codec)
        throw Fail("unsupported");
    m_dec.reset(avcodec_alloc_context3(codec));
    if (!m_dec)
        fail_with("failed", AVERROR(ENOMEM));
    int rc = avcodec_parameters_to_context(m_dec.get(), m_stream->codecpar);
    if (rc < 0)
        fail_with("read", rc);
    m_dec->pkt_timebase = m_stream->time_base;
    // Zero lets FFmpeg choose the number of decoding threads.
    m_dec->thread_count = 0;
    rc = avcodec_open2(m_dec.get(), codec, nullptr);
    if (rc < 0)
        fail_with("read", rc);
    if (from > 0) {
        // Seeking needs the file's own timestamps, so the origin is added back: 2 seconds at
        // 1/90000 is 180,000 plus the origin. The backward flag lands at or before that point, so
        // the first frames can lie before the range and the caller has to trim them.
        auto ts = static_cast<std::int64_t>(from / av_q2d(m_stream->time_base)) +
                  file_origin(m_fmt.get(), m_stream);
        rc = av_seek_frame(m_fmt.get(), index, ts, AVSEEK_FLAG_BACKWARD);
        if (rc < 0)
            fail_with("read", rc);
    }
}

int FrameReader::next(AVFrame* frame) {
    while (true) {
        // The decoder is asked before a packet is read, since one packet can yield several frames;
        // reading first could offer it input it has no room for.
        int rc = avcodec_receive_frame(m_dec.get(), frame);
        if (rc == 0) {
            m_failures_in_row = 0;
            return 0;
        }
        if (rc == AVERROR_EOF)
            return AVERROR_EOF;
        // A frame the decoder could not make is left out and the stream goes on, as a player does; the
        // decoders answer damaged data with many codes (H.264's frame threads give -1), so only running out of
        // memory ends the job.
        if (rc != AVERROR(EAGAIN)) {
            // A decoder that keeps failing without being fed anything new is stuck, not skipping.
            if (rc == AVERROR(ENOMEM) || ++m_failures_in_row > 64)
                return rc;
            continue;
        }
        // The decoder wants input, so it is not stuck and the count starts anew. The limit thus
        // applies to failures without a packet in between: the 65th in a row is returned.
        m_failures_in_row = 0;
        if (m_draining)
            return AVERROR_EOF;
        rc = av_read_frame(m_fmt.get(), m_packet.get());
        if (rc == AVERROR_EOF) {
            m_draining = true;
            // A null packet tells the decoder that no more input comes. The loop then collects the
            // frames it still holds until it reports the end.
            avcodec_send_packet(m_dec.get(), nullptr);
            continue;
        }
        // A damaged packet in the container is skipped likewise; a file that can no longer be read ends it.
        if (rc == AVERROR_INVALIDDATA)
            continue;
        if (rc < 0)
            return rc;
        if (m_packet->stream_index == m_stream->index) {
            // Errors other than lack of memory are ignored here, so a packet the decoder rejects
            // is skipped and the next one read.
            rc = avcodec_send_packet(m_dec.get(), m_packet.get());
            if (rc == AVERROR(ENOMEM)) {
                av_packet_unref(m_packet.get());
                return rc;
            }
        }
        av_packet_unref(m_packet.get());
    }
}

// Gives the frame's time in seconds from the file's origin. It also moves the guess for a frame
// without a timestamp, so it should be called once per frame and in order. A 1024-sample frame at
// 1.0 s and 48,000 Hz, with no duration of its own, makes the next guess about 1.0213 s.
double FrameReader::seconds(const AVFrame* frame) {
    double t = m_next_guess;
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
        std::int64_t ts = frame->best_effort_timestamp - file_origin(m_fmt.get(), m_stream);
        t = ts * av_q2d(m_stream->time_base);
    }
    double length = 0;
    if (frame->pkt_duration > 0)
        length = frame->pkt_duration * av_q2d(m_stream->time_base);
    else if (m_dec->codec_type == AVMEDIA_TYPE_AUDIO && frame->sample_rate > 0)
        length = static_cast<double>(frame->nb_samples) / frame->sample_rate;
    else if (double fps = nominal_fps(m_stream); fps > 0)
        length = 1 / fps;
    m_next_guess = t + length;
    m_length = length;
    return t;
}

// Finds the samples of one frame that lie in [start, end). With a frame at 1.0 s, 1024 samples at
// 48,000 Hz and a range of 1.01 to 1.015 s, skip is 480 and keep is 240. A frame wholly before the
// range gets skip 1024 and keep 0; past_end tells the caller that it can stop reading.
Slice audio_slice(double frame_start, int samples, int rate, double start, double end) {
    Slice s;
    if (rate <= 0 || samples <= 0)
        return s;
    if (frame_start >= end) {
        s.past_end = true;
        return s;
    }
    auto index = [&](double t) {
        // Rounding instead of truncating keeps a boundary on its sample when the product comes out
        // a hair too low. Adjoining frames then neither repeat nor lose one.
        double i = std::round((t - frame_start) * rate);
        return static_cast<int>(std::clamp(i, 0.0, static_cast<double>(samples)));
    };
    s.skip = index(start);
    s.keep = index(end) - s.skip;
    if (s.keep < 0)
        s.keep = 0;
    return s;
}

AacEncoder::AacEncoder(int bit_rate, bool global_header) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec)
        throw Fail("unsupported");
    m_enc.reset(avcodec_alloc_context3(codec));
    if (!m_enc)
        fail_with("failed", AVERROR(ENOMEM));
    m_enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_enc->sample_rate = 44100;
    av_channel_layout_default(&m_enc->ch_layout, 2);
    m_enc->bit_rate = bit_rate;
    m_enc->profile = FF_PROFILE_AAC_LOW;
    // One tick per sample, so the timestamps given to the encoder are plain sample counts.
    m_enc->time_base = {1, 44100};
    if (global_header)
        m_enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(m_enc.get(), codec, nullptr) < 0)
        throw Fail("unsupported");
    // The queue bridges the uneven block sizes of the resampler and the fixed frame size of the
    // encoder. 4096 is just the initial room; writing more makes it grow.
    m_fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 4096);
    if (!m_fifo)
        fail_with("failed", AVERROR(ENOMEM));
}

AacEncoder::~AacEncoder() {
    swr_free(&m_swr);
    if (m_fifo)
        av_audio_fifo_free(m_fifo);
    av_channel_layout_uninit(&m_in_layout);
}

// Adds keep samples of the frame, from skip on, to the output. The time at is where they belong,
// in seconds from the start of the export; it serves to find gaps, and a value that is not finite
// turns that check off.
int AacEncoder::push(const AVFrame* frame, int skip, int keep, double at, const PacketSink& sink) {
    if (keep <= 0)
        return 0;
    // More than a frame's worth of missing sound: silence in its place (a small jitter is not a gap).
    if (std::isfinite(at)) {
        auto due = static_cast<std::int64_t>(std::llround(at * 44100));
        // Samples still inside the resampler count as delivered, or its delay would look like a
        // gap. With at 2.0 and 44,100 samples queued, 88,200 are due, so 44,100 of silence go in:
        // ten blocks of 4096 and one of 3140. A gap of an hour or more is not filled.
        std::int64_t missing = due - (m_queued + swr_samples());
        if (missing > 1024 && missing < 44100LL * 3600) {
            while (missing > 0) {
                int n = static_cast<int>(std::min<std::int64_t>(missing, 4096));
                std::uint8_t* quiet[2] = {};
                if (av_samples_alloc(quiet, nullptr, 2, n, AV_SAMPLE_FMT_FLTP, 0) < 0)
                    return AVERROR(ENOMEM);
                av_samples_set_silence(quiet, 0, n, 2, AV_SAMPLE_FMT_FLTP);
                int rc = av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(quiet), n);
                // Both channels share one allocation that begins at the first pointer, so freeing
                // that one frees the second too.
                av_freep(&quiet[0]);
                if (rc < 0)
                    return rc;
                m_queued += n;
                missing -= n;
                rc = encode_ready(false, sink);
                if (rc < 0)
                    return rc;
            }
        }
    }
    AVChannelLayout layout{};
    // Without a usable channel layout the resampler cannot be set up, so the usual layout for the
    // channel count is assumed, such as stereo for two.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0)
        av_channel_layout_default(&layout, std::max(frame->ch_layout.nb_channels, 1));
    else if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0)
        return AVERROR(ENOMEM);
    // A source may change its format midway; the resampler follows it.
    if (!m_swr || av_channel_layout_compare(&layout, &m_in_layout) != 0 || frame->sample_rate != m_in_rate ||
        frame->format != m_in_format) {
        if (m_swr) {
            int rc = encode_ready(false, sink);
            if (rc < 0) {
                av_channel_layout_uninit(&layout);
                return rc;
            }
        }
        swr_free(&m_swr);
        // The output side stays fixed at what the encoder was opened with; only the input side
        // follows the frame.
        int rc = swr_alloc_set_opts2(&m_swr, &m_enc->ch_layout, AV_SAMPLE_FMT_FLTP, 44100, &layout,
                                     static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                     nullptr);
        if (rc >= 0)
            rc = swr_init(m_swr);
        av_channel_layout_uninit(&m_in_layout);
        av_channel_layout_copy(&m_in_layout, &layout);
        m_in_rate = frame->sample_rate;
        m_in_format = frame->format;
        if (rc < 0) {
            av_channel_layout_uninit(&layout);
            // With no resampler left, the next frame is certain to try the setup again, even
            // though its format now equals the remembered one.
            swr_free(&m_swr);
            return rc;
        }
    }
    int channels = layout.nb_channels;
    av_channel_layout_uninit(&layout);

    auto fmt = static_cast<AVSampleFormat>(frame->format);
    int bytes = av_get_bytes_per_sample(fmt);
    const std::uint8_t* in[AV_NUM_DATA_POINTERS] = {};
    if (av_sample_fmt_is_planar(fmt)) {
        if (channels > AV_NUM_DATA_POINTERS && !frame->extended_data)
            return AVERROR(EINVAL);
        // Planar sound with many channels keeps its planes in extended_data.
        static thread_local std::vector<const std::uint8_t*> planes;
        planes.assign(static_cast<std::size_t>(channels), nullptr);
        for (int c = 0; c < channels; ++c)
            planes[static_cast<std::size_t>(c)] = frame->extended_data[c] + static_cast<std::size_t>(skip) * bytes;
        int out_max = swr_get_out_samples(m_swr, keep);
        std::uint8_t* out[2] = {};
        // An allocation of zero samples would be an error, hence at least one. The estimate is an
        // upper bound; got holds the true count.
        if (av_samples_alloc(out, nullptr, 2, std::max(out_max, 1), AV_SAMPLE_FMT_FLTP, 0) < 0)
            return AVERROR(ENOMEM);
        int got = swr_convert(m_swr, out, out_max, planes.data(), keep);
        int rc = got < 0 ? got : av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(out), got);
        av_freep(&out[0]);
        if (rc < 0)
            return rc;
        m_queued += got;
    } else {
        // Interleaved sound has one plane, so the offset covers all channels: skipping 480 stereo
        // float samples moves 3840 bytes, against 1920 in each plane of planar sound.
        in[0] = frame->data[0] + static_cast<std::size_t>(skip) * bytes * channels;
        int out_max = swr_get_out_samples(m_swr, keep);
        std::uint8_t* out[2] = {};
        if (av_samples_alloc(out, nullptr, 2, std::max(out_max, 1), AV_SAMPLE_FMT_FLTP, 0) < 0)
            return AVERROR(ENOMEM);
        int got = swr_convert(m_swr, out, out_max, in, keep);
        int rc = got < 0 ? got : av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(out), got);
        av_freep(&out[0]);
        if (rc < 0)
            return rc;
        // Counts samples at 44,100 Hz after resampling, the same unit in which the gap check
        // computes what is due.
        m_queued += got;
    }
    return encode_ready(false, sink);
}

std::int64_t AacEncoder::swr_samples() const {
    return m_swr ? swr_get_delay(m_swr, 44100) : 0;
}

// Encodes whole frames from the queue. When last is set, the shorter remainder goes too: 2500
// queued samples give frames of 1024, 1024 and 452, while without it the 452 wait for more sound.
int AacEncoder::encode_ready(bool last, const PacketSink& sink) {
    const int size = m_enc->frame_size > 0 ? m_enc->frame_size : 1024;
    while (av_audio_fifo_size(m_fifo) >= size || (last && av_audio_fifo_size(m_fifo) > 0)) {
        int n = std::min(size, av_audio_fifo_size(m_fifo));
        FramePtr f(av_frame_alloc());
        if (!f)
            return AVERROR(ENOMEM);
        f->nb_samples = n;
        f->format = AV_SAMPLE_FMT_FLTP;
        f->sample_rate = 44100;
        av_channel_layout_copy(&f->ch_layout, &m_enc->ch_layout);
        int rc = av_frame_get_buffer(f.get(), 0);
        if (rc < 0)
            return rc;
        if (av_audio_fifo_read(m_fifo, reinterpret_cast<void**>(f->data), n) < n)
            return AVERROR_BUG;
        // Timestamps follow from the samples encoded so far and not from the source, so they run
        // without gaps or steps back: 0, 1024, 2048.
        f->pts = m_pts;
        m_pts += n;
        rc = drain(f.get(), sink);
        if (rc < 0)
            return rc;
    }
    return 0;
}

// Sends one frame and passes on the packets that are ready, which may be none, as the encoder
// holds some back. A null frame ends the input and brings those out.
int AacEncoder::drain(AVFrame* frame, const PacketSink& sink) {
    int rc = avcodec_send_frame(m_enc.get(), frame);
    if (rc < 0)
        return rc;
    while (true) {
        rc = avcodec_receive_packet(m_enc.get(), m_packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return 0;
        if (rc < 0)
            return rc;
        rc = sink(m_packet.get());
        av_packet_unref(m_packet.get());
        if (rc < 0)
            return rc;
    }
}

// Empties the stages in the order the sound passes them: resampler, queue, encoder. Called once at
// the end, because the encoder takes no more frames after its null frame.
int AacEncoder::flush(const PacketSink& sink) {
    if (m_swr) {
        // What the resampler still holds.
        std::uint8_t* out[2] = {};
        int out_max = swr_get_out_samples(m_swr, 0);
        if (out_max > 0) {
            if (av_samples_alloc(out, nullptr, 2, out_max, AV_SAMPLE_FMT_FLTP, 0) < 0)
                return AVERROR(ENOMEM);
            // Null input makes the resampler release its delayed samples; without this the last
            // moment of sound would be missing.
            int got = swr_convert(m_swr, out, out_max, nullptr, 0);
            if (got > 0) {
                av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(out), got);
                m_queued += got;
            }
            av_freep(&out[0]);
        }
    }
    int rc = encode_ready(true, sink);
    if (rc < 0)
        return rc;
    return drain(nullptr, sink);
}

Output::Output(const fs::path& output, const char* format) : m_output(output), m_partial(partial_path(output)) {
    // A path without a file name would put the partial file into the working folder.
    if (output.filename().empty() || output.filename() == "." || output.filename() == "..") {
        m_partial.clear();
        fail_with("write", AVERROR(EINVAL));
    }
    sweep_dead_partials(output.parent_path());
    // Exclusive: two jobs never share a partial file; a name already taken is drawn again.
    int fd = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (attempt > 0)
            m_partial = partial_path(output);
        fd = ::open(m_partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (fd < 0) {
        // Saved first, since the calls that follow may change errno.
        int err = errno;
        m_partial.clear();
        fail_with("write", AVERROR(err));
    }
    ::close(fd);
    // The muxer is chosen by the given format name, so it does not depend on the ending of the
    // partial file.
    int rc = avformat_alloc_output_context2(&m_ctx, nullptr, format, m_partial.c_str());
    if (rc < 0 || !m_ctx)
        fail_with("failed", rc < 0 ? rc : AVERROR(ENOMEM));
}

// Closes the file before the context that holds its handle is freed. An export that was cancelled
// or failed before commit leaves no partial file behind, and a failure to remove it is ignored
// because a destructor must not throw.
Output::~Output() {
    if (m_ctx) {
        if (m_opened)
            avio_closep(&m_ctx->pb);
        avformat_free_context(m_ctx);
    }
    if (!m_committed && !m_partial.empty()) {
        std::error_code ec;
        fs::remove(m_partial, ec);
    }
}

AVStream* Output::add_stream() {
    AVStream* s = avformat_new_stream(m_ctx, nullptr);
    if (!s)
        throw Fail("unsupported");
    return s;
}

// Opens the partial file and writes the header. Streams have to be added and their parameters
// filled in by then, since the header describes them.
void Output::start(const char* option, const char* value) {
    int rc = avio_open(&m_ctx->pb, m_partial.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0)
        fail_with("write", rc);
    m_opened = true;
    AVDictionary* options = nullptr;
    av_dict_set(&options, option, value, 0);
    rc = avformat_write_header(m_ctx, &options);
    av_dict_free(&options);
    if (rc < 0)
        fail_with("write", rc);
}

int Output::write(AVPacket* packet) {
    // The muxer keeps a queue to order packets of several streams, so threads writing at once must
    // take turns.
    std::lock_guard lock(m_lock);
    return av_interleaved_write_frame(m_ctx, packet);
}

// Turns the partial file into the result. The trailer is written first, then the file is closed so
// that delayed write errors show, and only then is it renamed. The target path thus does not hold
// a half-written file, and an error before the last line still leaves the clean-up to the
// destructor.
void Output::commit() {
    int rc = 0;
    {
        std::lock_guard lock(m_lock);
        rc = av_write_trailer(m_ctx);
    }
    if (rc < 0)
        fail_with("failed", rc);
    rc = avio_closep(&m_ctx->pb);
    // Cleared even if closing failed, so that the destructor does not close it again.
    m_opened = false;
    if (rc < 0)
        fail_with("failed", rc);
    std::error_code ec;
    fs::rename(m_partial, m_output, ec);
    if (ec)
        throw Fail("failed: " + ec.message());
    m_committed = true;
}

void name_thread(const char* name) {
    // Linux allows 15 characters here; a longer name is refused and the thread keeps its old one,
    // as the result is not checked.
    pthread_setname_np(pthread_self(), name);
}

} // namespace cvm::av
