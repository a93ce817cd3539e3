#pragma once
// The camera capture of the library: one camera worker thread owns the open camera, the frame processing
// (fill, centre crop, mirror, key), the last frame before keying and the colour measuring. Every CamCapture
// call from the main thread only queues work for it; results leave through the sinks.
#include "cam_capture.h"

#include <memory>
#include <string>
#include <vector>

namespace cvm {

std::unique_ptr<CamCapture> make_camera_capture();

// What the camera worker did with cameras, in order ("open test:1", "close test:1", "fail v4l2:x"), for
// tests and diagnosis; bounded to the last 256 entries.
std::vector<std::string> camera_log();

} // namespace cvm
