/*
 * Translates between the program's types and the media library's C interface, which speaks JSON
 * text. A request is written as JSON, stripped of NULs and passed to an entry point; the returned
 * text goes through read_media_reply, which frees it, and then through a reader that makes a
 * result or a PlatformError. Calls the other way, for camera events and conversion progress,
 * arrive in two extern "C" functions that stop exceptions from entering the library. The camera
 * listener is the state shared between calls, and a mutex guards it.
 */
#include "platform/linux/media_binding.h"

#include "base/json_errors.h"
#include "settings/settings_read.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <dlfcn.h>
#include <mutex>

namespace kr::media {
namespace {

// Has the shape of a refusal by the library, so a null or unparsable reply takes the same path as
// a real failure and yields the code "failed".
Json failed_reply() {
    return Json{{"ok", false}, {"code", "failed"}};
}

// GLib returns a new string that must be released with g_free, hence the copy. Invalid bytes
// become replacement characters, so the rest of the text stays readable. The argument must not be
// null.
std::string valid_utf8(const char* text) {
    gchar* valid = g_utf8_make_valid(text, -1);
    std::string out = valid;
    g_free(valid);
    return out;
}

// Strict on purpose of type: a missing "ok", the number 1 or the string "true" all count as
// failure. A true result also proves that the reply is an object, which stop_outcome and
// video_info_reading rely on when they call find.
bool succeeded(const Json& reply) {
    if (!reply.is_object())
        return false;
    auto it = reply.find("ok");
    return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::string failure_code(const Json& reply) {
    if (reply.is_object())
        if (auto it = reply.find("code"); it != reply.end() && it->is_string())
            return it->get<std::string>();
    return "failed";
}

PlatformError unsupported() {
    return PlatformError::unsupported("media");
}

// Held both when the listener is replaced and while it runs.
std::mutex& listener_mutex() {
    static std::mutex m;
    return m;
}
CameraEventHandler& listener() {
    static CameraEventHandler h;
    return h;
}

// The reader's error texts name the key, so a page or a log line tells which one was wrong.
std::string mistyped(const Json& v, std::string_view expected, std::string_view key) {
    return json_errors::invalid_type(v, expected) + " at key `" + std::string(key) + "`";
}

} // namespace

// A C reader stops at the first NUL, so dropping NULs keeps what follows: "ab", NUL, "cd" arrives
// as "abcd".
std::string to_c_string(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\0')
            out += c;
    return out;
}

// Only borrows the text; read_media_reply is the variant that takes over a reply and frees it.
// Valid JSON that is not an object passes through, since a device list is an array.
Json parse_media_reply(const char* reply) {
    if (!reply)
        return failed_reply();
    Json j = parse_json(valid_utf8(reply));
    return j.is_discarded() ? failed_reply() : j;
}

Json read_media_reply(const MediaApi& api, char* reply) {
    if (!reply)
        return failed_reply();
    std::string copy = valid_utf8(reply);
    // The reply belongs to the library's allocator and must go back through media_free exactly
    // once. The copy has to be made before this call, because the pointer is dead afterwards.
    api.media_free(reply);
    Json j = parse_json(copy);
    return j.is_discarded() ? failed_reply() : j;
}

std::string recording_request_json(const RecordingRequest& r) {
    OrderedJson j;
    j["kind"] = r.kind;
    j["path"] = r.path;
    j["x"] = r.x;
    j["y"] = r.y;
    j["w"] = r.w;
    j["h"] = r.h;
    j["sys"] = r.sys;
    j["mic"] = r.mic;
    j["clicks"] = r.clicks;
    j["cursor"] = r.cursor;
    j["hevc"] = r.hevc;
    j["fps"] = r.fps;
    j["segment"] = r.segment;
    j["camera"] = r.camera;
    // With the replace handler a string holding invalid UTF-8 is written with replacement
    // characters; the default handler would throw. The -1 keeps the text on one line.
    return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The keys must stay in step with deserialize_camera_look_ipc: the fuzz target writes an event it
// has read with this function and expects to read back an equal one.
Json camera_look_to_json(const CameraLook& look) {
    return Json{{"device", look.device},
                {"shape", look.shape},
                {"size", look.size},
                {"x", look.x},
                {"y", look.y},
                {"mirror", look.mirror},
                {"border", look.border},
                {"key", look.key},
                {"keyColor", look.key_color},
                {"keyStrength", look.key_strength}};
}

std::string camera_show_json(const CameraLook& look, Rect bounds, const CameraLabels& labels) {
    // Starts as an object so that an empty label set is written as {} and not as null.
    Json l = Json::object();
    for (const auto& [k, v] : labels.texts)
        l[k] = v;
    Json j{{"look", camera_look_to_json(look)},
           {"bx", bounds.x},
           {"by", bounds.y},
           {"bw", bounds.w},
           {"bh", bounds.h},
           {"labels", l}};
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Two codes become permission errors the caller can tell apart; others stay plain failures with
// the code as text. So "noMic" gives no_permission("microphone").
PResult<void> start_outcome(const Json& reply) {
    if (succeeded(reply))
        return {};
    std::string code = failure_code(reply);
    if (code == "noMic")
        return fail(PlatformError::no_permission("microphone"));
    if (code == "noScreen")
        return fail(PlatformError::no_permission("screen"));
    return fail(PlatformError::failed(code));
}

PResult<void> show_outcome(const Json& reply) {
    if (succeeded(reply))
        return {};
    std::string code = failure_code(reply);
    if (code == "noCamera")
        return fail(PlatformError::no_permission("camera"));
    return fail(PlatformError::failed(code));
}

// On success paths holds at least one entry, which the fuzz target checks.
PResult<RecordingResult> stop_outcome(const Json& reply) {
    if (!succeeded(reply)) {
        std::string code = failure_code(reply);
        auto it = reply.is_object() ? reply.find("detail") : reply.end();
        // The detail is appended to the code: "failed" with detail "disk" reads "failed: disk". An
        // empty or non-string detail leaves the code alone.
        if (reply.is_object() && it != reply.end() && it->is_string() && !it->get<std::string>().empty())
            return fail(PlatformError::failed(code + ": " + it->get<std::string>()));
        return fail(PlatformError::failed(code));
    }
    RecordingResult r;
    if (auto it = reply.find("path"); it != reply.end() && it->is_string())
        r.path = it->get<std::string>();
    if (auto it = reply.find("paths"); it != reply.end() && it->is_array())
        for (const auto& p : *it)
            if (p.is_string())
                r.paths.push_back(p.get<std::string>());
    // A reply that names a single file, such as path "a.mp4" without paths, still gives the list
    // {"a.mp4"}.
    if (r.paths.empty())
        r.paths.push_back(r.path);
    if (auto it = reply.find("duration"); it != reply.end() && it->is_number())
        r.duration = it->get<double>();
    // The recording succeeded, so this is a remark and not a failure; texts other than these two
    // are dropped.
    if (auto it = reply.find("error"); it != reply.end() && it->is_string() &&
                                       (*it == "full" || *it == "moved"))
        r.note = it->get<std::string>();
    return r;
}

// Fields are read independently, and a missing or mistyped one keeps its default. No "ok" is
// required, so a failed reply simply gives a default status.
RecorderStatus status_reading(const Json& reply) {
    RecorderStatus s;
    if (!reply.is_object())
        return s;
    if (auto it = reply.find("level"); it != reply.end() && it->is_number())
        s.level = static_cast<float>(it->get<double>());
    if (auto it = reply.find("error"); it != reply.end() && it->is_string()) {
        // Any non-empty text sets error, while full needs exactly "full"; a full disk report
        // therefore sets both.
        s.error = !it->get<std::string>().empty();
        s.full = *it == "full";
    }
    if (auto it = reply.find("finishing"); it != reply.end() && it->is_boolean())
        s.finishing = it->get<bool>();
    // Values outside the range are pulled in: 1.3 becomes 1.0.
    if (auto it = reply.find("progress"); it != reply.end() && it->is_number())
        s.progress = std::clamp(it->get<double>(), 0.0, 1.0);
    return s;
}

// All or nothing: one malformed entry empties the whole list. An entry may be
// {"id":"a","name":"Cam"} or the pair ["a","Cam"].
std::vector<CameraDevice> devices_reading(const Json& reply) {
    if (!reply.is_array())
        return {};
    std::vector<CameraDevice> out;
    for (const auto& e : reply) {
        if (e.is_object()) {
            auto id = e.find("id");
            auto name = e.find("name");
            if (id == e.end() || name == e.end() || !id->is_string() || !name->is_string())
                return {};
            out.push_back({id->get<std::string>(), name->get<std::string>()});
        } else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string()) {
            out.push_back({e[0].get<std::string>(), e[1].get<std::string>()});
        } else {
            return {};
        }
    }
    return out;
}

// The look is required; closed and error may be absent, but a wrong type in either rejects the
// whole event.
std::optional<CameraEvent> camera_event_reading(std::string_view text) {
    Json j = parse_json(text);
    if (!j.is_object())
        return std::nullopt;
    auto look = j.find("look");
    if (look == j.end() || !look->is_object())
        return std::nullopt;
    auto read = deserialize_camera_look_ipc(*look);
    if (!read)
        return std::nullopt;
    CameraEvent e;
    e.look = *read;
    if (auto it = j.find("closed"); it != j.end()) {
        if (!it->is_boolean())
            return std::nullopt;
        e.closed = it->get<bool>();
    }
    // A null error counts as absent, whereas an empty string is kept as an error.
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
        if (!it->is_string())
            return std::nullopt;
        e.error = it->get<std::string>();
    }
    return e;
}

// Unlike status_reading, this accepts no gaps: the first missing or mistyped key, in the order
// checked here, fails the reading and is named in the error. When the library itself refuses, its
// code is replaced by "unreadable".
PResult<VideoInfo> video_info_reading(const Json& reply) {
    if (!succeeded(reply))
        return fail(PlatformError::failed("unreadable"));
    VideoInfo v;
    // The first pair fixes the pointer type for the list, so a field of another type needs its own
    // block, as the booleans and codec have.
    for (auto [key, field] :
         {std::pair{"duration", &v.duration}, {"width", &v.width}, {"height", &v.height}, {"fps", &v.fps}}) {
        auto it = reply.find(key);
        if (it == reply.end())
            return fail(PlatformError::failed(json_errors::missing_field(key)));
        if (!it->is_number())
            return fail(PlatformError::failed(mistyped(*it, "f64", key)));
        *field = it->get<double>();
    }
    for (auto [key, field] :
         {std::pair{"hasVideo", &v.has_video}, {"hasAudio", &v.has_audio}, {"playable", &v.playable}}) {
        auto it = reply.find(key);
        if (it == reply.end())
            return fail(PlatformError::failed(json_errors::missing_field(key)));
        if (!it->is_boolean())
            return fail(PlatformError::failed(mistyped(*it, "a boolean", key)));
        *field = it->get<bool>();
    }
    auto it = reply.find("codec");
    if (it == reply.end())
        return fail(PlatformError::failed(json_errors::missing_field("codec")));
    if (!it->is_string())
        return fail(PlatformError::failed(mistyped(*it, "a string", "codec")));
    v.codec = it->get<std::string>();
    return v;
}

PResult<void> recorder_start(const MediaApi* api, const RecordingRequest& request) {
    if (!api)
        return fail(unsupported());
    // The text needs a name: c_str() must stay valid until rec_start returns.
    std::string text = to_c_string(recording_request_json(request));
    return start_outcome(read_media_reply(*api, api->rec_start(text.c_str())));
}

void recorder_pause(const MediaApi* api, bool paused) {
    if (api)
        api->rec_pause(paused ? 1 : 0);
}

RecorderStatus recorder_status(const MediaApi* api) {
    if (!api)
        return {};
    return status_reading(read_media_reply(*api, api->rec_status()));
}

PResult<RecordingResult> recorder_stop(const MediaApi* api) {
    if (!api)
        return fail(unsupported());
    return stop_outcome(read_media_reply(*api, api->rec_stop()));
}

PResult<void> show_camera_bubble(const MediaApi* api, const CameraLook& look, Rect bounds,
                                 const CameraLabels& labels) {
    if (!api)
        return fail(unsupported());
    std::string text = to_c_string(camera_show_json(look, bounds, labels));
    return show_outcome(read_media_reply(*api, api->cam_show(text.c_str())));
}

void hide_camera_bubble(const MediaApi* api) {
    if (api)
        api->cam_hide();
}

std::vector<CameraDevice> list_camera_devices(const MediaApi* api) {
    if (!api)
        return {};
    return devices_reading(read_media_reply(*api, api->cam_devices()));
}

void listen_camera_events(const MediaApi* api, CameraEventHandler handler) {
    if (!api)
        return;
    {
        std::lock_guard lock(listener_mutex());
        // Stored before the library is told to send events, so that the first one finds its
        // handler. The lock ends before cam_listen because on_camera_event takes the same mutex
        // and would block if called from inside it.
        listener() = std::move(handler);
    }
    api->cam_listen(&on_camera_event, nullptr);
}

extern "C" void on_camera_event(void*, const char* text) {
    if (!text)
        return;
    try {
        auto event = camera_event_reading(valid_utf8(text));
        if (!event)
            return;
        // The handler runs under the lock, so it must not call listen_camera_events itself. In
        // return, a replaced handler is no longer running once the new one is stored.
        std::lock_guard lock(listener_mutex());
        if (listener())
            listener()(*event);
    } catch (...) {
        // Nothing crosses back into the library.
    }
}

PResult<VideoInfo> probe_media(const MediaApi* api, const std::string& path) {
    if (!api)
        return fail(unsupported());
    // A NUL would end the path early in C and name another file: such a path names no file at all.
    if (path.find('\0') != std::string::npos)
        return fail(PlatformError::failed("unreadable"));
    std::string text = to_c_string(path);
    return video_info_reading(read_media_reply(*api, api->media_probe(text.c_str())));
}

std::string conversion_job_json(const ConversionJob& job) {
    OrderedJson j = OrderedJson::object();
    j["input"] = job.input;
    j["output"] = job.output;
    j["format"] = job.format;
    j["height"] = job.height;
    j["quality"] = job.quality;
    j["mute"] = job.mute;
    j["start"] = job.start;
    j["end"] = job.end;
    j["gifWidth"] = job.gif_width;
    j["gifFps"] = job.gif_fps;
    return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Gives 0 only when the handler returns false; without a handler, or when it throws, the answer is
// 1, the same as for true.
extern "C" std::int32_t convert_progress_trampoline(void* ctx, double fraction) {
    // The library is C: nothing may escape into it.
    try {
        auto* progress = static_cast<const ProgressHandler*>(ctx);
        return (!progress || !*progress || (*progress)(fraction)) ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

// The library gets the address of progress as its context, so the handler must outlive every
// callback. The const_cast only fits the C signature; the trampoline casts back to const.
PResult<void> convert_media(const MediaApi* api, const ConversionJob& job, const ProgressHandler& progress) {
    if (!api)
        return fail(unsupported());
    std::string text = to_c_string(conversion_job_json(job));
    Json reply = read_media_reply(
        *api, api->media_convert(text.c_str(), convert_progress_trampoline,
                                 const_cast<void*>(static_cast<const void*>(&progress))));
    if (succeeded(reply))
        return {};
    return fail(PlatformError::failed(failure_code(reply)));
}

} // namespace kr::media
