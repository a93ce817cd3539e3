#include "snip/record_region.h"

#include "actions/action_targets.h"
#include "base/tasks.h"
#include "camera/cam_state.h"
#include "lib/application.h"
#include "lib/args.h"
#include "record/recording.h"
#include "settings/state.h"
#include "shortcuts/shortcuts.h"
#include "snip/commands.h"
#include "snip/session.h"
#include "snip/snip_state.h"

#include <algorithm>
#include <thread>

namespace kr {
namespace {

constexpr double kMinSide = 16;

// Step 8's switches become the new defaults; the lock order is settings-writer only, and the event goes out
// after it is released. A failed save changes nothing and is not reported.
void store_switches(Application& app, const RecordAsk& ask) {
    SettingsState* settings = app.settings();
    if (!settings)
        return;
    std::optional<Settings> saved;
    {
        auto writer = settings->writer_lock();
        Settings copy = settings->clone_settings();
        const RecordCfg before = copy.record;
        copy.record.sys = ask.sys;
        copy.record.mic = ask.mic;
        copy.record.clicks = ask.clicks;
        copy.record.camera = ask.camera;
        if (record_cfg_equals(copy.record, before))
            return;
        auto persisted = settings->persist_settings(copy);
        if (!persisted)
            return;
        settings->replace(*persisted, settings->clone_shortcut_errors());
        saved = std::move(*persisted);
    }
    settings->emit_settings_changed(*saved);
}

Result<RecordAsk> read_ask(const Invoke& inv, bool switches) {
    Args args(inv);
    auto ref = read_overlay_ref(args);
    if (!ref)
        return fail(ref.error());
    RecordAsk ask;
    ask.i = ref->i;
    ask.seq = ref->seq;
    const std::pair<const char*, double*> boxes[] = {
        {"x", &ask.x}, {"y", &ask.y}, {"w", &ask.w}, {"h", &ask.h}};
    for (auto [key, out] : boxes) {
        auto v = args.required<double>(key);
        if (!v)
            return fail(v.error());
        *out = *v;
    }
    if (!switches)
        return ask;
    const std::pair<const char*, bool*> flags[] = {
        {"sys", &ask.sys}, {"mic", &ask.mic}, {"clicks", &ask.clicks}, {"camera", &ask.camera}};
    for (auto [key, out] : flags) {
        auto v = args.required<bool>(key);
        if (!v)
            return fail(v.error());
        *out = *v;
    }
    return ask;
}

void snip_record(Application& app, Invoke&& inv) {
    auto ask = read_ask(inv, true);
    if (!ask)
        return inv.responder.reject_message(ask.error());
    record_selection(app, *ask);
    inv.responder.resolve_null();
}

// Async: the dispatcher already runs this on the blocking pool, where the bubble's show may wait.
void snip_cam(Application& app, Invoke&& inv) {
    auto ask = read_ask(inv, false);
    if (!ask)
        return inv.responder.reject_message(ask.error());
    auto on = Args(inv).required<bool>("on");
    if (!on)
        return inv.responder.reject_message(on.error());
    if (auto error = selection_camera(app, *ask, *on))
        return inv.responder.reject_message(*error);
    inv.responder.resolve_null();
}

} // namespace

std::optional<ScreenRecJob> clamp_region(Rect display, double x, double y, double w, double h) {
    const double cx = std::max(x, 0.0), cy = std::max(y, 0.0);
    const double cw = std::min(w, display.w - cx), ch = std::min(h, display.h - cy);
    // Written so that a side that is not a number stops too.
    if (!(cw >= kMinSide && ch >= kMinSide))
        return std::nullopt;
    ScreenRecJob r;
    r.x = cx + display.x;
    r.y = cy + display.y;
    r.w = cw;
    r.h = ch;
    r.full = cw >= display.w - 1 && ch >= display.h - 1;
    return r;
}

void record_selection(Application& app, const RecordAsk& ask) {
    ActionTargets& t = app.action_targets();
    SnipState& st = app.states().snip;

    // 1. The bubble shown for the selection now belongs to the recording.
    bool handed = false;
    if (ask.camera)
        app.states().cam.with([&](CamState& c) {
            if (c.owner == kCamCapture) {
                c.owner = kCamRecording;
                handed = true;
            }
        });

    // 2-3. Only the first call with this seq gets the session.
    std::optional<Rect> display;
    bool taken = st.session.with([&](SessionSlot& s) {
        if (!s.current || s.current->seq != ask.seq)
            return false;
        if (ask.i < s.current->displays.size())
            display = s.current->displays[ask.i].rect;
        s.current.reset();
        return true;
    });
    if (!taken)
        return;

    // 4. The session's end.
    close_session_windows(app);
    t.flags.snip_active = false;
    sync_escape_hotkey(app);

    // 5. No recording follows: a bubble handed over in step 1 would belong to nobody.
    std::optional<ScreenRecJob> region =
        display ? clamp_region(*display, ask.x, ask.y, ask.w, ask.h) : std::nullopt;
    if (!region) {
        if (handed)
            t.hide_camera_overlay(app);
        return;
    }

    // 6. One start at a time.
    if (!try_claim_rec_busy(app)) {
        t.hide_camera_overlay(app);
        kr::tasks::detach_thread([&app] { app.action_targets().tell_start_waits(app); });
        return;
    }

    // 8. The switches become the defaults.
    store_switches(app, ask);

    // 9. The rest of the record group as it stands now.
    const RecordCfg cfg = t.current_settings(app).record;
    ScreenRecJob request = *region;
    request.camera = ask.camera;
    request.sys = ask.sys;
    request.mic = ask.mic;
    request.clicks = ask.clicks;
    request.cursor = cfg.cursor;
    request.hevc = cfg.hevc;
    request.fps = cfg.fps;
    request.countdown = cfg.countdown;
    request.segment_min = cfg.segment_min;
    auto body = st.record_region;
    kr::tasks::detach_thread([&app, body, request] {
        if (body)
            body(app, request);
        else
            start_screen_recording(app, request);
    });
}

std::optional<std::string> selection_camera(Application& app, const RecordAsk& ask, bool on) {
    ActionTargets& t = app.action_targets();
    if (!on) {
        // A recording's bubble (2) is left alone.
        if (t.camera_overlay_mode(app) == kCamCapture)
            t.hide_camera_overlay(app);
        return std::nullopt;
    }
    std::optional<Rect> bounds;
    bool current = app.states().snip.session.with([&](const SessionSlot& s) {
        if (!s.current || s.current->seq != ask.seq || ask.i >= s.current->displays.size())
            return false;
        const Rect d = s.current->displays[ask.i].rect;
        // The selection's left and top edges are kept even when its size is cut to the display's.
        bounds = Rect{std::max(ask.x, 0.0) + d.x, std::max(ask.y, 0.0) + d.y, std::min(ask.w, d.w),
                      std::min(ask.h, d.h)};
        return true;
    });
    if (!current)
        return std::string("gone");
    if (!(bounds->w >= kMinSide && bounds->h >= kMinSide))
        return std::nullopt;
    if (t.camera_overlay_mode(app) == kCamRecording)
        return std::nullopt;
    return t.show_camera_overlay(app, *bounds, kCamCapture);
}

Result<void> register_record_region_commands(Application& app) {
    auto& reg = app.commands();
    if (auto r = reg.add({"snip_record", CommandKind::Sync, Owner::Capture},
                         [&app](Invoke&& inv) { snip_record(app, std::move(inv)); });
        !r)
        return r;
    return reg.add({"snip_cam", CommandKind::Async, Owner::Capture},
                   [&app](Invoke&& inv) { snip_cam(app, std::move(inv)); });
}

} // namespace kr
