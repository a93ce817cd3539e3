// The four C exports of libcvbridge. Nothing may escape them: every failure becomes a reply.
#include "prepare.h"
#include "reply.h"
#include "translate.h"

#include <cstdint>
#include <cstdlib>

#define CV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Runs inside the catch handlers, where building the reply may throw again, for instance when
// memory is short. The inner catch then falls back to a bare "{}", and noexcept holds as long as
// that copy does not throw.
char* failed_reply(const char* what) noexcept {
    try {
        return cvb::make_reply({{"ok", false}, {"code", std::string("failed: ") + what}});
    } catch (...) {
        return cvb::copy_text("{}");
    }
}
// The last resort when even a reply cannot be allocated: never hand back null. cv_free knows this one.
char kNoMemory[] = "{}";
// kNoMemory is a static array, so handing it out needs no allocation.
char* never_null(char* reply) noexcept { return reply ? reply : kNoMemory; }
} // namespace

CV_EXPORT std::int32_t cv_translate_status(const char* from, const char* to) {
    try {
        return cvb::translate_status(cvb::read_text(from), cvb::read_text(to));
    } catch (...) {
        // An integer result has no room for a message, so every exception ends as status 0.
        return 0;
    }
}

CV_EXPORT char* cv_translate(const char* text, const char* from, const char* to, const char* alt_to) {
    try {
        return never_null(cvb::make_reply(
            cvb::translate(cvb::read_text(text), cvb::read_text(from), cvb::read_text(to), cvb::read_text(alt_to))));
    } catch (const std::exception& e) {
        // Standard exceptions carry their text into the code field; the catch-all below covers
        // other thrown types.
        return never_null(failed_reply(e.what()));
    } catch (...) {
        return never_null(failed_reply("unknown"));
    }
}

CV_EXPORT char* cv_translate_prepare(const char* from, const char* to, const char* title, const char* message) {
    try {
        return never_null(cvb::make_reply(cvb::prepare_with_window(cvb::read_text(from), cvb::read_text(to),
                                                                   cvb::read_text(title), cvb::read_text(message))));
    } catch (const std::exception& e) {
        return never_null(failed_reply(e.what()));
    } catch (...) {
        return never_null(failed_reply("unknown"));
    }
}

CV_EXPORT void cv_free(char* reply) {
    // Freeing the static array would be undefined behaviour; a null pointer passes through free
    // without effect.
    if (reply != kNoMemory) std::free(reply);
}
