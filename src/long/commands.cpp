// The scrolling capture's page commands: snip_long from the overlay; long_current, long_stop, long_close and
// long_output from the side window.
#include "actions/action_targets.h"
#include "lib/application.h"
#include "lib/args.h"
#include "long/long_shell.h"
#include "long/session.h"
#include "shot/naming.h"
#include "shot/output.h"

#include <memory>

namespace kr {
namespace {

CommandSpec capture_sync(std::string_view name) { return {name, CommandKind::Sync, Owner::Capture}; }

// All six arguments are read before the session starts, so a bad one leaves nothing to undo. The
// first that fails, in the order i, seq, x, y, w, h, is the one reported.
void snip_long(Application& app, Invoke&& inv) {
    Args args(inv);
    BoxAt box;
    auto i = args.required<std::uint64_t>("i");
    if (!i)
        return inv.responder.reject_message(i.error());
    auto seq = args.required<std::uint64_t>("seq");
    if (!seq)
        return inv.responder.reject_message(seq.error());
    box.i = *i;
    box.seq = *seq;
    // Paired by index with keys: k = 2 reads "w" into box.w. Change the order of one and the other
    // must follow.
    double* fields[4] = {&box.x, &box.y, &box.w, &box.h};
    const char* keys[4] = {"x", "y", "w", "h"};
    for (int k = 0; k < 4; ++k) {
        auto v = args.required<double>(keys[k]);
        if (!v)
            return inv.responder.reject_message(v.error());
        *fields[k] = *v;
    }
    if (auto started = start_long_session(app, box); !started)
        return inv.responder.reject_message(started.error());
    inv.responder.resolve_null();
}

// Hands the finished image to output_image and leaves the answer to its callback. Every check that
// can reject comes before the responder is moved out of inv.
void long_output(Application& app, Invoke&& inv) {
    Args args(inv);
    auto action = args.required<std::string>("action");
    if (!action)
        return inv.responder.reject_message(action.error());
    auto stamp = args.required<std::string>("stamp");
    if (!stamp)
        return inv.responder.reject_message(stamp.error());
    // The handle is copied out under the lock, which is released before the output starts.
    SharedBytes full = app.states().long_shot.full.with([](const SharedBytes& b) { return b; });
    if (!full)
        return inv.responder.reject_message("gone");
    // Responder is move-only; sharing it lets the callback be copied. If the callback is destroyed
    // without running, the last owner's destructor still rejects the call.
    auto responder = std::make_shared<Responder>(std::move(inv.responder));
    // keep is worked out here because action is a local, which a later callback could no longer
    // read.
    output_image(app, *full, sanitize_stamp(*stamp), *action,
                 [&app, responder, keep = *action == "saveAs"](Result<void> r) {
                     if (!r)
                         return responder->reject_message(r.error());
                     // "saveAs" leaves the side window open, and so does a failure of any action,
                     // which has returned above.
                     if (!keep)
                         close_long_window(app);
                     responder->resolve_null();
                 });
}

} // namespace

// A shell that is already set stays, so a second call does not replace it; the two action targets
// are assigned anew each time.
void install_long(Application& app) {
    LongState& st = app.states().long_shot;
    if (!st.shell)
        st.shell = std::make_shared<LongShell>(real_long_shell(app));
    ActionTargets& t = app.action_targets();
    t.long_session_active = [](Application& a) { return long_session_active(a); };
    t.cancel_long_shot = [](Application& a) { cancel_long_shot(a); };
}

// The shell is put in place before the first command is added, so no handler can run without it.
Result<void> register_long_commands(Application& app) {
    install_long(app);
    auto& reg = app.commands();
    if (auto r = reg.add(capture_sync("snip_long"), [&app](Invoke&& inv) { snip_long(app, std::move(inv)); }); !r)
        return r;
    if (auto r = reg.add(capture_sync("long_current"),
                         [&app](Invoke&& inv) {
                             // Copies the update under its lock and builds the JSON after the lock
                             // is released.
                             const LongUpdate u = app.states().long_shot.update.with([](const LongUpdate& x) { return x; });
                             inv.responder.resolve(u.to_json());
                         });
        !r)
        return r;
    if (auto r = reg.add(capture_sync("long_stop"),
                         [&app](Invoke&& inv) {
                             // Only raises the flag: the page gets its null at once, without
                             // waiting for the session to act on it.
                             app.states().long_shot.stop_requested.store(true);
                             inv.responder.resolve_null();
                         });
        !r)
        return r;
    if (auto r = reg.add(capture_sync("long_close"),
                         [&app](Invoke&& inv) {
                             close_long_window(app);
                             inv.responder.resolve_null();
                         });
        !r)
        return r;
    // Async, unlike the four above: its answer comes from the output's callback.
    return reg.add({"long_output", CommandKind::Async, Owner::Capture},
                   [&app](Invoke&& inv) { long_output(app, std::move(inv)); });
}

} // namespace kr
