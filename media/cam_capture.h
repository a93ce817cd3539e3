#pragma once
// The seam between the bubble's window and the camera side. The window (cam_panel) decides which device, the
// look and the pixel size; a CamCapture turns a device into frames of exactly that size and measures key
// colours. The library's default is the camera worker (cam_worker.h): V4L2 devices, plus the test cameras of
// test builds. Tests install doubles through set_cam_capture.
#include "cam_look.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cvm {

struct CamDevice {
    std::string id;
    std::string name;
};

// One finished picture: cairo ARGB32 (premultiplied, native-endian 32-bit pixels), rows without padding,
// already cropped, mirrored and keyed to the size the panel asked for.
struct CamFrame {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

enum class CamAccess : std::uint8_t { Granted, Denied };

// Where a capture hands its results. Both may be called on any thread; the panel takes them to the main
// thread itself. The colour is red, green, blue in 0..1 (values outside are clamped when applied).
struct CamSinks {
    std::function<void(std::shared_ptr<const CamFrame>)> frame;
    std::function<void(double r, double g, double b)> colour;
};

class CamCapture {
  public:
    virtual ~CamCapture() = default;
    // Any thread: the listed video devices, in discovery order, and the system's default ("" when none).
    virtual std::vector<CamDevice> devices() = 0;
    virtual std::string default_device() = 0;
    // Any thread: whether the cameras may be opened at all.
    virtual CamAccess access() = 0;
    // The calls below come from the main thread and must return at once (work goes to the capture's own
    // thread). Sinks are set once, before the first start.
    virtual void set_sinks(CamSinks sinks) = 0;
    // Runs the device (a start for the device already running changes nothing).
    virtual void start(const std::string& device_id) = 0;
    virtual void push_look(const CamLook& look) = 0;
    virtual void set_output_size(int width, int height) = 0;
    // The camera part of hiding: stop, forget the device and the last frame.
    virtual void stop() = 0;
    // Key colour measuring from the last frame before keying; the result goes to the colour sink.
    virtual void pick_edges() = 0;
    // (u, v): the click as fractions of the bubble from its top-left corner.
    virtual void pick_at(double u, double v) = 0;
};

// The capture in force (the default one until replaced). Replacing it is for start-up and tests, before the
// first bubble is shown.
CamCapture& cam_capture();
void set_cam_capture(std::unique_ptr<CamCapture> capture);

// Device discovery used by the default capture: V4L2 nodes that can capture video (id: the by-id link name,
// else "v4l2:" and the bus; name: the card), then, in builds with
// test cameras, the entries of KR_TEST_CAMERAS (a ';' list of FFmpeg filter graphs, ids "test:1", "test:2"…).
struct DeviceScan {
    std::vector<CamDevice> devices;
    std::vector<std::string> nodes; // beside devices: the node path, "" for test cameras
    bool refused = false;           // video nodes exist but none could be opened (no permission)
};
DeviceScan scan_video_devices(const std::string& dev_dir = "/dev");
// The node of a listed V4L2 device id; "" when none has it.
std::string video_node_for(const std::string& id, const std::string& dev_dir = "/dev");
std::vector<CamDevice> test_cameras();
// The filter graph of a test camera id; "" for any other id.
std::string test_camera_graph(const std::string& id);

} // namespace cvm
