// The Platform's media operations: the media library's binding on the process-wide table, and the library's
// launch-at-login switch, looked up beside the bound table (nothing in the program calls it).
#include "platform/linux/linux_platform.h"
#include "platform/linux/media_binding.h"

#include <dlfcn.h>

namespace kr {
namespace {

// Forwards each media operation of the platform to the binding with the process-wide table, which
// may be null; the binding then answers for the absent library. The login switch is not part of
// that table, so its two functions are looked up once in the library file that the table came
// from, and both login methods go through that lookup. Setting the switch reuses the binding's
// reply reader, which also releases the library's text.
struct LoginApi {
    std::int32_t (*get)() = nullptr;
    char* (*set)(std::int32_t) = nullptr;
};

// The two extra exports of the library that the table is bound to, when it has both.
const LoginApi* login_api() {
    // Looked up on the first call and kept for the life of the process, a failed lookup included.
    static const LoginApi api = [] {
        LoginApi a;
        const MediaApi* media = load_media_library();
        Dl_info info{};
        // Asks which file holds a function the table already uses, so the switch cannot come from
        // another copy of the library.
        if (!media || !dladdr(reinterpret_cast<void*>(media->media_probe), &info) || !info.dli_fname)
            return a;
        // Only takes a handle to the library already loaded, and never closes it, so the two
        // pointers stay valid.
        void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
        if (!handle)
            return a;
        a.get = reinterpret_cast<decltype(a.get)>(dlsym(handle, "cv_login_get"));
        a.set = reinterpret_cast<decltype(a.set)>(dlsym(handle, "cv_login_set"));
        // Half a pair is dropped, which lets the return below test just one pointer.
        if (!a.get || !a.set)
            a = {};
        return a;
    }();
    return api.get ? &api : nullptr;
}

} // namespace

PResult<void> LinuxPlatform::convert_media(const ConversionJob& job, ProgressHandler progress) {
    return media::convert_media(load_media_library(), job, progress);
}

PResult<VideoInfo> LinuxPlatform::probe_media(const std::string& path) {
    return media::probe_media(load_media_library(), path);
}
PResult<void> LinuxPlatform::recorder_start(const RecordingRequest& request) {
    return media::recorder_start(load_media_library(), request);
}
void LinuxPlatform::recorder_pause(bool paused) {
    media::recorder_pause(load_media_library(), paused);
}
RecorderStatus LinuxPlatform::recorder_status() {
    return media::recorder_status(load_media_library());
}
PResult<RecordingResult> LinuxPlatform::recorder_stop() {
    return media::recorder_stop(load_media_library());
}
PResult<void> LinuxPlatform::show_camera_bubble(const CameraLook& look, Rect bounds,
                                                const CameraLabels& labels) {
    return media::show_camera_bubble(load_media_library(), look, bounds, labels);
}
void LinuxPlatform::hide_camera_bubble() {
    media::hide_camera_bubble(load_media_library());
}
std::vector<CameraDevice> LinuxPlatform::list_camera_devices() {
    return media::list_camera_devices(load_media_library());
}
void LinuxPlatform::listen_camera_events(CameraEventHandler handler) {
    media::listen_camera_events(load_media_library(), std::move(handler));
}

bool LinuxPlatform::login_item_enabled() {
    const LoginApi* api = login_api();
    // Any answer other than 1 counts as off.
    return api && api->get() == 1;
}

PResult<bool> LinuxPlatform::set_login_item(bool on) {
    const LoginApi* api = login_api();
    if (!api)
        return fail(PlatformError::unsupported("media"));
    // The table cannot be null here, because login_api() finds its functions only through it.
    Json reply = media::read_media_reply(*load_media_library(), api->set(on ? 1 : 0));
    if (reply.is_object() && reply.value("ok", Json()) == Json(true)) {
        // Returns the state the library reports, not the one asked for; a missing or non-boolean
        // "on" reads as false.
        auto it = reply.find("on");
        return it != reply.end() && it->is_boolean() && it->get<bool>();
    }
    std::string message = "failed";
    if (reply.is_object())
        if (auto it = reply.find("message"); it != reply.end() && it->is_string())
            message = it->get<std::string>();
    return fail(PlatformError::failed(message));
}

} // namespace kr
