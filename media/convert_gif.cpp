// GIF making. The source is decoded once, forward from the range start; each wanted time t0 + i/fps takes the
// nearest decoded frame (the frame shown at that time, or the next one when it is nearer and within half a
// frame interval). Palettes: one per frame, in one pass (palettegen stats_mode=single, paletteuse new=1).
// A single palette for the whole range needs either every frame held until the palette exists or a second
// decode; per-frame palettes keep memory at a few frames whatever the length, decode once, and suit screen
// recordings whose colours change from scene to scene.
#include "convert_av.h"
#include "convert_job.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <string>

namespace cvm {
namespace {

using namespace av;

struct GraphFree {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};

// Quarter turns of a display matrix, clockwise, as the picture must be turned to stand upright.
int upright_turns(const std::int32_t* matrix) {
    if (!matrix)
        return 0;
    double angle = -av_display_rotation_get(matrix);
    if (!std::isfinite(angle))
        return 0;
    angle -= 360 * std::floor(angle / 360 + 0.9 / 360);
    return static_cast<int>(std::lround(angle / 90)) % 4;
}

} // namespace

// The filter chain after the source: scaled into the w x 4w box (never enlarged), turned upright, paletted.
std::string gif_filters(int width_limit, int turns) {
    // Scaling before turning costs less; a quarter turn swaps the box.
    int bw = turns % 2 ? 4 * width_limit : width_limit;
    int bh = turns % 2 ? width_limit : 4 * width_limit;
    std::string f = "scale=w='min(iw," + std::to_string(bw) + ")':h='min(ih," + std::to_string(bh) +
                    ")':force_original_aspect_ratio=decrease:flags=bicubic";
    if (turns == 1)
        f += ",transpose=clock";
    else if (turns == 2)
        f += ",hflip,vflip";
    else if (turns == 3)
        f += ",transpose=cclock";
    f += ",split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1";
    return f;
}

namespace {

class GifWriter {
  public:
    GifWriter(const Job& job, const AVFrame* first, AVRational sar, int width_limit, int turns)
        : m_output(open_output(job)) {
        m_graph.reset(avfilter_graph_alloc());
        if (!m_graph)
            fail_with("failed", AVERROR(ENOMEM));
        m_graph->nb_threads = 1;
        char args[256];
        std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/100:pixel_aspect=%d/%d",
                      first->width, first->height, first->format, sar.num > 0 ? sar.num : 1,
                      sar.den > 0 ? sar.den : 1);
        int rc = avfilter_graph_create_filter(&m_src, avfilter_get_by_name("buffer"), "in", args, nullptr,
                                              m_graph.get());
        if (rc < 0)
            fail_with("failed", rc);
        rc = avfilter_graph_create_filter(&m_sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                          m_graph.get());
        if (rc < 0)
            fail_with("failed", rc);
        AVFilterInOut* outputs = avfilter_inout_alloc();
        AVFilterInOut* inputs = avfilter_inout_alloc();
        if (!outputs || !inputs) {
            avfilter_inout_free(&outputs);
            avfilter_inout_free(&inputs);
            fail_with("failed", AVERROR(ENOMEM));
        }
        outputs->name = av_strdup("in");
        outputs->filter_ctx = m_src;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = m_sink;
        std::string chain = gif_filters(width_limit, turns);
        rc = avfilter_graph_parse_ptr(m_graph.get(), chain.c_str(), &inputs, &outputs, nullptr);
        avfilter_inout_free(&outputs);
        avfilter_inout_free(&inputs);
        if (rc < 0)
            fail_with("failed", rc);
        rc = avfilter_graph_config(m_graph.get(), nullptr);
        if (rc < 0)
            fail_with("failed", rc);
    }

    // Frame i, shown from round(100 i / fps) centiseconds on.
    void add(AVFrame* frame, std::int64_t start_cs) {
        frame->pts = start_cs;
        int rc = av_buffersrc_write_frame(m_src, frame);
        if (rc < 0)
            fail_with("failed", rc);
        pull();
    }

    void finish(std::int64_t end_cs) {
        int rc = av_buffersrc_add_frame(m_src, nullptr);
        if (rc < 0)
            fail_with("failed", rc);
        pull();
        if (!m_enc)
            throw Fail("empty");
        encode(nullptr);
        if (m_held) {
            m_held->duration = end_cs - m_held->pts;
            write_held();
        }
        try {
            m_output->commit();
        } catch (const Fail&) {
            throw Fail("write");
        }
    }

  private:
    static std::unique_ptr<Output> open_output(const Job& job) {
        try {
            return std::make_unique<Output>(job.output, "gif");
        } catch (const Fail&) {
            throw Fail("write");
        }
    }

    void pull() {
        FramePtr out = new_frame();
        while (true) {
            int rc = av_buffersink_get_frame(m_sink, out.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return;
            if (rc < 0)
                fail_with("failed", rc);
            if (!m_enc)
                open_encoder(out.get());
            encode(out.get());
            av_frame_unref(out.get());
        }
    }

    void open_encoder(const AVFrame* f) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_GIF);
        if (!codec)
            throw Fail("unsupported");
        m_enc.reset(avcodec_alloc_context3(codec));
        if (!m_enc)
            fail_with("failed", AVERROR(ENOMEM));
        m_enc->width = f->width;
        m_enc->height = f->height;
        m_enc->pix_fmt = AV_PIX_FMT_PAL8;
        m_enc->time_base = {1, 100};
        if (avcodec_open2(m_enc.get(), codec, nullptr) < 0)
            throw Fail("unsupported");
        AVStream* st = m_output->add_stream();
        if (avcodec_parameters_from_context(st->codecpar, m_enc.get()) < 0)
            throw Fail("unsupported");
        st->time_base = {1, 100};
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "loop", "0", 0); // repeat without end
        try {
            m_output->start(&opts);
        } catch (const Fail&) {
            av_dict_free(&opts);
            throw Fail("write");
        }
        av_dict_free(&opts);
        m_stream = st;
    }

    void encode(AVFrame* f) {
        int rc = avcodec_send_frame(m_enc.get(), f);
        if (rc < 0)
            fail_with("failed", rc);
        PacketPtr pkt = new_packet();
        while (true) {
            rc = avcodec_receive_packet(m_enc.get(), pkt.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return;
            if (rc < 0)
                fail_with("failed", rc);
            pending(pkt.get());
        }
    }

    // A packet's delay is known only when the next one's start is: each is written one step late.
    void pending(AVPacket* pkt) {
        if (m_held) {
            m_held->duration = pkt->pts - m_held->pts;
            write_held();
        }
        m_held = new_packet();
        av_packet_move_ref(m_held.get(), pkt);
    }

    void write_held() {
        m_held->stream_index = m_stream->index;
        av_packet_rescale_ts(m_held.get(), {1, 100}, m_stream->time_base);
        int rc = m_output->write(m_held.get());
        m_held.reset();
        if (rc < 0)
            fail_with("failed", rc);
    }

    std::unique_ptr<Output> m_output;
    std::unique_ptr<AVFilterGraph, GraphFree> m_graph;
    AVFilterContext* m_src = nullptr;
    AVFilterContext* m_sink = nullptr;
    CodecPtr m_enc;
    AVStream* m_stream = nullptr;
    PacketPtr m_held;
};

} // namespace

void make_gif(const Job& job, Reporter& reporter) {
    Source src = open_source(job.input);
    if (src.video < 0)
        throw Fail("noVideo");
    TimeRange range = job_range(src.duration, job.start, job.end);
    GifPlan plan = gif_plan(job.gif_fps, job.gif_width, range.duration);
    if (plan.frames <= 0)
        throw Fail("empty");
    const AVStream* vin = src.fmt->streams[src.video];
    int turns = upright_turns(display_matrix(vin));
    AVRational sar = vin->sample_aspect_ratio.num > 0 ? vin->sample_aspect_ratio
                                                       : vin->codecpar->sample_aspect_ratio;
    src.fmt.reset();

    FrameReader reader(job.input, src.video, range.start);
    const double t0 = range.start;
    const double half = 0.5 / plan.fps;
    auto target = [&](int i) { return t0 + static_cast<double>(i) / plan.fps; };
    auto start_cs = [&](int i) { return std::llround(100.0 * i / plan.fps); };

    std::unique_ptr<GifWriter> writer;
    FramePtr prev = new_frame();
    FramePtr cur = new_frame();
    bool have_prev = false;
    double prev_t = 0, prev_end = 0;
    int i = 0;

    auto check = [&] {
        if (reporter.cancelled())
            throw Fail("cancelled");
        reporter.report(static_cast<double>(i) / plan.frames * 0.95);
        if (reporter.cancelled())
            throw Fail("cancelled");
    };
    auto emit = [&](AVFrame* f) {
        if (!writer)
            writer = std::make_unique<GifWriter>(job, f, sar, plan.width_limit, turns);
        writer->add(f, start_cs(i));
    };
    // Target i, given the frame shown before it (if any) and the next decoded one (if any).
    auto settle = [&](AVFrame* next, double next_t) {
        double t = target(i);
        bool prev_fits = have_prev && (t < prev_end || t - prev_t <= half);
        bool next_fits = next && next_t - t <= half;
        if (next_fits && (!prev_fits || next_t - t < t - prev_t))
            emit(next);
        else if (prev_fits)
            emit(prev.get());
        // Neither: this frame is left out and the one before stays on screen longer.
    };

    check();
    while (i < plan.frames) {
        int rc = reader.next(cur.get());
        if (rc == AVERROR_EOF)
            break;
        if (rc < 0)
            fail_with("failed", rc);
        double t = reader.seconds(cur.get());
        double end = t + reader.length();
        while (i < plan.frames && target(i) < t - 1e-9) {
            settle(cur.get(), t);
            ++i;
            if (i < plan.frames)
                check();
        }
        av_frame_unref(prev.get());
        av_frame_move_ref(prev.get(), cur.get());
        have_prev = true;
        prev_t = t;
        prev_end = end;
        if (t >= range.end() + half)
            break;
    }
    while (i < plan.frames) {
        settle(nullptr, 0);
        ++i;
        if (i < plan.frames)
            check();
    }
    if (!writer)
        throw Fail("empty");
    writer->finish(start_cs(plan.frames));
}

} // namespace cvm
