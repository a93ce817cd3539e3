/*
 * Binds the command names that pages call to the code that opens or closes windows, opens web
 * pages and switches launch at login. Registration walks a table for the windows that take no
 * argument, then adds five handlers that do more. A call arrives as an Invoke; its handler reads
 * the arguments, acts, and answers through the responder. Several handlers hold a reference to the
 * Application, so it must outlive them.
 */
#include "commands/window_commands.h"

#include "base/main_thread.h"
#include "commands/autostart.h"
#include "commands/web_pages.h"
#include "lib/application.h"
#include "lib/args.h"
#include "windows/settings_page.h"
#include "windows/window_opener.h"

#include <gtk/gtk.h>

#include <array>
#include <utility>

namespace kr {
namespace {

constexpr std::array<std::pair<std::string_view, WindowKind>, 5> kPlainOpeners{{
    {"open_input", WindowKind::Input},
    {"open_account", WindowKind::Account},
    {"open_image", WindowKind::Image},
    {"open_feedback", WindowKind::Feedback},
    {"open_pins", WindowKind::Pins},
}};

CommandSpec shell_sync(std::string_view name) {
    return {name, CommandKind::Sync, Owner::Shell};
}

void open_settings(Application& app, Invoke&& inv) {
    // Two layers to unwrap: the outer result fails when the argument cannot be read, the inner
    // optional tells a missing page from a given one.
    auto page = Args(inv).optional<std::string>("page");
    if (!page)
        return inv.responder.reject_message(page.error());
    // An empty page is still a page: the settings window gets "&page=".
    if (*page)
        open_settings_page(app, std::move(**page));
    else
        open_window(app, WindowKind::Settings, std::nullopt);
    inv.responder.resolve_null();
}

void close_window(Application& app, Invoke&& inv) {
    inv.responder.resolve_null();
    // gtk_window_close goes through the close request, so the window's own close handlers run; GTK delivers
    // it from the main loop, after this message's reply has left the view.
    post_to_main([&app, label = inv.window] {
        // The label is copied into the task and looked up when the task runs, because the window
        // may be gone by then; in that case nothing happens.
        if (HostWindow* w = app.host().find(label))
            gtk_window_close(w->gtk_window());
    });
}

void open_web(Application& app, Invoke&& inv) {
    auto page = Args(inv).required<std::string>("page");
    if (!page)
        return inv.responder.reject_message(page.error());
    auto opened = open_web_page(app, *page);
    if (!opened)
        return inv.responder.reject_message(opened.error());
    inv.responder.resolve_null();
}

void autostart_get(Invoke&& inv) {
    auto on = autostart_is_on();
    // A failed query is reported as off, so the page gets a boolean and no error.
    inv.responder.resolve(Json(on.value_or(false)));
}

void autostart_set(Invoke&& inv) {
    auto on = Args(inv).required<bool>("on");
    if (!on)
        return inv.responder.reject_message(on.error());
    auto done = *on ? autostart_turn_on() : autostart_turn_off();
    if (!done)
        return inv.responder.reject_message(done.error());
    // Answers with the state read back after the change. If that read fails, the requested value
    // is sent instead: on = true then yields true.
    inv.responder.resolve(Json(autostart_is_on().value_or(*on)));
}

} // namespace

Result<void> register_window_commands(Application& app) {
    auto& reg = app.commands();
    for (auto [name, kind] : kPlainOpeners) {
        // kind is captured by value because the loop variable ends with each pass while the
        // handler lives on in the registry.
        auto r = reg.add(shell_sync(name), [&app, kind](Invoke&& inv) {
            open_window(app, kind, std::nullopt);
            inv.responder.resolve_null();
        });
        // The first failure ends registration; commands added before it stay in the registry.
        if (!r)
            return r;
    }
    // Turns a two-argument function into the one-argument handler the registry takes. The
    // autostart handlers need no Application and are added directly.
    auto with_app = [&app](void (*fn)(Application&, Invoke &&)) {
        return [&app, fn](Invoke&& inv) { fn(app, std::move(inv)); };
    };
    if (auto r = reg.add(shell_sync("open_settings"), with_app(open_settings)); !r)
        return r;
    if (auto r = reg.add(shell_sync("close_window"), with_app(close_window)); !r)
        return r;
    if (auto r = reg.add(shell_sync("open_web"), with_app(open_web)); !r)
        return r;
    if (auto r = reg.add(shell_sync("autostart_get"), autostart_get); !r)
        return r;
    if (auto r = reg.add(shell_sync("autostart_set"), autostart_set); !r)
        return r;
    return {};
}

} // namespace kr
