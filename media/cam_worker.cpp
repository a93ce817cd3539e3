/*
 * Runs one camera on a worker thread and turns its frames into finished pictures for the sinks.
 * Most public calls wrap their work in a closure and post it to a locked queue; the worker swaps
 * the queue out, runs the closures in order and then reads and processes one frame. Camera, look,
 * output size and last picture are touched by that thread alone, so they need no lock, while the
 * queue and the quit flag do. Sink callbacks are therefore called on the worker thread.
 */
#include "cam_worker.h"

#include "cam_key.h"
#include "cam_source.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace cvm {
namespace {

std::mutex g_log_mutex;
std::deque<std::string> g_log;

void log_camera(std::string entry) {
    std::lock_guard lock(g_log_mutex);
    g_log.push_back(std::move(entry));
    // The 257th entry pushes out the oldest.
    if (g_log.size() > 256)
        g_log.pop_front();
}

class CameraCapture final : public CamCapture {
  public:
    CameraCapture() : m_thread([this] { run(); }) {}
    // The quit flag is set under the lock, so the worker cannot miss it between its check and its
    // wait. Joining comes before the members are destroyed; work still queued is dropped.
    ~CameraCapture() override {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    std::vector<CamDevice> devices() override { return scan_video_devices().devices; }
    std::string default_device() override {
        auto d = devices();
        return d.empty() ? std::string() : d.front().id;
    }
    CamAccess access() override {
        DeviceScan s = scan_video_devices();
        // Denied needs both an empty list and a refusal. A machine with no camera at all, or with
        // one usable camera beside a refused one, counts as Granted.
        return s.devices.empty() && s.refused ? CamAccess::Denied : CamAccess::Granted;
    }
    void set_sinks(CamSinks sinks) override {
        // Shared because std::function needs a copyable closure; the sinks themselves are not
        // copied again.
        auto held = std::make_shared<const CamSinks>(std::move(sinks));
        post([this, held] { m_sinks = held; });
    }
    void start(const std::string& id) override {
        post([this, id] {
            // Starting the camera that is already open changes nothing. After a failed open there
            // is no source, so the same id is tried again.
            if (m_source && m_device == id)
                return;
            close_camera();
            m_source = open_camera(id);
            if (!m_source) {
                // The old camera's last picture must not stay up as if it were this one's.
                if (m_sinks && m_sinks->frame)
                    m_sinks->frame(nullptr);
                log_camera("fail " + id);
                return;
            }
            m_device = id;
            log_camera("open " + id);
        });
    }
    void push_look(const CamLook& look) override {
        CamLook copy = look;
        post([this, copy] {
            m_mirror = copy.mirror ? Mirror::On : Mirror::Off;
            // The cube is built once per look, on the worker, rather than for each frame. Without
            // a key it is dropped, and process() then skips that step.
            if (copy.key)
                m_cube = std::make_shared<const std::vector<float>>(build_cube(copy.key_color, copy.key_strength));
            else
                m_cube.reset();
        });
    }
    void set_output_size(int width, int height) override {
        post([this, width, height] {
            // At least one pixel a side, so that the picture buffer is never empty.
            m_out_w = std::max(1, width);
            m_out_h = std::max(1, height);
        });
    }
    void stop() override {
        post([this] {
            close_camera();
            // Later picks find no picture and report nothing, instead of measuring a camera that
            // is closed.
            m_plain.reset();
        });
    }
    void pick_edges() override {
        post([this] {
            if (m_plain && m_sinks && m_sinks->colour)
                if (auto c = edge_colour(m_plain->pixels.data(), m_plain->width, m_plain->height))
                    m_sinks->colour(c->r, c->g, c->b);
        });
    }
    void pick_at(double u, double v) override {
        post([this, u, v] {
            if (!m_plain || !m_sinks || !m_sinks->colour)
                return;
            Rect r = pick_rect(m_plain->width, m_plain->height, u, v);
            if (auto c = average(m_plain->pixels.data(), m_plain->width, m_plain->height, r))
                m_sinks->colour(c->r, c->g, c->b);
        });
    }

  private:
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(work));
        }
        m_wake.notify_all();
    }

    void close_camera() {
        if (m_source) {
            m_source.reset();
            log_camera("close " + m_device);
        }
        m_device.clear();
    }

    // The serial camera queue: queued work first, then the next frame of the open camera. A frame is
    // processed to the end before the next is read, so frames that come late are never queued.
    void run() {
        for (;;) {
            std::deque<std::function<void()>> tasks;
            {
                std::unique_lock lock(m_mutex);
                // Sleeps only while no camera is open. With one open, the wait happens in next(),
                // so a task or a quit may be delayed by its 30 ms timeout plus the frame in
                // progress.
                if (!m_source)
                    m_wake.wait(lock, [&] { return m_quit || !m_tasks.empty(); });
                if (m_quit)
                    break;
                tasks.swap(m_tasks);
            }
            // Run without the lock, so callers can post meanwhile. A task may open or close the
            // camera, hence the second look at m_source below.
            for (auto& t : tasks)
                t();
            if (!m_source)
                continue;
            BgraView view;
            if (m_source->next(30, view))
                process(view);
        }
        // Closed here so that the source also ends on the thread that used it.
        m_source.reset();
    }

    void process(const BgraView& view) {
        auto plain = std::make_shared<CamFrame>();
        plain->width = m_out_w;
        plain->height = m_out_h;
        plain->pixels.resize(std::size_t(m_out_w) * m_out_h);
        fill_into(view.data, view.width, view.height, view.stride, m_out_w, m_out_h, m_mirror,
                  plain->pixels.data());
        // Kept before keying, so that picks measure the camera's real colours and not pixels the
        // key has changed.
        m_plain = plain;
        std::shared_ptr<const CamFrame> shown = plain;
        if (m_cube) {
            // The key works on a copy, since m_plain shares the original.
            auto keyed = std::make_shared<CamFrame>(*plain);
            apply_cube(*m_cube, keyed->pixels.data(), keyed->pixels.size());
            shown = keyed;
        }
        if (m_sinks && m_sinks->frame)
            m_sinks->frame(std::move(shown));
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_quit = false;
    // Worker-thread state.
    std::shared_ptr<const CamSinks> m_sinks;
    std::unique_ptr<CamSource> m_source;
    std::string m_device;
    int m_out_w = 400, m_out_h = 400;
    Mirror m_mirror = Mirror::On;
    std::shared_ptr<const std::vector<float>> m_cube;
    std::shared_ptr<const CamFrame> m_plain;
    std::thread m_thread; // last: starts after every member above exists
};

} // namespace

std::unique_ptr<CamCapture> make_camera_capture() {
    return std::make_unique<CameraCapture>();
}

std::vector<std::string> camera_log() {
    std::lock_guard lock(g_log_mutex);
    return {g_log.begin(), g_log.end()};
}

} // namespace cvm
