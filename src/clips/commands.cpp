// The history commands. Reads (status, list) run on the page thread against the reading connection; the
// writing commands run on the store's worker and answer from there, so the page thread never waits for a
// write in progress (a large text being indexed, a VACUUM), nor for the first open of the file (an older
// file's upgrade can take seconds): until then the reads answer that the history is loading.
#include "actions/action_targets.h"
#include "base/app_paths.h"
#include "clips/clips.h"
#include "clips/popup.h"
#include "lib/application.h"
#include "lib/args.h"
#include "settings/state.h"

#include <filesystem>

namespace kr {
namespace fs = std::filesystem;
namespace {

fs::path default_clips_dir() {
    auto data = application_data_folder();
    return (data ? *data : fs::path(".")) / "clips";
}

OrderedJson status_json(Application& app, const std::shared_ptr<ClipStore>& store) {
    // Pasting counts as possible unless the platform lists an "accessibility" permission that is
    // not granted, so a platform that lists none reports true.
    bool can_paste = true;
    for (const auto& p : app.platform().permission_status())
        if (p.id == "accessibility" && !p.granted)
            can_paste = false;
    return clips_status_json(*store, read_clip_cfg(app), clips_paused(app), can_paste);
}

} // namespace

std::shared_ptr<ClipStore> clip_store(Application& app) {
    // Hands out a shared pointer, so a caller keeps the store alive while using it, even if the
    // state lets go of it meanwhile.
    return app.states().clip.with([](ClipState& s) { return s.store; });
}

ClipCfg read_clip_cfg(Application& app) {
    return app.settings() ? app.settings()->clone_settings().clip : ClipCfg{};
}

bool clips_paused(Application& app) {
    return app.action_targets().flags.clip_paused.load();
}

void set_clips_paused_flag(Application& app, bool paused) {
    // The flag is set before the wake, so the woken watcher already reads the new value; the other
    // way round it could look at the old one and go back to sleep.
    app.action_targets().flags.clip_paused.store(paused);
    wake_clip_watcher();
}

std::optional<ClipContent> get_clip(Application& app, std::int64_t id) {
    auto store = clip_store(app);
    // Before registration there is no store, which looks to the caller the same as an unknown
    // clip.
    return store ? store->get_clip(id) : std::nullopt;
}

void touch_clip(Application& app, std::int64_t id) {
    if (auto store = clip_store(app))
        store->touch_clip(id);
}

Result<void> register_clip_commands(Application& app) {
    // The hooks hold the application by reference, so it must outlive the store and whatever work
    // still calls them. The settings are read afresh on each call, so a change needs no new store.
    auto store = std::make_shared<ClipStore>(
        default_clips_dir(),
        ClipStore::Hooks{.read_cfg = [&app] { return read_clip_cfg(app); },
                         .emit_changed = [&app] { app.events().emit_to("clips", "clips:changed", std::string("null")); },
                         .now_ms = {}});
    // The state holds the lasting reference and is filled before any command exists, so a command
    // cannot run without a store to find.
    app.states().clip.with([&](ClipState& s) { s.store = store; });
    CommandRegistry& reg = app.commands();
    // The handlers below keep only this weak pointer, so the registry does not prolong the store's
    // life. Each handler locks it per call and must cope with null.
    const std::weak_ptr<ClipStore> weak = store;

    // A failed add returns at once, leaving the commands added before it registered. Here a
    // missing store is an error, while the list answers with an empty array and the writing
    // commands with null.
    if (auto r = reg.add({"clips_status", CommandKind::Sync, Owner::Pins},
                         [&app, weak](Invoke&& inv) {
                             auto s = weak.lock();
                             if (!s) return inv.responder.reject_message("gone");
                             inv.responder.resolve(status_json(app, s));
                         });
        !r)
        return r;
    if (auto r = reg.add({"clips_list", CommandKind::Sync, Owner::Pins},
                         [weak](Invoke&& inv) {
                             Args args(inv);
                             // Arguments are checked in order and the first bad one is reported,
                             // before the store is touched.
                             auto q = args.required<std::string>("q");
                             if (!q) return inv.responder.reject_message(q.error());
                             auto kind = args.required<std::string>("kind");
                             if (!kind) return inv.responder.reject_message(kind.error());
                             auto s = weak.lock();
                             // Nothing until the file is open: "clips:changed" tells the page when.
                             if (!s || !s->opened_or_start()) return inv.responder.resolve(OrderedJson::array());
                             inv.responder.resolve(s->list(*q, *kind));
                         });
        !r)
        return r;
    if (auto r = reg.add({"clips_pin", CommandKind::Sync, Owner::Pins},
                         [weak](Invoke&& inv) {
                             Args args(inv);
                             auto id = args.required<std::int64_t>("id");
                             if (!id) return inv.responder.reject_message(id.error());
                             auto on = args.required<bool>("on");
                             if (!on) return inv.responder.reject_message(on.error());
                             auto s = weak.lock();
                             if (!s) return inv.responder.resolve_null();
                             // The answer is given after this handler has returned, so the
                             // responder is moved out of the invocation. Sharing it also keeps the
                             // job below copyable, which a captured move-only value would prevent.
                             auto responder = std::make_shared<Responder>(std::move(inv.responder));
                             // The job takes a plain pointer, not a shared one, which could make
                             // the job the last owner and destroy the store on its own worker. It
                             // relies on the store outliving its posted jobs.
                             s->post([p = s.get(), id = *id, on = *on, responder] {
                                 p->set_pinned(id, on);
                                 // Answers only once the write has returned, so a page that lists
                                 // again after the reply asks for the state after the change.
                                 responder->resolve_null();
                             });
                         });
        !r)
        return r;
    if (auto r = reg.add({"clips_delete", CommandKind::Sync, Owner::Pins},
                         [weak](Invoke&& inv) {
                             auto id = Args(inv).required<std::int64_t>("id");
                             if (!id) return inv.responder.reject_message(id.error());
                             auto s = weak.lock();
                             if (!s) return inv.responder.resolve_null();
                             auto responder = std::make_shared<Responder>(std::move(inv.responder));
                             // The id is copied into the job because the parsed argument is gone
                             // by the time the worker runs it.
                             s->post([p = s.get(), id = *id, responder] {
                                 p->delete_one(id);
                                 responder->resolve_null();
                             });
                         });
        !r)
        return r;
    if (auto r = reg.add({"clips_clear", CommandKind::Sync, Owner::Pins}, [weak](Invoke&& inv) {
            auto s = weak.lock();
            if (!s) return inv.responder.resolve_null();
            auto responder = std::make_shared<Responder>(std::move(inv.responder));
            // Goes through the same worker as pinning and deleting, so the page thread does not
            // wait while the history is emptied.
            s->post([p = s.get(), responder] {
                p->clear();
                responder->resolve_null();
            });
        });
        !r)
        return r;
    // The popup's commands come last, once the store is in the state, and their result becomes the
    // result of the whole registration.
    return register_popup_commands(app);
}

} // namespace kr
