/*
 * Opens a media file or a block of bytes with FFmpeg and condenses it into one flat record of
 * duration, displayed size, frame rate, tracks, codec and playability. probe_file and probe_memory
 * differ only in how they open the input; both hand the open context to probe_context, and
 * probe_reply turns the record into JSON. An input that cannot be opened gives a default record
 * instead of an error. Each probe owns its context and shares only FFmpeg's log level, so probes
 * can run side by side.
 */
#include "probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
}

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace cvm {
namespace {

// Bounded probing: a hostile or huge file never makes the probe read more than this.
constexpr const char* kProbeSize = "5000000";       // bytes
constexpr const char* kAnalyzeDuration = "5000000"; // microseconds

// The level belongs to the whole process, so it also quiets any other user of the same libavutil.
void quiet_logs() {
    static std::once_flag once;
    // Probing arbitrary files is expected to meet broken ones; their complaints are not ours to print.
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

struct FormatCloser {
    // avformat_close_input wants the pointer's address because it sets it to null; here that is
    // only the local copy.
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// Shows that a decoder exists and accepts the stream's parameters; no frame is decoded.
bool decoder_opens(const AVCodecParameters* par) {
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
        return false;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx)
        return false;
    bool ok = avcodec_parameters_to_context(ctx, par) >= 0 && avcodec_open2(ctx, codec, nullptr) >= 0;
    avcodec_free_context(&ctx);
    return ok;
}

// The file's own tag wins, even when its text turns out empty. Only a tag of 0 leads to the codec
// id.
std::string codec_text(const AVCodecParameters* par) {
    if (par->codec_tag != 0)
        return fourcc_text(par->codec_tag);
    // Containers without sample entries: the entry an MPEG-4 file would carry for the same stream.
    switch (par->codec_id) {
    case AV_CODEC_ID_H264:
        return "avc1";
    case AV_CODEC_ID_HEVC:
        return "hvc1";
    case AV_CODEC_ID_MPEG4:
        return "mp4v";
    default:
        return "";
    }
}

// Units times time base: 90000 units of 1/90000 s are 1 s. An unknown length or a zero denominator
// gives 0.
double stream_seconds(const AVStream* s) {
    if (s->duration == AV_NOPTS_VALUE || s->duration <= 0 || s->time_base.den == 0)
        return 0;
    return static_cast<double>(s->duration) * av_q2d(s->time_base);
}

// Expects an opened context and leaves closing it to the caller. The first real video stream and
// the first audio stream stand for the file, while every stream counts towards the longest
// duration.
Probe probe_context(AVFormatContext* fmt) {
    Probe p;
    // Stream info may still fail on a damaged file; what the header gave stays usable.
    avformat_find_stream_info(fmt, nullptr);

    double longest = 0;
    const AVStream* video = nullptr;
    const AVStream* audio = nullptr;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* s = fmt->streams[i];
        longest = std::max(longest, finite_seconds(stream_seconds(s)));
        auto type = s->codecpar->codec_type;
        // Cover art of an MP3 or M4A is a picture, not a video track.
        if (type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC) && !video)
            video = s;
        if (type == AVMEDIA_TYPE_AUDIO && !audio)
            audio = s;
    }
    // The container's duration is in microseconds, so 2500000 is 2.5 s. When it is missing, the
    // longest stream takes its place.
    double total = fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0
                       ? static_cast<double>(fmt->duration) / AV_TIME_BASE
                       : 0;
    p.duration = finite_seconds(total) > 0 ? finite_seconds(total) : longest;

    p.has_audio = audio != nullptr;
    if (video) {
        p.has_video = true;
        const AVCodecParameters* par = video->codecpar;
        const auto* matrix = reinterpret_cast<const std::int32_t*>(
            av_stream_get_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
        displayed_size(std::max(par->width, 0), std::max(par->height, 0), matrix, p.width, p.height);
        AVRational rate = video->avg_frame_rate;
        // An unknown average rate falls back to the stream's base rate, and if that is unusable
        // too, to 0.
        if (rate.num <= 0 || rate.den <= 0)
            rate = video->r_frame_rate;
        double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
        // The frame rate is a single-precision value in the reply's source record, widened on the way out.
        p.fps = std::isfinite(fps) ? static_cast<double>(static_cast<float>(fps)) : 0;
        p.codec = codec_text(par);
    }
    if (video || audio) {
        // Every chosen track must be decodable: a file whose video opens but whose audio does not
        // is not playable.
        p.playable = (!video || decoder_opens(video->codecpar)) && (!audio || decoder_opens(audio->codecpar));
    }
    return p;
}

// The caller frees the dictionary. avformat_open_input swaps it for one with the options it did
// not use, so it has to be freed after the call on success and failure alike.
AVDictionary* probe_options() {
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "probesize", kProbeSize, 0);
    av_dict_set(&opts, "analyzeduration", kAnalyzeDuration, 0);
    return opts;
}

// Borrows the bytes, which must outlive the AVIOContext reading them. The position stays between 0
// and size.
struct Memory {
    const std::uint8_t* data;
    std::int64_t size;
    std::int64_t pos = 0;
};

int read_memory(void* opaque, std::uint8_t* buf, int size) {
    auto* m = static_cast<Memory*>(opaque);
    std::int64_t left = m->size - m->pos;
    if (left <= 0)
        return AVERROR_EOF;
    // The minimum is taken in 64 bits before narrowing. A 10000-byte input read in blocks of 4096
    // gives 4096, 4096 and 1808, then AVERROR_EOF.
    int n = static_cast<int>(std::min<std::int64_t>(left, size));
    std::memcpy(buf, m->data + m->pos, static_cast<std::size_t>(n));
    m->pos += n;
    return n;
}

std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence) {
    auto* m = static_cast<Memory*>(opaque);
    // AVSEEK_SIZE only asks for the size, so the position must not move.
    if (whence & AVSEEK_SIZE)
        return m->size;
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = m->pos;
        break;
    case SEEK_END:
        base = m->size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    // The base is never negative, so only a positive offset can overflow the sum.
    if ((offset > 0 && base > INT64_MAX - offset))
        return AVERROR(EINVAL);
    std::int64_t to = base + offset;
    // The end itself is a valid position, where the next read reports the end of file. A refused
    // seek leaves the position as it was.
    if (to < 0 || to > m->size)
        return AVERROR(EINVAL);
    m->pos = to;
    return to;
}

} // namespace

std::string fourcc_text(std::uint32_t tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        // The lowest byte is the first character, so 0x31637661 reads "avc1". One byte above 127
        // discards the whole text.
        auto c = static_cast<unsigned char>((tag >> (8 * i)) & 0xff);
        if (c > 127)
            return "";
        s += static_cast<char>(c);
    }
    auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Movement entries are left out, as they do not change the size. Absolute values are needed
// because turns have negative entries: b = 1 and c = -1 make 1080 x 1920 out of 1920 x 1080.
void displayed_size(double w, double h, const std::int32_t* matrix, double& out_w, double& out_h) {
    double a = 1, b = 0, c = 0, d = 1;
    if (matrix) {
        a = matrix[0] / 65536.0;
        b = matrix[1] / 65536.0;
        c = matrix[3] / 65536.0;
        d = matrix[4] / 65536.0;
    }
    // The bounding box of the rectangle (0, 0, w, h) under x' = a x + c y, y' = b x + d y.
    double bw = std::fabs(a) * w + std::fabs(c) * h;
    double bh = std::fabs(b) * w + std::fabs(d) * h;
    out_w = std::isfinite(bw) ? std::round(bw) : 0;
    out_h = std::isfinite(bh) ? std::round(bh) : 0;
}

double finite_seconds(double seconds) {
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

Probe probe_file(const std::string& path) {
    quiet_logs();
    AVFormatContext* raw = nullptr;
    AVDictionary* opts = probe_options();
    int rc = avformat_open_input(&raw, path.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    // A failed open has already freed the context, so returning here leaks nothing.
    if (rc < 0 || !raw)
        return {};
    FormatPtr fmt(raw);
    return probe_context(fmt.get());
}

Probe probe_memory(std::span<const std::uint8_t> bytes) {
    quiet_logs();
    Memory mem{bytes.data(), static_cast<std::int64_t>(bytes.size())};
    constexpr int kBuffer = 4096;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBuffer));
    if (!buffer)
        return {};
    AVIOContext* io = avio_alloc_context(buffer, kBuffer, 0, &mem, read_memory, nullptr, seek_memory);
    if (!io) {
        // The buffer belongs to this function until an AVIOContext has taken it over.
        av_free(buffer);
        return {};
    }
    Probe p;
    AVFormatContext* raw = avformat_alloc_context();
    if (raw) {
        raw->pb = io;
        // Marks the reader as the caller's, so closing the format context leaves it alone.
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;
        AVDictionary* opts = probe_options();
        int rc = avformat_open_input(&raw, nullptr, nullptr, &opts);
        av_dict_free(&opts);
        if (rc >= 0 && raw) {
            // The inner scope closes the format context before its reader is freed below.
            FormatPtr fmt(raw);
            p = probe_context(fmt.get());
        }
    }
    // Frees the buffer through io because libavformat may have replaced the one allocated above;
    // avio_context_free does not release it.
    av_freep(&io->buffer);
    avio_context_free(&io);
    return p;
}

nlohmann::json probe_reply(const Probe& p) {
    // One track of either kind is enough for "ok", and all nine keys are present even when nothing
    // was found.
    return {{"ok", p.has_video || p.has_audio},
            {"duration", p.duration},
            {"width", p.width},
            {"height", p.height},
            {"fps", p.fps},
            {"hasVideo", p.has_video},
            {"hasAudio", p.has_audio},
            {"playable", p.playable},
            {"codec", p.codec}};
}

} // namespace cvm
