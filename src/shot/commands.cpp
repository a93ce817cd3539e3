/*
 * Serves the page's shot and colour commands and opens the last saved place for the tray.
 * register_shot_commands binds each command name to a handler that holds a reference to the
 * application. A shot is parsed, handed to output_image and answered later from its callback, so
 * the responder travels with the job, while the other handlers answer before they return.
 * Remembered values go through small helpers that use the application's store when it has one.
 */
#include "shot/commands.h"

#include "actions/action_targets.h"
#include "base/tasks.h"
#include "clipboard/clipboard_writer.h"
#include "desktop/reveal.h"
#include "dialogs/file_dialogs.h"
#include "lib/application.h"
#include "lib/args.h"
#include "settings/store.h"
#include "settings/unicode_text.h"
#include "shot/naming.h"
#include "shot/output.h"
#include "shot/shot_request.h"
#include "snip/session.h"

#include <algorithm>
#include <sys/stat.h>

namespace kr {
namespace fs = std::filesystem;
namespace {

// Same choice as color_history and set_key: the application's store when present, else the
// overload without one. The three must agree, or color_pick would read its list in one place and
// write it to another.
std::optional<Json> get_key(Application& app, std::string_view key) {
    return app.store() ? store_get_key(*app.store(), key) : store_get_key(key);
}

std::vector<std::string> color_history(Application& app) {
    return app.store() ? read_color_history(*app.store()) : read_color_history();
}

void set_key(Application& app, std::string_view key, Json value) {
    if (app.store())
        store_set_key(*app.store(), key, std::move(value));
    else
        store_set_key(key, std::move(value));
}

// Reads the settings on each call, so a changed folder counts from the next dialog or tray click.
fs::path current_save_dir(Application& app) {
    return save_dir_or_default(app.action_targets().current_settings(app).shot.save_dir);
}

void shot_output(Application& app, Invoke&& inv) {
    const RawBody* body = inv.body();
    auto request = parse_shot_request(body);
    if (!request)
        return inv.responder.reject_message(request.error());
    const std::string action = header_text(*body, "x-action");
    std::string stamp = sanitize_stamp(header_text(*body, "x-stamp"));
    // Only a page of the open session may end it: a late request from an ended one leaves a newer one alone.
    const bool current = box_to_screen(app, request->box).has_value();
    // Copied for the callback: by the time the output finishes another session may be open, and
    // this number tells them apart.
    const std::uint64_t seq = request->box.seq;
    // The save dialog must be reachable: the overlays step aside (keeping the page and its shapes) meanwhile.
    const bool aside = current && action == "saveAs" && suspend_overlays(app, seq);
    // The session ends only once the image is safe: after a failure the overlay stays and the user tries again.
    output_image(app, std::move(request->image), std::move(stamp), action,
                 [&app, current, aside, seq, keep = action == "copyKeep",
                  responder = std::make_shared<Responder>(std::move(inv.responder))](Result<void> r) {
                     // A successful "copy" or "save" from the open session ends it, while a
                     // successful "copyKeep" leaves it open. A failure brings the overlays back
                     // only if they were suspended above, which only "saveAs" does.
                     if (r && current && !keep)
                         end_snip_session_of(app, seq);
                     else if (!r && aside)
                         resume_overlays(app, seq);
                     if (r)
                         responder->resolve_null();
                     else
                         responder->reject_message(r.error());
                 });
}

// All three arguments are checked before the first effect: a request without "close" is rejected
// with the clipboard and the colour list untouched.
void color_pick(Application& app, Invoke&& inv) {
    Args args(inv);
    auto text = args.required<std::string>("text");
    if (!text)
        return inv.responder.reject_message(text.error());
    auto hex = args.required<std::string>("hex");
    if (!hex)
        return inv.responder.reject_message(hex.error());
    auto close = args.required<bool>("close");
    if (!close)
        return inv.responder.reject_message(close.error());

    (void)write_clipboard_text(*text);
    const std::string colour = normalize_colour(*hex);
    // Tested after normalizing: " #FFAA00 " becomes "#ffaa00", 7 bytes, and is recorded. "#abc"
    // has 4 bytes, so the list and the tray stay as they are, yet the command still resolves.
    if (colour.size() == 7 && colour[0] == '#') {
        set_key(app, "colors", Json(colors_after_pick(color_history(app), colour)));
        app.rebuild_tray();
    }
    if (*close)
        app.action_targets().end_snip_session(app);
    inv.responder.resolve_null();
}

} // namespace

// Run this before colors_after_pick, which compares bytes: without it "#FFAA00" and "#ffaa00"
// would be kept as two colours.
std::string normalize_colour(std::string_view hex) {
    return unicode_text::to_lower(unicode_text::trim(hex));
}

std::vector<std::string> colors_after_pick(std::vector<std::string> colors, const std::string& colour) {
    // Erasing comes first, since afterwards it would remove the new front entry too. Picking b
    // from {a, b, c} gives {b, a, c}; a new colour on a full list makes 21 entries and the last
    // one is cut.
    std::erase(colors, colour);
    colors.insert(colors.begin(), colour);
    if (colors.size() > kMaxColors)
        colors.resize(kMaxColors);
    return colors;
}

std::optional<std::string> pick_folder_blocking(const fs::path& start) {
    if (auto chosen = run_folder_dialog(start))
        return path_text(*chosen);
    return std::nullopt;
}

void open_last_save_dir(Application& app) {
    // A missing value, one that is not a string and a path that no longer exists all lead to the
    // save folder below.
    if (auto last = get_key(app, "lastSaved"); last && last->is_string()) {
        const fs::path path(last->get<std::string>());
        struct stat st{};
        // stat follows links, so a link to a deleted file counts as gone. The stored text has
        // U+FFFD for bytes that are not UTF-8, so such a path is not found under its stored name
        // either.
        if (::stat(path.c_str(), &st) == 0) {
            (void)reveal_in_file_manager(path);
            return;
        }
    }
    const fs::path folder = current_save_dir(app);
    // The error_code form keeps a failed creation from throwing; opening is tried regardless.
    std::error_code ec;
    fs::create_directories(folder, ec);
    (void)open_in_default_app(folder);
}

// Stops at the first name the registry refuses and returns that error; the commands added before
// it are not taken back.
Result<void> register_shot_commands(Application& app) {
    auto& reg = app.commands();
    if (auto r = reg.add({"shot_output", CommandKind::Async, Owner::Capture, BodyKind::Raw},
                         [&app](Invoke&& inv) { shot_output(app, std::move(inv)); });
        !r)
        return r;
    // The handler stays in the dialog until the user answers. A cancel resolves with null and is
    // not an error.
    if (auto r = reg.add({"pick_save_dir", CommandKind::Async, Owner::Capture},
                         [&app](Invoke&& inv) {
                             if (auto chosen = pick_folder_blocking(current_save_dir(app)))
                                 inv.responder.resolve(Json(*chosen));
                             else
                                 inv.responder.resolve_null();
                         });
        !r)
        return r;
    // Captures no application: the answer is the default folder and does not depend on the
    // configured one.
    if (auto r = reg.add({"default_save_dir", CommandKind::Sync, Owner::Capture},
                         [](Invoke&& inv) { inv.responder.resolve(Json(path_text(save_dir_or_default("")))); });
        !r)
        return r;
    if (auto r = reg.add({"color_pick", CommandKind::Sync, Owner::Capture},
                         [&app](Invoke&& inv) { color_pick(app, std::move(inv)); });
        !r)
        return r;
    if (auto r = reg.add({"start_capture", CommandKind::Sync, Owner::Capture},
                         [&app](Invoke&& inv) {
                             // Two layers: the outer result fails on a bad argument, the inner
                             // optional is empty when "ocr" was not sent, which counts as false
                             // and starts a Translate capture.
                             auto ocr = Args(inv).optional<bool>("ocr");
                             if (!ocr)
                                 return inv.responder.reject_message(ocr.error());
                             const SnipPurpose purpose = ocr->value_or(false) ? SnipPurpose::Ocr : SnipPurpose::Translate;
                             app.action_targets().start_capture_session(app, purpose, SnipStart::Select);
                             inv.responder.resolve_null();
                         });
        !r)
        return r;
    return {};
}

} // namespace kr
