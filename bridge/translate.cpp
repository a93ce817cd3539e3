/*
 * Translates text through Apertium programs and tells whether a pair is usable. translate settles
 * the languages, then runs run_translation on another thread under a limit; that finds the mode,
 * escapes the text, sends it through a shared pipeline and unescapes the answer. A Call object
 * links the two sides, so a time-out can discard the pipeline in use. Failures come back as JSON
 * with a code.
 */
#include "translate.h"

#include "detect.h"
#include "languages.h"
#include "modes.h"
#include "packages.h"
#include "pipeline.h"
#include "run_sync.h"

#include <fstream>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace cvb {
namespace {

using nlohmann::json;

// Knows ASCII white space only, so a no-break space counts as text. Empty text is blank.
bool blank(const std::string& text) {
    for (unsigned char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

json failure(const std::string& code, const std::string& from, const std::string& to, const std::string& detail) {
    return {{"ok", false}, {"code", code}, {"from", from}, {"to", to}, {"detail", detail}};
}

// What one translation call shares with its time-out: the pipeline it is using, so a caller that gives up can
// kill exactly that one.
struct Call {
    // Guards the three fields below, which the worker and the time-out both touch.
    std::mutex mutex;
    bool cancelled = false;
    std::string key;
    std::shared_ptr<Pipeline> pipeline;
};

json run_translation(const std::string& text, const std::string& source, const std::string& target,
                     const std::shared_ptr<Call>& call) {
    const auto modes = installed_modes();
    const auto mode = find_mode(modes, source, target);
    if (!mode) {
        if (const auto package = package_for(source, target); package && package_installable(*package))
            return failure("notInstalled", source, target, "the pair's package " + *package + " is not installed");
        return failure(missing_pair_code(source, target), source, target,
                       "no installed Apertium pair translates " + source + " into " + target);
    }
    auto line = read_file(mode->path);
    if (!line) return failure("internalError", source, target, line.error());
    auto stages = parse_mode_line(*line);
    if (!stages) return failure("internalError", source, target, stages.error() + " (" + mode->path.string() + ")");
    // Checked after the mode, so blank text for a missing pair reports the pair, not the text.
    if (blank(text)) return failure("nothingToTranslate", source, target, "the text is empty");

    auto formatted = run_filter({"apertium-destxt"}, text);
    if (!formatted) return failure("internalError", source, target, formatted.error());

    const std::string key = mode->path.string();
    auto pipeline = Pipelines::instance().acquire(key, *stages);
    // Held for the whole request, so a pipeline works on one text at a time. Waiting here uses up
    // the caller's limit.
    std::unique_lock busy(pipeline->request_lock());
    {
        // The pipeline is published only once the request lock is held; earlier, a call that timed
        // out while queueing would discard a pipeline busy with someone else's text. Under this
        // mutex either the cancellation is seen here, or the cancel function sees the pipeline.
        std::lock_guard lock(call->mutex);
        if (call->cancelled) return failure("failed", source, target, "timeout");
        call->key = key;
        call->pipeline = pipeline;
    }
    auto answer = pipeline->request(*formatted);
    // Released before the last filter, so the next call need not wait for it.
    busy.unlock();
    if (!answer) {
        Pipelines::instance().discard(key, pipeline);
        return failure("internalError", source, target, answer.error());
    }
    auto plain = run_filter({"apertium-retxt"}, *answer);
    if (!plain) return failure("internalError", source, target, plain.error());
    // Some words have no translation of their own (the pair gives nothing for "will"): the text stays as it is.
    if (blank(*plain)) return {{"ok", true}, {"text", text}, {"from", source}, {"to", target}};
    return {{"ok", true}, {"text", *plain}, {"from", source}, {"to", target}};
}

} // namespace

// On Linux the main thread's id equals the process id.
bool on_main_thread() { return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)); }

// Checks the source first. With only eng to cat and spa to fra installed, deu to cat lacks a
// source, eng to deu lacks a target, and eng to fra has both but no pairing. An empty key matches
// nothing.
std::string missing_pair_code(const std::string& source, const std::string& target) {
    const Language s = parse_language(source), t = parse_language(target);
    const std::string sk = language_key(s.code), tk = language_key(t.code);
    bool from_source = false, into_target = false;
    for (const auto& m : installed_modes()) {
        from_source = from_source || (!sk.empty() && m.source_key == sk);
        into_target = into_target || (!tk.empty() && m.target_key == tk);
    }
    if (!from_source) return "unsupportedSourceLanguage";
    if (!into_target) return "unsupportedTargetLanguage";
    return "unsupportedLanguagePairing";
}

json translate(const std::string& text, const std::string& from, const std::string& to, const std::string& alt_to,
               const Limits& limits) {
    std::string source = from;
    if (from.empty() || from == "auto") source = detect_language(text);
    if (source.empty()) return {{"ok", false}, {"code", "unableToIdentifyLanguage"}, {"to", to}};

    std::string target = to;
    // When the text is already in the wanted language, alt_to steps in: English text with to "en"
    // and alt_to "es" goes to "es".
    if (same_language(source, to)) {
        if (alt_to.empty() || same_language(source, alt_to))
            return {{"ok", false}, {"code", "sameLanguage"}, {"from", source}, {"to", to}};
        target = alt_to;
    }

    auto call = std::make_shared<Call>();
    // The worker captures copies, since its detached thread can outlive this call.
    auto reply = run_sync<json>(
        limits.translate, [=] { return run_translation(text, source, target, call); },
        [call] {
            std::shared_ptr<Pipeline> pipeline;
            std::string key;
            {
                // Only copies are taken under the lock; the discard runs after it is released.
                // Taking the request lock here would mean waiting for the very request that is to
                // be stopped.
                std::lock_guard lock(call->mutex);
                call->cancelled = true;
                pipeline = call->pipeline;
                key = call->key;
            }
            // The engine may still be working on this text: it must never answer a later call.
            if (pipeline) Pipelines::instance().discard(key, pipeline);
        });
    if (!reply) return failure("failed", source, target, "timeout");
    return *reply;
}

// Gives 2 for a readable installed mode, 1 when only an installable package exists, 0 for neither,
// and -2 when run_sync brings no answer. There is no cancel function, so a stalled check is left
// on its thread.
int translate_status(const std::string& from, const std::string& to, const Limits& limits) {
    auto status = run_sync<int>(limits.status, [=] {
        const auto mode = find_mode(installed_modes(), from, to);
        if (!mode) {
            const auto package = package_for(from, to);
            return package && package_installable(*package) ? 1 : 0;
        }
        // Reading the mode file proves it is there for real (and is what a stalled file system stalls).
        return read_file(mode->path) ? 2 : 0;
    });
    return status ? *status : -2;
}


} // namespace cvb
