// GIF making. The source is decoded forward from the range start; each wanted time t0 + i/fps takes the
// nearest decoded frame (the frame shown at that time, or the next one when it is nearer and within half a
// frame interval), never a seek per frame.
// Palette: one for the whole range, in two passes over the source (palettegen, then paletteuse). Held in
// one filter graph, a single palette would keep every frame until the palette exists; a second decode keeps
// memory at a few frames whatever the length. Against a palette per frame (one pass) it costs a second decode
// but is faster in all (a new palette's colour lookup is rebuilt per frame, ~17 ms even for tiny frames) and
// writes smaller files: frames sharing a palette let the encoder keep unchanged pixels transparent.
#include "convert_av.h"
#include "convert_job.h"

#include "convert_filters.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

namespace cvm {
namespace {

using namespace av;

const Filters& lavfi() {
    const Filters* f = filters();
    if (!f)
        throw Fail("unsupported");
    return *f;
}

struct GraphFree {
    void operator()(AVFilterGraph* g) const { lavfi().graph_free(&g); }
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

// The picture chain: scaled into the w x 4w box (never enlarged), then turned upright.
std::string gif_picture_filters(int width_limit, int turns) {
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
    return f;
}

namespace {

// A filter graph with named buffer sources and one sink.
class Graph {
  public:
    Graph() : m_graph(lavfi().graph_alloc()) {
        if (!m_graph)
            fail_with("failed", AVERROR(ENOMEM));
        // Slices on all cores, as the ffmpeg command's filter graph does (the scaler is most of the work).
        m_graph->nb_threads = 0;
    }
    AVFilterContext* source(const char* name, const AVFrame* like, AVRational sar) {
        char args[256];
        std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/100:pixel_aspect=%d/%d",
                      like->width, like->height, like->format, sar.num > 0 ? sar.num : 1,
                      sar.den > 0 ? sar.den : 1);
        AVFilterContext* ctx = nullptr;
        int rc = lavfi().create_filter(&ctx, lavfi().get_by_name("buffer"), name, args, nullptr,
                                              m_graph.get());
        if (rc < 0)
            fail_with("failed", rc);
        AVFilterInOut* io = lavfi().inout_alloc();
        if (!io)
            fail_with("failed", AVERROR(ENOMEM));
        io->name = av_strdup(name);
        io->filter_ctx = ctx;
        io->next = m_outputs;
        m_outputs = io;
        return ctx;
    }
    void build(const std::string& chain) {
        int rc = lavfi().create_filter(&m_sink, lavfi().get_by_name("buffersink"), "out", nullptr,
                                              nullptr, m_graph.get());
        if (rc < 0)
            fail_with("failed", rc);
        AVFilterInOut* inputs = lavfi().inout_alloc();
        if (!inputs)
            fail_with("failed", AVERROR(ENOMEM));
        inputs->name = av_strdup("out");
        inputs->filter_ctx = m_sink;
        rc = lavfi().parse_ptr(m_graph.get(), chain.c_str(), &inputs, &m_outputs, nullptr);
        lavfi().inout_free(&inputs);
        if (rc < 0)
            fail_with("failed", rc);
        rc = lavfi().config(m_graph.get(), nullptr);
        if (rc < 0)
            fail_with("failed", rc);
    }
    ~Graph() {
        if (m_outputs)
            lavfi().inout_free(&m_outputs);
    }
    // Every frame the sink has, to `take`.
    void drain(const std::function<void(AVFrame*)>& take) {
        FramePtr out = new_frame();
        while (true) {
            int rc = lavfi().sink_get_frame(m_sink, out.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return;
            if (rc < 0)
                fail_with("failed", rc);
            take(out.get());
            av_frame_unref(out.get());
        }
    }
    // Filtered at once: without PUSH the source queues every frame until the sink is read, which for the
    // palette pass (nothing comes out before the end) would hold the whole range.
    static void push(AVFilterContext* src, AVFrame* frame) {
        int rc = lavfi().src_add_frame(src, frame, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
        if (rc < 0)
            fail_with("failed", rc);
    }

  private:
    std::unique_ptr<AVFilterGraph, GraphFree> m_graph;
    AVFilterInOut* m_outputs = nullptr;
    AVFilterContext* m_sink = nullptr;
};

// The GIF file: encoder and muxer; each frame's delay is the distance to the next frame's start.
class GifFile {
  public:
    explicit GifFile(const Job& job) {
        try {
            m_output = std::make_unique<Output>(job.output, "gif");
        } catch (const Fail&) {
            throw Fail("write");
        }
    }

    void add(const AVFrame* f) {
        if (!m_enc)
            open(f);
        encode(f);
    }

    void finish(std::int64_t end_cs) {
        if (!m_enc)
            throw Fail("empty");
        encode(nullptr);
        if (m_held) {
            m_held->duration = end_cs - m_held->pts;
            // The muxer gives the last frame the delay before it, which a single frame does not have (it got 0
            // and played as fast as the viewer can): tell it the last frame's own time.
            if (av_opt_set_int(m_output->context()->priv_data, "final_delay",
                               std::clamp<std::int64_t>(m_held->duration, 0, 65535), 0) < 0)
                throw Fail("unsupported");
            write_held();
        }
        try {
            m_output->commit();
        } catch (const Fail&) {
            throw Fail("write");
        }
    }

  private:
    void open(const AVFrame* f) {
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
        try {
            m_output->start("loop", "0"); // repeat without end
        } catch (const Fail&) {
            throw Fail("write");
        }
        m_stream = st;
    }

    void encode(const AVFrame* f) {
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
            // A packet's delay is known only when the next one's start is: each is written one step late.
            if (m_held) {
                m_held->duration = pkt->pts - m_held->pts;
                write_held();
            }
            m_held = new_packet();
            av_packet_move_ref(m_held.get(), pkt.get());
        }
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
    CodecPtr m_enc;
    AVStream* m_stream = nullptr;
    PacketPtr m_held;
};

struct Pass {
    const Job& job;
    int stream;
    TimeRange range;
    GifPlan plan;
    Reporter& reporter;
    double progress_from; // this pass's share of the 0..0.95 the frames report
    double progress_span;
};

// One forward decode of the range: calls take(frame, i) for each GIF frame i that gets a picture, and
// reports before each frame. Returns how many frames got one.
int select_frames(const Pass& pass, const std::function<void(AVFrame*, int)>& take) {
    FrameReader reader(pass.job.input, pass.stream, pass.range.start);
    const int n = pass.plan.frames;
    const double t0 = pass.range.start;
    const double half = 0.5 / pass.plan.fps;
    auto target = [&](int i) { return t0 + static_cast<double>(i) / pass.plan.fps; };

    FramePtr prev = new_frame();
    FramePtr cur = new_frame();
    bool have_prev = false;
    double prev_t = 0, prev_end = 0;
    int i = 0, taken = 0;

    auto check = [&] {
        if (pass.reporter.cancelled())
            throw Fail("cancelled");
        double f = pass.progress_from + pass.progress_span * static_cast<double>(i) / n;
        pass.reporter.report(f * 0.95);
        if (pass.reporter.cancelled())
            throw Fail("cancelled");
    };
    // Target i, given the frame shown before it (if any) and the next decoded one (if any).
    auto settle = [&](AVFrame* next, double next_t) {
        double t = target(i);
        bool prev_fits = have_prev && (t < prev_end || t - prev_t <= half);
        bool next_fits = next && next_t - t <= half;
        AVFrame* pick = nullptr;
        if (next_fits && (!prev_fits || next_t - t < t - prev_t))
            pick = next;
        else if (prev_fits)
            pick = prev.get();
        // Neither: this frame is left out and the one before stays on screen longer.
        if (pick) {
            take(pick, i);
            ++taken;
        }
        ++i;
        if (i < n)
            check();
    };

    check();
    while (i < n) {
        int rc = reader.next(cur.get());
        if (rc == AVERROR_EOF)
            break;
        if (rc < 0)
            fail_with("failed", rc);
        double t = reader.seconds(cur.get());
        double end = t + reader.length();
        while (i < n && target(i) < t - 1e-9)
            settle(cur.get(), t);
        av_frame_unref(prev.get());
        av_frame_move_ref(prev.get(), cur.get());
        have_prev = true;
        prev_t = t;
        prev_end = end;
        if (t >= pass.range.end() + half)
            break;
    }
    while (i < n)
        settle(nullptr, 0);
    return taken;
}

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
    const std::string picture = gif_picture_filters(plan.width_limit, upright_turns(display_matrix(vin)));
    AVRational sar = vin->sample_aspect_ratio.num > 0 ? vin->sample_aspect_ratio
                                                       : vin->codecpar->sample_aspect_ratio;
    const int stream = src.video;
    src.fmt.reset();
    auto start_cs = [&](int i) { return std::llround(100.0 * i / plan.fps); };

    // The file first: a folder that cannot take it answers before any decoding.
    GifFile file(job);

    // Pass 1: the range's palette.
    std::unique_ptr<Graph> gen;
    AVFilterContext* gen_in = nullptr;
    int found = select_frames({job, stream, range, plan, reporter, 0.0, 0.5}, [&](AVFrame* f, int i) {
        if (!gen) {
            gen = std::make_unique<Graph>();
            gen_in = gen->source("in", f, sar);
            gen->build("[in]" + picture + ",palettegen[out]");
        }
        f->pts = start_cs(i);
        Graph::push(gen_in, f);
    });
    if (found == 0)
        throw Fail("empty");
    Graph::push(gen_in, nullptr);
    FramePtr palette;
    gen->drain([&](AVFrame* p) {
        if (!palette) {
            palette = new_frame();
            av_frame_move_ref(palette.get(), p);
        }
    });
    gen.reset();
    if (!palette)
        throw Fail("failed: ");

    // Pass 2: each frame mapped onto it and written.
    std::unique_ptr<Graph> use;
    AVFilterContext* use_in = nullptr;
    auto write = [&](AVFrame* out) { file.add(out); };
    select_frames({job, stream, range, plan, reporter, 0.5, 0.5}, [&](AVFrame* f, int i) {
        if (!use) {
            use = std::make_unique<Graph>();
            use_in = use->source("in", f, sar);
            AVFilterContext* pal = use->source("pal", palette.get(), {1, 1});
            use->build("[in]" + picture + "[x];[x][pal]paletteuse[out]");
            palette->pts = 0;
            Graph::push(pal, palette.get());
            Graph::push(pal, nullptr);
        }
        f->pts = start_cs(i);
        Graph::push(use_in, f);
        use->drain(write);
    });
    if (!use)
        throw Fail("empty");
    Graph::push(use_in, nullptr);
    use->drain(write);
    file.finish(start_cs(plan.frames));
}

} // namespace cvm
