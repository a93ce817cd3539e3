// The C exports of libcvmedia. Nothing may escape them: every failure becomes a reply or a result number.
// The recorder, the conversion and the camera land later; until then their exports answer as the features'
// absence would, after the same request decoding.
#include "bar.h"
#include "convert_job.h"
#include "cam_panel.h"
#include "login.h"
#include "probe.h"
#include "reply.h"
#include "request.h"
#include "run_sync.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>

#define CV_EXPORT extern "C" __attribute__((visibility("default")))

using cvm::Field;
using cvm::Json;

namespace {

constexpr const char* kNotBuilt = "not available";

// Runs an export body that answers a reply text; any escaping error becomes "failed: <text>".
template <class Fn> char* guarded(Fn&& body) noexcept {
    try {
        return cvm::never_null(body());
    } catch (const std::exception& e) {
        return cvm::never_null(cvm::failed_reply(e.what()));
    } catch (...) {
        return cvm::never_null(cvm::failed_reply("unknown error"));
    }
}

char* code_reply(const char* code) {
    return cvm::make_reply({{"ok", false}, {"code", code}});
}

} // namespace

CV_EXPORT char* cv_media_probe(const char* path) {
    return guarded([&] {
        std::string file = cvm::read_text(path);
        cvm::Probe p = cvm::run_sync<cvm::Probe>([&] { return cvm::probe_file(file); }, cvm::Probe{});
        return cvm::make_reply(cvm::probe_reply(p));
    });
}

CV_EXPORT char* cv_media_convert(const char* job, std::int32_t (*progress)(void*, double), void* ctx) {
    return guarded([&] { return cvm::make_reply(cvm::convert_job(job, progress, ctx)); });
}

CV_EXPORT void cv_media_free(char* reply) {
    if (reply && !cvm::is_static_reply(reply))
        std::free(reply);
}

CV_EXPORT void cv_bar_apply(std::int32_t enabled, std::int32_t collapsed, double auto_secs,
                            void (*callback)(void*, std::int32_t), void* ctx) {
    try {
        cvm::bar_apply(enabled, collapsed, auto_secs, callback, ctx);
    } catch (...) {
    }
}

CV_EXPORT std::int32_t cv_bar_collapsed() {
    return cvm::bar_collapsed();
}

CV_EXPORT char* cv_cam_show(const char* request) {
    return guarded([&] { return cvm::cam_show(request); });
}

CV_EXPORT void cv_cam_hide() {
    try {
        cvm::cam_hide();
    } catch (...) {
    }
}

CV_EXPORT char* cv_cam_devices() {
    try {
        if (char* list = cvm::cam_devices())
            return list;
    } catch (...) {
    }
    return cvm::never_null(cvm::copy_text("[]"));
}

// Events are sent on the main thread once a bubble exists. Registering starts nothing.
CV_EXPORT void cv_cam_listen(void (*callback)(void*, const char*), void* ctx) {
    cvm::cam_listen(callback, ctx);
}

CV_EXPORT std::int32_t cv_login_get() {
    try {
        return cvm::login_get();
    } catch (...) {
        return 0;
    }
}

CV_EXPORT char* cv_login_set(std::int32_t on) {
    try {
        return cvm::never_null(cvm::make_reply(cvm::login_set(on != 0), "{\"ok\":false}"));
    } catch (const std::exception& e) {
        try {
            return cvm::never_null(cvm::make_reply({{"ok", false}, {"message", e.what()}}, "{\"ok\":false}"));
        } catch (...) {
        }
    } catch (...) {
    }
    return cvm::never_null(cvm::copy_text("{\"ok\":false}"));
}
