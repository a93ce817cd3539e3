#pragma once
// The converter page's commands and the hand-over of files to the converter window.
#include "base/result.h"
#include "platform/host/web_host.h"
#include "video/convert_queue.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class Application;

// The queue of the Application's converter.
std::shared_ptr<ConvertQueue> converter_queue(Application& app);
// The program's side of the queue: events to the window "convert", the platform's conversion, the
// screenshot folder and "lastSaved".
ConvertEnv convert_env(Application& app);

// Replaces the files handed to the converter, tells an open window, and opens or raises it. Any thread.
void hand_to_converter(Application& app, std::vector<std::string> paths, std::optional<std::string> format);
// The recording card's GIF action: a recording that exists goes to the converter with the format "gif";
// false (and nothing happens) when the file is gone. Any thread.
bool hand_recording_to_converter(Application& app, const std::string& recording);
// Takes the handed files (they become empty).
std::optional<PendingConvert> take_pending_convert(Application& app);

// The window "convert" was destroyed: waiting jobs are dropped and the running one is cancelled.
void on_convert_window_event(Application& app, WindowEvent event);

// convert_start, convert_cancel, convert_pending, convert_reveal, convert_play and the window's handler.
Result<void> register_convert_commands(Application& app);

} // namespace kr
