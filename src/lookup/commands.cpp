// The look-up panel's page commands and recent_add; all synchronous, on the main thread.
#include "lib/application.h"
#include "lib/args.h"
#include "lookup/panel.h"
#include "lookup/recent.h"

namespace kr {

// Registration stops at the first command that fails and hands back its error; commands added
// before it are not taken back here. The handlers keep a reference to the application, so it must
// outlive the registry.
Result<void> register_lookup_commands(Application& app) {
    auto& reg = app.commands();
    auto add = [&reg](std::string_view name, Handler h) {
        return reg.add({name, CommandKind::Sync, Owner::Text}, std::move(h));
    };
    if (auto r = add("panel_current",
                     [&app](Invoke&& inv) {
                         const auto payload = app.states().panel.current();
                         // Null means no look-up has been made yet. A hide leaves the payload in
                         // place, so a hidden panel still answers its last one.
                         if (!payload)
                             return inv.responder.resolve_null();
                         inv.responder.resolve(panel_payload_json(*payload));
                     });
        !r)
        return r;
    if (auto r = add("hide_panel",
                     [&app](Invoke&& inv) {
                         hide_lookup_panel(app);
                         inv.responder.resolve_null();
                     });
        !r)
        return r;
    if (auto r = add("panel_pin",
                     [&app](Invoke&& inv) {
                         // A missing or wrongly typed argument rejects the call before any flag
                         // changes.
                         auto on = Args(inv).required<bool>("on");
                         if (!on)
                             return inv.responder.reject_message(on.error());
                         set_panel_pinned(app, *on);
                         inv.responder.resolve_null();
                     });
        !r)
        return r;
    if (auto r = add("panel_resize",
                     [&app](Invoke&& inv) {
                         auto height = Args(inv).required<double>("height");
                         if (!height)
                             return inv.responder.reject_message(height.error());
                         // The height goes on as the page sent it; panel_resize does the clamping,
                         // so 50 becomes 96.
                         panel_resize(app, *height);
                         inv.responder.resolve_null();
                     });
        !r)
        return r;
    if (auto r = add("lookup_text",
                     [&app](Invoke&& inv) {
                         auto text = Args(inv).required<std::string>("text");
                         if (!text)
                             return inv.responder.reject_message(text.error());
                         // This resolves with null even when no window can be built: the payload
                         // is stored by then, and panel_current answers it.
                         show_lookup_panel(app, ShortcutAction::Lookup, *text, std::string("input"));
                         inv.responder.resolve_null();
                     });
        !r)
        return r;
    return add("recent_add", [&app](Invoke&& inv) {
        auto raw = Args(inv).required<Json>("item");
        if (!raw)
            return inv.responder.reject_message(raw.error());
        // The item is taken as plain JSON first and read in a second step, so that the rejection
        // can carry the reader's own reason, such as a missing field `brief`.
        auto item = read_recent(*raw);
        if (!item)
            return inv.responder.reject_message(invalid_args("item", "recent_add", item.error()));
        recent_add(app, *item);
        inv.responder.resolve_null();
    });
}

} // namespace kr
