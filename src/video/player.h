#pragma once
// The video study player's core side: checking and opening a video with its subtitle, the video handed to
// the window before its page asks for it, and the page's look-up and frame requests.
#include "base/json.h"
#include "base/result.h"
#include "lib/managed.h"
#include "video/media_files.h"
#include "video/subtitles.h"
#include "video/video_state.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class Application;
struct RawBody;
struct PanelBand;

inline constexpr const char* kVideoLabel = "video";

struct VideoFile {
    std::string path;
    std::string name;
    std::optional<VideoInfo> info;
    std::optional<SubtitleFile> subtitle;
};
OrderedJson video_file_json(const VideoFile& v);

using AssetAllower = std::function<Result<void>(const std::string& path)>;

// "notFound", "format", or the allower's text; a failed probe opens with info null. Blocking (probe).
Result<VideoFile> load_video_file(const std::string& path, const MediaProber& probe,
                                  const AssetAllower& allow);

// Takes the video handed over before the page asked for it (it becomes empty).
std::optional<std::string> take_pending_video(Application& app);

// Hands a video (if any) to the window and opens or raises it. Any thread.
void open_video_player(Application& app, std::optional<std::string> path);
// Videos of the player's kinds in the player, anything else in its default application. Any thread.
void play_media_file(Application& app, const std::string& path);

// video_lookup's "line": absent or null is none; anything but two numbers is the argument error.
Result<std::optional<std::pair<double, double>>> read_lookup_line(const Json* args);
// The panel's band for a line of the page and the window content's top (points).
PanelBand lookup_band(std::pair<double, double> line, double content_top);

// What video_frame does with an action: output (copy/save/saveAs), pin, recognise; none for anything else.
enum class FrameAction : std::uint8_t { Output, Pin, Ocr, Translate };
std::optional<FrameAction> frame_action(std::string_view action);
// The stamp of a frame: the first 32 characters of a clean x-stamp header, sanitised.
std::string frame_stamp(const RawBody& body);
// A PNG's size from its header; 1 x 1 when it cannot be read.
std::pair<std::uint32_t, std::uint32_t> png_header_size(const std::vector<std::uint8_t>& png);

// Tests: replaces how video_frame outputs an image (copy/save/saveAs); empty restores block_on_output.
void set_video_output_for_tests(
    std::function<Result<void>(std::vector<std::uint8_t> png, std::string stamp, std::string action)> output);

// The player commands and the tray's player item.
Result<void> register_player_commands(Application& app);

} // namespace kr
