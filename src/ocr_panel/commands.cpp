// The panel's page commands and the shot's pin, OCR and translate commands.
#include "base/main_thread.h"
#include "clips/clipboard_image.h"
#include "base/tasks.h"
#include "lib/application.h"
#include "lib/args.h"
#include "ocr_panel/ocr_panel.h"
#include "ocr_panel/placement.h"
#include "shortcuts/shortcuts.h"
#include "shot/shot_request.h"
#include "snip/snip_state.h"
#include "windows/monitors.h"

#include <gtk/gtk.h>

#include <cmath>
#include <exception>

namespace kr {
namespace {

constexpr const char* kLabel = "ocr";

CommandSpec capture(std::string_view name, CommandKind kind = CommandKind::Sync, BodyKind body = BodyKind::Json) {
    return {name, kind, Owner::Capture, body};
}

void ocr_current(Application& app, Invoke&& inv) {
    auto last = app.states().snip.last_ocr.with([](const std::optional<OrderedJson>& j) { return j; });
    if (!last)
        return inv.responder.resolve_null();
    inv.responder.resolve(*last);
}

void ocr_pin(Application& app, Invoke&& inv) {
    auto on = Args(inv).required<bool>("on");
    if (!on)
        return inv.responder.reject_message(on.error());
    app.action_targets().flags.ocr_pinned = *on;
    sync_escape_hotkey(app);
    inv.responder.resolve_null();
}

// Main thread: the new height, and the window moved up when its bottom would leave the monitor's margin.
void resize_panel(Application& app, double height) {
    HostWindow* w = app.host().find(kLabel);
    if (!w || !w->gtk_window())
        return;
    GtkWindow* gw = w->gtk_window();
    const double h = ocr_resize_height(height);
    // The user cannot resize the panel: the host pins such a window's size by its size request.
    gtk_widget_set_size_request(GTK_WIDGET(gw), int(kOcrPanelWidth), int(std::lround(h)));
    gtk_window_resize(gw, int(kOcrPanelWidth), int(std::lround(h)));
    auto monitor = window_monitor(gw);
    if (!monitor)
        return;
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gw));
    int x = 0, y = 0;
    gtk_window_get_position(gw, &x, &y);
    if (auto top = ocr_resize_top(double(y) * scale, h, *monitor))
        gtk_window_move(gw, x, int(*top / scale));
}

void ocr_resize(Application& app, Invoke&& inv) {
    auto height = Args(inv).required<double>("height");
    if (!height)
        return inv.responder.reject_message(height.error());
    (void)post_to_main_and_wait([&app, h = *height] { resize_panel(app, h); }, std::chrono::seconds(3));
    inv.responder.resolve_null();
}

OrderedJson failed(const std::string& detail) { return ocr_error_json(PlatformError::failed(detail)); }

// Async: already on the task pool, where blocking work runs.
void ocr_image(Application& app, Invoke&& inv) {
    const RawBody* body = inv.body();
    if (!body)
        return inv.responder.reject(failed("no image"));
    try {
        SnipState& st = app.states().snip;
        const std::vector<std::uint8_t> bytes = body->bytes;
        auto lines = st.recognize ? st.recognize(bytes) : app.platform().recognize_text(bytes);
        if (!lines)
            return inv.responder.reject(ocr_error_json(lines.error()));
        inv.responder.resolve(ocr_lines_json(*lines));
    } catch (const std::exception& e) {
        inv.responder.reject(failed(e.what()));
    }
}

// The clipboard's image for the image window: on X11 its web view hands a paste no image data, so the page
// asks here. Null when the clipboard holds no image and no copied image file.
void clipboard_image(Invoke&& inv) {
    auto image = read_clipboard_image_or_file(kPngCap);
    if (!image)
        return inv.responder.resolve_null();
    gchar* data = g_base64_encode(image->bytes.data(), image->bytes.size());
    Json out{{"name", image->name}, {"type", image->type}, {"data", std::string(data)}};
    g_free(data);
    inv.responder.resolve(out);
}

// The shot's screen rectangle, or (200, 200, w, h) when its box names no open session; and whether it did.
std::pair<Rect, bool> shot_rect(Application& app, const BoxAt& box) {
    if (auto r = box_to_screen(app, box))
        return {*r, true};
    return {Rect{200, 200, box.w, box.h}, false};
}

void shot_pin(Application& app, Invoke&& inv) {
    auto request = parse_shot_request(inv.body());
    if (!request)
        return inv.responder.reject_message(request.error());
    auto [rect, current] = shot_rect(app, request->box);
    // Only a page of the open session may end it: a late request of an ended one leaves a newer one alone.
    if (current)
        app.action_targets().end_snip_session(app);
    Result<void> pinned = fail(std::string("pin failed"));
    try {
        pinned = app.action_targets().pin_image(app, std::move(request->image), rect);
    } catch (const std::exception& e) {
        pinned = fail(std::string(e.what()));
    }
    if (pinned)
        inv.responder.resolve_null();
    else
        inv.responder.reject_message(pinned.error());
}

void shot_recognize(Application& app, Invoke&& inv, bool ocr) {
    auto request = parse_shot_request(inv.body());
    if (!request)
        return inv.responder.reject_message(request.error());
    auto [rect, current] = shot_rect(app, request->box);
    if (current)
        app.action_targets().end_snip_session(app);
    tasks::spawn_blocking([&app, png = std::move(request->image), rect, ocr]() mutable {
        if (ocr)
            shot_ocr_blocking(app, std::move(png), rect);
        else
            shot_translate_blocking(app, std::move(png), rect);
    });
    inv.responder.resolve_null();
}

} // namespace

Result<void> register_ocr_panel_commands(Application& app) {
    SnipState& st = app.states().snip;
    if (!st.recognize)
        st.recognize = [&platform = app.platform()](const std::vector<std::uint8_t>& bytes) {
            return platform.recognize_text(bytes);
        };
    ActionTargets& t = app.action_targets();
    t.show_ocr_result = [](Application& a, OcrHandOff h) { show_ocr_result(a, std::move(h)); };
    t.hide_ocr_panel = [](Application& a) { hide_ocr_panel(a); };

    auto& reg = app.commands();
    struct Row {
        CommandSpec spec;
        Handler handler;
    };
    const Row rows[] = {
        {capture("ocr_current"), [&app](Invoke&& inv) { ocr_current(app, std::move(inv)); }},
        {capture("ocr_hide"),
         [&app](Invoke&& inv) {
             hide_ocr_panel(app);
             inv.responder.resolve_null();
         }},
        {capture("ocr_pin"), [&app](Invoke&& inv) { ocr_pin(app, std::move(inv)); }},
        {capture("ocr_resize"), [&app](Invoke&& inv) { ocr_resize(app, std::move(inv)); }},
        {capture("ocr_image", CommandKind::Async, BodyKind::Raw),
         [&app](Invoke&& inv) { ocr_image(app, std::move(inv)); }},
        {capture("clipboard_image", CommandKind::Async), [](Invoke&& inv) { clipboard_image(std::move(inv)); }},
        {capture("shot_pin", CommandKind::Async, BodyKind::Raw),
         [&app](Invoke&& inv) { shot_pin(app, std::move(inv)); }},
        {capture("shot_ocr", CommandKind::Async, BodyKind::Raw),
         [&app](Invoke&& inv) { shot_recognize(app, std::move(inv), true); }},
        {capture("shot_translate", CommandKind::Async, BodyKind::Raw),
         [&app](Invoke&& inv) { shot_recognize(app, std::move(inv), false); }},
    };
    for (const Row& row : rows)
        if (auto r = reg.add(row.spec, row.handler); !r)
            return r;
    return {};
}

} // namespace kr
