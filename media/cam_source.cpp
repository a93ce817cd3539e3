/*
 * Opens a camera by id and delivers its newest picture as BGRA. open_camera picks either a filter
 * graph or a V4L2 device node; both kinds of source finish their setup before they are handed out,
 * and when setup fails the destructor releases what was already acquired. A next call waits for a
 * frame, passes its bytes to the source's own ToBgra and returns a view into that converter's
 * buffer. The V4L2 side cycles a small set of mapped buffers, so a buffer taken from the driver
 * has to be given back after decoding or the stream runs dry.
 */
#include "cam_source.h"

#include "cam_capture.h"
#include "convert_filters.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace cvm {
namespace {

// The one decoding path of every camera frame: YUYV or MJPEG in, BGRA out through swscale.
class ToBgra {
  public:
    ~ToBgra() {
        sws_freeContext(m_sws);
        avcodec_free_context(&m_jpeg);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
    }
    bool yuyv(const std::uint8_t* src, int w, int h, int stride, BgraView& out) {
        const std::uint8_t* planes[4] = {src, nullptr, nullptr, nullptr};
        int strides[4] = {stride, 0, 0, 0};
        return convert(AV_PIX_FMT_YUYV422, planes, strides, w, h, out);
    }
    bool mjpeg(const std::uint8_t* data, std::size_t size, BgraView& out) {
        // The decoder is created by the first MJPEG frame, so a YUYV camera does not open one. If
        // opening fails, the context is freed and null again, and the next frame tries afresh.
        if (!m_jpeg) {
            const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
            m_jpeg = codec ? avcodec_alloc_context3(codec) : nullptr;
            if (!m_jpeg || avcodec_open2(m_jpeg, codec, nullptr) < 0) {
                avcodec_free_context(&m_jpeg);
                return false;
            }
            m_frame = av_frame_alloc();
            m_packet = av_packet_alloc();
        }
        if (!m_frame || !m_packet || size == 0)
            return false;
        // The packet borrows the mmap buffer: decoding finishes before it is queued again.
        m_packet->data = const_cast<std::uint8_t*>(data);
        m_packet->size = int(size);
        // A JPEG picture depends on no other picture, so one packet is expected to give its frame
        // at once.
        bool ok = avcodec_send_packet(m_jpeg, m_packet) >= 0 && avcodec_receive_frame(m_jpeg, m_frame) >= 0;
        m_packet->data = nullptr;
        m_packet->size = 0;
        if (!ok)
            return false;
        // Size and pixel format come from the decoded picture, not from the negotiated mode, since
        // a JPEG carries its own.
        ok = convert(AVPixelFormat(m_frame->format), m_frame->data, m_frame->linesize, m_frame->width,
                     m_frame->height, out);
        av_frame_unref(m_frame);
        return ok;
    }

  private:
    bool convert(AVPixelFormat fmt, const std::uint8_t* const planes[], const int strides[], int w, int h,
                 BgraView& out) {
        if (w <= 0 || h <= 0)
            return false;
        // The context is reused while size and format stay the same and rebuilt when they change.
        // Source and target sizes are equal, so the picture is neither enlarged nor shrunk.
        m_sws = sws_getCachedContext(m_sws, w, h, fmt, w, h, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
        if (!m_sws)
            return false;
        // Each conversion writes into this same buffer, which is why a view must not be read after
        // the next one. 1280 × 720 takes 3,686,400 bytes.
        m_bgra.resize(std::size_t(w) * h * 4);
        std::uint8_t* dst[4] = {m_bgra.data(), nullptr, nullptr, nullptr};
        int dst_stride[4] = {w * 4, 0, 0, 0};
        if (sws_scale(m_sws, planes, strides, 0, h, dst, dst_stride) != h)
            return false;
        out = {m_bgra.data(), w, h, w * 4};
        return true;
    }
    SwsContext* m_sws = nullptr;
    AVCodecContext* m_jpeg = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    std::vector<std::uint8_t> m_bgra;
};

// A signal can interrupt an ioctl; EINTR is retried here, and other errors reach the caller with
// errno intact.
int xioctl(int fd, unsigned long req, void* arg) {
    int r;
    do
        r = ::ioctl(fd, req, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

std::vector<Mode> frame_sizes(int fd, std::uint32_t fourcc) {
    std::vector<Mode> out;
    v4l2_frmsizeenum fs{};
    fs.pixel_format = fourcc;
    // The driver numbers its sizes from 0 and fails past the last one, which ends the loop. A
    // format the device lacks fails at index 0 and gives an empty list.
    for (fs.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) == 0; ++fs.index) {
        if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            out.push_back({int(fs.discrete.width), int(fs.discrete.height)});
            continue;
        }
        // Stepwise or continuous: the preferred size when it fits, and the largest allowed.
        const auto& s = fs.stepwise;
        if (s.min_width <= 1280 && s.max_width >= 1280 && s.min_height <= 720 && s.max_height >= 720)
            out.push_back({1280, 720});
        // Each side is capped by itself, so a limit of 2592 × 1944 gives 1920 × 1080. A stepwise
        // range is described by a single entry, hence the break.
        out.push_back({int(std::min(s.max_width, 1920u)), int(std::min(s.max_height, 1080u))});
        break;
    }
    return out;
}

class V4l2Camera final : public CamSource {
  public:
    static std::unique_ptr<CamSource> open(const std::string& node) {
        // Non-blocking mode is what lets next() empty the driver's queue: the dequeue that finds
        // nothing fails instead of waiting.
        int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        auto cam = std::unique_ptr<V4l2Camera>(new V4l2Camera(fd));
        return cam->start() ? std::move(cam) : nullptr;
    }
    // Also runs after a start() that failed halfway, so it undoes just what was reached. Streaming
    // stops before the buffers are unmapped, and the descriptor goes last because the stop still
    // needs it.
    ~V4l2Camera() override {
        if (m_streaming) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(m_fd, VIDIOC_STREAMOFF, &type);
        }
        for (auto& b : m_buffers)
            ::munmap(b.first, b.second);
        ::close(m_fd);
    }
    bool next(int timeout_ms, BgraView& out) override {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        // A camera unplugged while streaming reports an error at once, every time: wait as if idle rather
        // than spin until it is stopped.
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
            return false;
        }
        // Drain: only the newest frame is decoded, the late ones go straight back to the driver.
        v4l2_buffer last{};
        bool have = false;
        for (;;) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (xioctl(m_fd, VIDIOC_DQBUF, &b) < 0)
                break;
            // With three frames waiting, the first two are requeued here and the third stays in
            // last for decoding.
            if (have)
                xioctl(m_fd, VIDIOC_QBUF, &last);
            last = b;
            have = true;
        }
        if (!have)
            return false;
        bool ok = false;
        // A buffer the driver marked as damaged is not decoded, but it is still requeued below.
        // The index is checked because it comes from the driver and selects a mapping.
        if (last.index < m_buffers.size() && !(last.flags & V4L2_BUF_FLAG_ERROR)) {
            auto* data = static_cast<const std::uint8_t*>(m_buffers[last.index].first);
            std::size_t used = std::min<std::size_t>(last.bytesused, m_buffers[last.index].second);
            if (m_fourcc == V4L2_PIX_FMT_MJPEG)
                ok = m_conv.mjpeg(data, used, out);
            else if (used >= std::size_t(m_stride) * m_h)
                ok = m_conv.yuyv(data, m_w, m_h, m_stride, out);
        }
        // Requeued only after decoding, as the driver may overwrite the buffer from this moment
        // on. Skipping this on a failed decode would cost the stream one buffer each time.
        xioctl(m_fd, VIDIOC_QBUF, &last);
        return ok;
    }

  private:
    explicit V4l2Camera(int fd) : m_fd(fd) {}

    bool start() {
        v4l2_capability cap{};
        if (xioctl(m_fd, VIDIOC_QUERYCAP, &cap) < 0)
            return false;
        // A driver serving several nodes reports the whole device in capabilities; device_caps,
        // when present, describes just the node that was opened.
        std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING))
            return false;
        // MJPEG first: at 1280 × 720 it usually runs at full rate where YUYV does not.
        std::uint32_t chosen = 0;
        Mode mode;
        for (std::uint32_t f : {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV}) {
            auto sizes = frame_sizes(m_fd, f);
            if (sizes.empty())
                continue;
            Mode m = choose_mode(sizes);
            // YUYV replaces MJPEG only by offering 1280 × 720 where MJPEG does not. With MJPEG at
            // 640 × 480 and YUYV at 1280 × 720, YUYV wins; a YUYV mode that is merely larger does
            // not.
            bool better = !chosen || (m.w == 1280 && m.h == 720 && !(mode.w == 1280 && mode.h == 720));
            if (better) {
                chosen = f;
                mode = m;
            }
        }
        if (!chosen)
            return false;
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = std::uint32_t(mode.w);
        fmt.fmt.pix.height = std::uint32_t(mode.h);
        fmt.fmt.pix.pixelformat = chosen;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        if (xioctl(m_fd, VIDIOC_S_FMT, &fmt) < 0)
            return false;
        // The driver may change the requested format and size, so what it wrote back counts from
        // here on, not the chosen mode.
        m_fourcc = fmt.fmt.pix.pixelformat;
        if (m_fourcc != V4L2_PIX_FMT_MJPEG && m_fourcc != V4L2_PIX_FMT_YUYV)
            return false;
        m_w = int(fmt.fmt.pix.width);
        m_h = int(fmt.fmt.pix.height);
        // YUYV takes two bytes a pixel, so a 1280 pixel row needs at least 2560 bytes even if the
        // driver reports a smaller stride or none.
        m_stride = std::max(int(fmt.fmt.pix.bytesperline), m_w * 2);
        v4l2_requestbuffers req{};
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        // The driver may grant another number than the four requested. Below two, it would have
        // nothing to fill while a frame is being decoded.
        if (xioctl(m_fd, VIDIOC_REQBUFS, &req) < 0 || req.count < 2)
            return false;
        for (std::uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (xioctl(m_fd, VIDIOC_QUERYBUF, &b) < 0)
                return false;
            void* mem = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, b.m.offset);
            if (mem == MAP_FAILED)
                return false;
            // Stored in index order, so the index of a dequeued buffer finds its mapping directly.
            // It is stored before queueing, so that a failure there still gets it unmapped.
            m_buffers.emplace_back(mem, b.length);
            if (xioctl(m_fd, VIDIOC_QBUF, &b) < 0)
                return false;
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(m_fd, VIDIOC_STREAMON, &type) < 0)
            return false;
        m_streaming = true;
        return true;
    }

    int m_fd;
    bool m_streaming = false;
    std::vector<std::pair<void*, std::size_t>> m_buffers;
    std::uint32_t m_fourcc = 0;
    int m_w = 0, m_h = 0, m_stride = 0;
    ToBgra m_conv;
};

// A filter-graph camera at 30 frames a second. Its frames leave the graph as YUYV, as a webcam's do.
class GraphCamera final : public CamSource {
  public:
    static std::unique_ptr<CamSource> open(const std::string& graph) {
        const Filters* f = filters();
        if (!f)
            return nullptr;
        auto cam = std::unique_ptr<GraphCamera>(new GraphCamera(f));
        return cam->build(graph) ? std::move(cam) : nullptr;
    }
    ~GraphCamera() override {
        av_frame_free(&m_frame);
        m_f->graph_free(&m_graph);
    }
    bool next(int timeout_ms, BgraView& out) override {
        auto now = std::chrono::steady_clock::now();
        if (m_due > now) {
            auto wait = std::chrono::milliseconds(timeout_ms);
            if (m_due - now > wait) {
                std::this_thread::sleep_for(wait);
                return false;
            }
            std::this_thread::sleep_until(m_due);
        }
        now = std::chrono::steady_clock::now();
        // The next due time advances by one frame length, which keeps the rate steady despite
        // small delays. A reader that comes later than that starts again from now, so missed
        // frames are not made up in a burst.
        m_due = std::max(m_due + std::chrono::microseconds(33333), now);
        if (m_f->sink_get_frame(m_sink, m_frame) < 0)
            return false;
        bool ok = m_frame->format == AV_PIX_FMT_YUYV422 &&
                  m_conv.yuyv(m_frame->data[0], m_frame->width, m_frame->height, m_frame->linesize[0], out);
        av_frame_unref(m_frame);
        return ok;
    }

  private:
    explicit GraphCamera(const Filters* f) : m_f(f) {}
    bool build(const std::string& graph) {
        m_frame = av_frame_alloc();
        m_graph = m_f->graph_alloc();
        if (!m_frame || !m_graph)
            return false;
        if (m_f->create_filter(&m_sink, m_f->get_by_name("buffersink"), "out", nullptr, nullptr, m_graph) < 0)
            return false;
        AVFilterInOut* in = m_f->inout_alloc();
        if (!in)
            return false;
        // The name is duplicated because freeing the in/out list frees it too. The names here are
        // seen from outside the graph: the graph's open output is linked to the sink.
        in->name = av_strdup("out");
        in->filter_ctx = m_sink;
        in->pad_idx = 0;
        in->next = nullptr;
        AVFilterInOut* outs = nullptr;
        // The appended filter forces the pixel format that next() checks for; a graph giving
        // another format would otherwise yield no picture.
        std::string desc = graph + ",format=yuyv422";
        // Parsing may consume or replace both lists, so they are passed by address and freed
        // whether or not it succeeded.
        int r = m_f->parse_ptr(m_graph, desc.c_str(), &in, &outs, nullptr);
        m_f->inout_free(&in);
        m_f->inout_free(&outs);
        return r >= 0 && m_f->config(m_graph, nullptr) >= 0;
    }
    const Filters* m_f;
    AVFilterGraph* m_graph = nullptr;
    AVFilterContext* m_sink = nullptr;
    AVFrame* m_frame = nullptr;
    std::chrono::steady_clock::time_point m_due{};
    ToBgra m_conv;
};

} // namespace

Mode choose_mode(const std::vector<Mode>& offered) {
    Mode best;
    for (const Mode& m : offered)
        if (m.w == 1280 && m.h == 720)
            return m;
    // Both sides must fit: of 1600 × 1200 and 800 × 600 the second is taken, as 1200 exceeds 1080.
    // On equal areas the first offered stays.
    for (const Mode& m : offered)
        if (m.w <= 1920 && m.h <= 1080 && long(m.w) * m.h > long(best.w) * best.h)
            best = m;
    if (best.w > 0)
        return best;
    // Reached when no mode fits the limit: 3840 × 2160 and 2560 × 1440 give the latter. An empty
    // list leaves 0 × 0.
    for (const Mode& m : offered)
        if (best.w == 0 || long(m.w) * m.h < long(best.w) * best.h)
            best = m;
    return best;
}

std::unique_ptr<CamSource> open_camera(const std::string& id) {
    // A test camera id is recognised by its non-empty graph and is tried before the id is looked
    // up as a device node.
    std::string graph = test_camera_graph(id);
    if (!graph.empty())
        return GraphCamera::open(graph);
    std::string node = video_node_for(id);
    return node.empty() ? nullptr : V4l2Camera::open(node);
}

} // namespace cvm
