#pragma once
// The output of a finished image: to the clipboard, to a file in the save folder or where a save dialog
// says, remembered as "lastSaved" and optionally shown in the file manager. Every image output of the
// program goes through output_image.
#include "base/result.h"
#include "dialogs/file_dialogs.h"
#include "platform/platform.h"
#include "settings/settings.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

class Application;

// What an action text asks for: "copy", "copyKeep", "save", "saveAs", "both" (exact bytes); any other text
// follows the `after` setting.
struct OutputPlan {
    bool copy = false;
    bool save = false;
    bool ask = false;
    bool operator==(const OutputPlan&) const = default;
};
OutputPlan plan_output(std::string_view action, ShotAfter after);

// The platform work of one output; tests replace single steps.
struct OutputServices {
    std::function<Result<void>(const RgbaImage&)> copy_image;
    std::function<void()> bring_to_front; // posts, never waits
    std::function<Result<std::optional<std::filesystem::path>>(const SaveDialog&)> save_dialog;
    std::function<void(const std::filesystem::path&)> remember; // "lastSaved"
    std::function<void(const std::filesystem::path&)> reveal;
};
// The real services of `app`.
OutputServices output_services(Application& app);

struct OutputJob {
    OutputServices services;
    std::vector<std::uint8_t> png; // as received
    std::string save_dir;
    std::string prefix;
    std::string stamp; // already sanitised
    bool copy = false;
    bool save = false;
    bool jpg = false;
    bool reveal = false;
    bool ask = false;
    std::uint8_t jpg_quality = 90;
};

// One job: decode, copy, then save; stops at the first failing step with its message. A worker thread.
Result<void> output_image_blocking(const OutputJob& job);

// Takes the `Shot` settings once, runs the job on the blocking pool and hands its result to `done` there.
void output_image(Application& app, std::vector<std::uint8_t> png, std::string stamp, std::string action,
                  std::function<void(Result<void>)> done);

// The same for a plain thread (not a pool worker): waits for the output and answers its result.
Result<void> block_on_output(Application& app, std::vector<std::uint8_t> png, std::string stamp,
                             std::string action);

} // namespace kr
