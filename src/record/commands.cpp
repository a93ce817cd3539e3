/*
 * Connects the recording functions to the pages and to the rest of the application.
 * register_record_commands puts one handler per command name into the registry; the handlers check
 * their arguments, call the function that does the work and answer through the invocation's
 * responder. wire_recording fills the application's action targets with the same functions, so
 * code that knows only those targets can start, stop and cancel a recording. The handlers keep no
 * state of their own: what they report is read from RecState, the settings or the recorder's
 * status at the time of the call.
 */
#include "record/flows.h"

#include "lib/application.h"
#include "lib/args.h"
#include "settings/state.h"
#include "shot/commands.h"
#include "shot/naming.h"

#include <thread>

namespace kr {
namespace {

using Reg = CommandRegistry;

// Fixes the kind to Sync and the owner to Recording, so the list below gives only a name and a
// handler.
Result<void> add_sync(Reg& reg, std::string_view name, Handler h) {
    return reg.add({name, CommandKind::Sync, Owner::Recording}, std::move(h));
}

} // namespace

// Registration stops at the first name the registry refuses and returns that error; names added
// before it are not taken back here. The handlers capture app by reference, so app must outlive
// the registry's use of them.
Result<void> register_record_commands(Application& app) {
    auto& reg = app.commands();
    auto add = [&](std::string_view name, Handler h) { return add_sync(reg, name, std::move(h)); };
    // Commands that reach the media library run on the task pool: a library call never holds the main thread.
    auto add_async = [&](std::string_view name, Handler h) {
        return reg.add({name, CommandKind::Async, Owner::Recording}, std::move(h));
    };
    if (auto r = add_async("cam_devices",
                     [&app](Invoke&& inv) {
                         Json list = Json::array();
                         for (const auto& d : app.platform().list_camera_devices())
                             list.push_back(Json{{"id", d.id}, {"name", d.name}});
                         inv.responder.resolve(list);
                     });
        !r)
        return r;
    // Answers with the same record that start_recording sends as an event, so a page can fetch the
    // present state without waiting for the next tick.
    if (auto r = add("rec_tick_now",
                     [&app](Invoke&& inv) { inv.responder.resolve(rec_tick_json(build_rec_tick(app))); });
        !r)
        return r;
    if (auto r = add("rec_audio_start",
                     [&app](Invoke&& inv) {
                         auto source = Args(inv).required<std::string>("source");
                         if (!source)
                             return inv.responder.reject_message(source.error());
                         // With a recording already running the request is dropped, yet still
                         // answered with null: the caller learns of the start from the bar, not
                         // from this reply. A source outside mic, sys and both is accepted here,
                         // since launch_audio_recording turns it into mic.
                         if (!recording_status(app).kind)
                             launch_audio_recording(app, *source);
                         inv.responder.resolve_null();
                     });
        !r)
        return r;
    if (auto r = add("rec_audio_source",
                     [&app](Invoke&& inv) {
                         auto source = Args(inv).required<std::string>("source");
                         if (!source)
                             return inv.responder.reject_message(source.error());
                         // Stricter than rec_audio_start: an unknown source is ignored and the
                         // saved choice stays, where normalizing it would overwrite the choice
                         // with mic.
                         if (*source == "mic" || *source == "sys" || *source == "both")
                             store_audio_source(app, *source);
                         inv.responder.resolve_null();
                     });
        !r)
        return r;
    if (auto r = add("rec_cancel",
                     [&app](Invoke&& inv) {
                         // Closes the countdown or the setup bar; a recording already running goes
                         // on, and rec_stop is the command that ends it.
                         cancel_recording_ui(app);
                         inv.responder.resolve_null();
                     });
        !r)
        return r;
    if (auto r = add_async("rec_pause",
                     [&app](Invoke&& inv) {
                         toggle_recording_pause(app);
                         inv.responder.resolve_null();
                     });
        !r)
        return r;
    if (auto r = add("rec_stop",
                     [&app](Invoke&& inv) {
                         stop_recording(app, std::nullopt);
                         inv.responder.resolve_null();
                     });
        !r)
        return r;
    if (auto r = add("rec_card_current",
                     [&app](Invoke&& inv) {
                         RecState& st = app.states().rec;
                         std::optional<RecCard> card;
                         {
                             // The lock covers the copy alone; the JSON is built from the copy, so
                             // threads that update the card do not wait for it.
                             std::lock_guard lock(st.card_mutex);
                             card = st.last_card;
                         }
                         // Null until a first card has been stored. Afterwards the last card is
                         // returned even if its window has been hidden since.
                         if (!card)
                             return inv.responder.resolve_null();
                         inv.responder.resolve(rec_card_json(*card));
                     });
        !r)
        return r;
    if (auto r = add("rec_card_action",
                     [&app](Invoke&& inv) {
                         auto action = Args(inv).required<std::string>("action");
                         if (!action)
                             return inv.responder.reject_message(action.error());
                         // Answered with null whatever the action did: a missing file or an
                         // unknown action is not reported to the page.
                         rec_card_action(app, *action);
                         inv.responder.resolve_null();
                     });
        !r)
        return r;
    if (auto r = add("default_record_dir",
                     [](Invoke&& inv) { inv.responder.resolve(Json(path_text(record_dir_or_default("")))); });
        !r)
        return r;
    // Async because the folder dialog blocks its thread until the user answers, which would hold
    // up the main thread.
    return reg.add({"pick_record_dir", CommandKind::Async, Owner::Recording}, [&app](Invoke&& inv) {
        // The dialog opens at the saved folder, or at the default when settings are not loaded.
        // The choice is only returned; saving it is left to the caller.
        const std::string setting =
            app.settings() ? app.settings()->clone_settings().record.save_dir : std::string();
        if (auto chosen = pick_folder_blocking(record_dir_or_default(setting)))
            inv.responder.resolve(Json(*chosen));
        else
            inv.responder.resolve_null();
    });
}

RecordingStatus recording_snapshot(Application& app) {
    RecStatus s = recording_status(app);
    // An absent kind means that no recording exists; it has to be tested first, since the next
    // test reads through the optional.
    auto kind = !s.kind                     ? RecordingKind::NoRecording
                : *s.kind == RecKind::Audio ? RecordingKind::Audio
                                            : RecordingKind::Screen;
    return RecordingStatus{s.secs, kind, s.paused};
}

void wire_recording(Application& app) {
    // These targets receive the application as an argument and capture nothing. Each assignment
    // replaces the earlier target, so a second call changes nothing.
    ActionTargets& t = app.action_targets();
    t.recording_status = [](Application& a) { return recording_snapshot(a); };
    t.stop_recording = [](Application& a) { stop_recording(a, std::nullopt); };
    t.cancel_recording_ui = [](Application& a) { cancel_recording_ui(a); };
    t.open_audio_setup_bar = [](Application& a) { show_audio_setup_bar(a); };
    t.launch_audio_recording = [](Application& a, std::string source) {
        launch_audio_recording(a, std::move(source));
    };
    t.tell_start_waits = [](Application& a) { tell_start_waits(a); };
    // Takes no argument, unlike the targets above, and so captures app by reference.
    app.stop_recording_on_exit = [&app] { stop_recording_on_exit(app); };
}

} // namespace kr
