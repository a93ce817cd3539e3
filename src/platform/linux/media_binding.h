#pragma once
// The program's side of the media library: how requests are written, how replies are read and what each
// reply means. Every operation takes the library's table, null when the library is not loaded; the
// platform passes the process-wide one, tests a stand-in library of their own.
#include "base/json.h"
#include "platform/linux/libraries.h"
#include "platform/media_records.h"
#include "platform/platform.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::media {

// A library argument: NUL bytes removed. (probe_media refuses a path with a NUL before it gets here.)
std::string to_c_string(std::string_view text);

// The reply as JSON, the library's text released at once through the table. Null or not JSON:
// {"ok":false,"code":"failed"}.
Json read_media_reply(const MediaApi& api, char* reply);
// The same reading of a text (the library's text already copied).
Json parse_media_reply(const char* reply);

// The recording request: one compact object with the 14 keys in their fixed order.
std::string recording_request_json(const RecordingRequest& request);
// The ten keys of a look, all present (a value object: keys in byte order).
Json camera_look_to_json(const CameraLook& look);
// The bubble request: {"bh","bw","bx","by","labels","look"}, compact, keys sorted.
std::string camera_show_json(const CameraLook& look, Rect bounds, const CameraLabels& labels);

// Outcomes of a reply object.
PResult<void> start_outcome(const Json& reply);
PResult<void> show_outcome(const Json& reply);
PResult<RecordingResult> stop_outcome(const Json& reply);
RecorderStatus status_reading(const Json& reply);
std::vector<CameraDevice> devices_reading(const Json& reply);
// A camera event text; none when it does not parse, lacks "look" or has a value of the wrong type.
std::optional<CameraEvent> camera_event_reading(std::string_view text);
// A probe reply; Failed "unreadable" unless "ok" is true, Failed with the reader's text for a missing or
// mistyped key.
PResult<VideoInfo> video_info_reading(const Json& reply);

// The conversion job: one compact object, keys "input" to "gifFps" in their fixed order (the id is not sent).
std::string conversion_job_json(const ConversionJob& job);
// The C progress function handed with the job: ctx points to a ProgressHandler; 1 goes on, 0 cancels.
extern "C" std::int32_t convert_progress_trampoline(void* ctx, double fraction);

// The operations.
PResult<void> recorder_start(const MediaApi* api, const RecordingRequest& request);
void recorder_pause(const MediaApi* api, bool paused);
RecorderStatus recorder_status(const MediaApi* api);
PResult<RecordingResult> recorder_stop(const MediaApi* api);
PResult<void> show_camera_bubble(const MediaApi* api, const CameraLook& look, Rect bounds,
                                 const CameraLabels& labels);
void hide_camera_bubble(const MediaApi* api);
std::vector<CameraDevice> list_camera_devices(const MediaApi* api);
void listen_camera_events(const MediaApi* api, CameraEventHandler handler);
PResult<VideoInfo> probe_media(const MediaApi* api, const std::string& path);
// Blocks until the job has ended. Unsupported "media" without the library; else Failed with the reply's code.
PResult<void> convert_media(const MediaApi* api, const ConversionJob& job, const ProgressHandler& progress);

// The callback registered with cv_cam_listen; the text is the library's, valid only during the call.
extern "C" void on_camera_event(void* context, const char* text);

} // namespace kr::media
