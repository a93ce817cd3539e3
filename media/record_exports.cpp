// The recorder's C exports. Like every export of the library, nothing escapes them: each failure becomes a
// reply or a result number.
//
// cv_rec_start and cv_rec_stop block their caller until capture runs or the files are final: never call them
// on the program's main thread.
#include "cvmedia_record.h"
#include "recorder.h"
#include "reply.h"

#include <cstdint>
#include <exception>

#define CV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
template <class Fn> char* rec_guarded(Fn&& body) noexcept {
    try {
        return cvm::never_null(cvm::make_reply(body()));
    } catch (const std::exception& e) {
        return cvm::never_null(cvm::failed_reply(e.what()));
    } catch (...) {
        return cvm::never_null(cvm::failed_reply("unknown error"));
    }
}
} // namespace

CV_EXPORT char* cv_rec_start(const char* request) {
    return rec_guarded([&] { return cvm::rec::rec_start(request); });
}

// Waits for the recorder's queue; with no recording it does nothing.
CV_EXPORT void cv_rec_pause(std::int32_t paused) {
    try {
        cvm::rec::rec_pause(paused != 0);
    } catch (...) {
    }
}

CV_EXPORT char* cv_rec_status() {
    return rec_guarded([] { return cvm::rec::rec_status(); });
}

CV_EXPORT char* cv_rec_stop() {
    return rec_guarded([] { return cvm::rec::rec_stop(); });
}

// No permission system decides about the microphone here: 1 when the sound server answers and names a
// default source, else 0 (never -1, "not yet asked").
CV_EXPORT std::int32_t cv_rec_mic_status() {
    try {
        return cvm::rec::rec_mic_status();
    } catch (...) {
        return 0;
    }
}

CV_EXPORT std::int32_t cv_rec_mix(const char* source, const char* destination, std::int32_t audio_only) {
    try {
        return cvm::rec::rec_mix(source, destination, audio_only);
    } catch (...) {
        return 0;
    }
}
