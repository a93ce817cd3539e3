/*
 * Finds cameras and holds the one capture object in force. A scan walks the device directory,
 * queries the numbered video nodes and returns ids and names beside node paths, with test cameras
 * appended last. Nothing is cached: looking up an id scans again, so its answer follows devices
 * that come and go. The capture object is separate state, built on first use and guarded by its
 * own mutex.
 */
#include "cam_capture.h"

#include "cam_worker.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace cvm {
namespace fs = std::filesystem;
namespace {

// The stable id of a node: its by-id link name when udev made one, else "v4l2:" and the bus.
std::string stable_id(const fs::path& node, const std::string& dev_dir, const std::string& bus) {
    std::error_code ec;
    fs::path by_id = fs::path(dev_dir) / "v4l" / "by-id";
    fs::path real = fs::canonical(node, ec);
    // The iterator resets ec, so an earlier canonical error does not matter here; a missing by-id
    // directory sets it and leads straight to the bus fallback.
    for (fs::directory_iterator it(by_id, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code keeps one dangling link from ending the whole search.
        std::error_code e2;
        fs::path target = fs::canonical(it->path(), e2);
        if (!e2 && target == real)
            return it->path().filename().string();
    }
    return "v4l2:" + bus;
}

// Needs a name already checked to be "video" plus digits. Comparing numbers puts video2 before
// video10, which a text sort would not.
int node_number(const fs::path& p) {
    std::string n = p.filename().string().substr(5);
    return std::atoi(n.c_str());
}

std::mutex& capture_mutex() {
    static std::mutex m;
    return m;
}
std::unique_ptr<CamCapture>& capture_slot() {
    static std::unique_ptr<CamCapture> c;
    return c;
}

} // namespace

// The reference outlives the lock, and a later set_cam_capture destroys the object behind it, so
// callers must not keep it across a replacement.
CamCapture& cam_capture() {
    std::lock_guard lock(capture_mutex());
    auto& c = capture_slot();
    if (!c)
        c = make_camera_capture();
    return *c;
}

// The old capture is destroyed while the mutex is held, so its destructor must not call
// cam_capture(). Passing null makes the next cam_capture() build the default again.
void set_cam_capture(std::unique_ptr<CamCapture> capture) {
    std::lock_guard lock(capture_mutex());
    capture_slot() = std::move(capture);
}

DeviceScan scan_video_devices(const std::string& dev_dir) {
    DeviceScan scan;
    std::vector<fs::path> nodes;
    std::error_code ec;
    for (fs::directory_iterator it(dev_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind("video", 0) == 0 && name.size() > 5 &&
            std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            nodes.push_back(it->path());
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const fs::path& a, const fs::path& b) { return node_number(a) < node_number(b); });
    bool opened_any = false;
    for (const auto& node : nodes) {
        // Non-blocking: a node that another program holds must not stall the listing.
        int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // Only permission errors count as a refusal; a busy or vanished node is just skipped.
            if (errno == EACCES || errno == EPERM)
                scan.refused = true;
            continue;
        }
        opened_any = true;
        v4l2_capability cap{};
        bool ok = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
        ::close(fd);
        if (!ok)
            continue;
        // capabilities describes the whole physical device, device_caps this node alone, so the
        // narrower set is used when the driver fills it in.
        std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        // Metadata nodes of the same camera have no video capture.
        if (!(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)))
            continue;
        std::string card(reinterpret_cast<const char*>(cap.card),
                         strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
        std::string bus(reinterpret_cast<const char*>(cap.bus_info),
                        strnlen(reinterpret_cast<const char*>(cap.bus_info), sizeof cap.bus_info));
        scan.devices.push_back({stable_id(node, dev_dir, bus), card});
        scan.nodes.push_back(node.string());
    }
    // One node that opens proves access, even if others were refused.
    if (opened_any)
        scan.refused = false;
    auto tests = test_cameras();
    scan.devices.insert(scan.devices.end(), tests.begin(), tests.end());
    // Pads nodes with "" for the test cameras, keeping both vectors the same length so that one
    // index serves both.
    scan.nodes.resize(scan.devices.size());
    return scan;
}

std::string video_node_for(const std::string& id, const std::string& dev_dir) {
    DeviceScan scan = scan_video_devices(dev_dir);
    for (std::size_t i = 0; i < scan.devices.size(); ++i)
        if (scan.devices[i].id == id)
            return scan.nodes[i];
    return {};
}

#ifdef CV_TEST_CAMERAS
namespace {
std::vector<std::string> test_graphs() {
    std::vector<std::string> out;
    const char* env = std::getenv("KR_TEST_CAMERAS");
    if (!env)
        return out;
    std::string s = env;
    std::size_t start = 0;
    // Empty parts are dropped before numbering: "a;;b" yields two graphs, test:1 and test:2.
    while (start <= s.size()) {
        std::size_t end = s.find(';', start);
        if (end == std::string::npos)
            end = s.size();
        if (end > start)
            out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}
} // namespace

std::vector<CamDevice> test_cameras() {
    std::vector<CamDevice> out;
    auto graphs = test_graphs();
    for (std::size_t i = 0; i < graphs.size(); ++i)
        out.push_back({"test:" + std::to_string(i + 1), "Test Camera " + std::to_string(i + 1)});
    return out;
}

std::string test_camera_graph(const std::string& id) {
    if (id.rfind("test:", 0) != 0)
        return {};
    auto graphs = test_graphs();
    std::size_t n = std::strtoul(id.c_str() + 5, nullptr, 10);
    // Ids count from 1. Text without a number parses as 0 and is rejected here along with numbers
    // past the end.
    return n >= 1 && n <= graphs.size() ? graphs[n - 1] : std::string();
}
#else
std::vector<CamDevice> test_cameras() {
    return {};
}
std::string test_camera_graph(const std::string&) {
    return {};
}
#endif

} // namespace cvm
