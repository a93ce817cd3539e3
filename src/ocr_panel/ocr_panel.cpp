/*
 * Turns a captured image into recognized text and shows it in a small window beside the captured
 * area. The blocking entry points at the end decode the image size and call the show_ocr_result
 * target; that path recognizes the text, makes sure the window exists, stores the payload, sends
 * it to the page and places the window. A watcher thread then hides the panel on a press outside
 * it. Window work is posted to the main thread, while the shown and pinned flags and the watching
 * flag in SnipState tie showing, watching and hiding together.
 */
#include "ocr_panel/ocr_panel.h"

#include "base/main_thread.h"
#include "base/tasks.h"
#include "image/decode.h"
#include "lib/application.h"
#include "ocr_panel/placement.h"
#include "shortcuts/shortcuts.h"
#include "snip/snip_state.h"
#include "windows/monitors.h"
#include "windows/panels.h"
#include "windows/pointer.h"

#include <gtk/gtk.h>

#include <memory>
#include <pthread.h>
#include <thread>

namespace kr {
namespace {

constexpr const char* kLabel = "ocr";
constexpr auto kMainWait = std::chrono::seconds(3);

// New is kept apart from Existing because a fresh page needs conversion and loading time before it
// can receive an event.
enum class Built : std::uint8_t { Existing, New, Failed };

// Main thread: the panel window, made hidden and unfocused when it does not exist yet.
Built ensure_window(Application& app) {
    auto built = post_to_main_and_wait(
        [&app] {
            // Lookup and creation share one main-thread task, so two callers cannot both find the
            // window absent and create it twice.
            if (app.host().find(kLabel))
                return Built::Existing;
            WindowOptions o =
                floating_window(kLabel, app.context().product_name, int(kOcrPanelWidth), int(kOcrPanelHeight));
            o.release_when_idle = true;
            return app.host().create_window(o) ? Built::New : Built::Failed;
        },
        kMainWait);
    // A wait that yields no result counts as Failed, the same as a window that could not be
    // created.
    return built ? *built : Built::Failed;
}

// The window's inner height in pixels and its scale, when both can be read.
std::pair<std::optional<double>, std::optional<double>> panel_height_px(Application& app) {
    auto read = post_to_main_and_wait(
        [&app]() -> std::optional<std::pair<double, double>> {
            HostWindow* w = app.host().find(kLabel);
            if (!w || !w->gtk_window())
                return std::nullopt;
            int width = 0, height = 0;
            gtk_window_get_size(w->gtk_window(), &width, &height);
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->gtk_window()));
            // GTK reports the size in logical units, so a height of 300 at scale 2 gives 600
            // pixels.
            return std::pair{double(height) * scale, double(scale)};
        },
        kMainWait);
    if (!read || !*read)
        return {std::nullopt, std::nullopt};
    return {(*read)->first, (*read)->second};
}

// Runs on its own thread until the panel is hidden, by this loop or by other code, or the
// application is gone.
void watch_ocr_panel(Application& app, std::weak_ptr<int> alive) {
    pthread_setname_np(pthread_self(), "ocr-watch"); // seen in thread lists and by tests
    const auto start = std::chrono::steady_clock::now();
    OcrPressRule rule;
    // Presses come as button events, however short; a press already held now is none of them.
    std::uint64_t seen = app.platform().wait_left_press(0, std::chrono::milliseconds(0));
    for (;;) {
        // The 50 ms limit brings the loop back to the checks below even when nobody presses a
        // button.
        const std::uint64_t count = app.platform().wait_left_press(seen, std::chrono::milliseconds(50));
        if (alive.expired())
            return; // the application is gone, and its flags with it
        ModeFlags& f = app.action_targets().flags;
        if (!f.ocr_shown)
            break;
        const bool pressed = count != seen;
        // Updated before the rule and the pin are checked, so an ignored press is used up and
        // cannot hide the panel later.
        seen = count;
        if (!rule.counts(pressed, std::chrono::steady_clock::now() - start))
            continue;
        if (f.ocr_pinned)
            continue;
        bool inside = false;
        // A press in the window labelled "panel" also leaves the result open.
        for (const char* label : {kLabel, "panel"})
            if (window_visible(app.host(), label) && cursor_in_window(app.platform(), app.host(), label)) {
                inside = true;
                break;
            }
        if (inside)
            continue;
        hide_ocr_panel(app);
        break;
    }
    app.states().snip.ocr_watching = false;
}

void show_panel_at(Application& app, Point at) {
    // The weak pointer is tested when the task runs, since the application may end between posting
    // and running.
    post_to_main([&app, at, alive = std::weak_ptr<int>(app.states().snip.alive)] {
        if (alive.expired())
            return;
        if (HostWindow* w = app.host().find(kLabel))
            (void)app.platform().show_window_at(*w, at);
    });
}

} // namespace

// Blocks its thread for the recognition, the main-thread waits and, for a new window, the 400 ms
// pause.
void show_ocr_result(Application& app, OcrHandOff h) {
    SnipState& st = app.states().snip;
    const std::uint64_t seq = st.next_seq();
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(h.png));
    st.last_ocr_image.with([&](SharedBytes& b) { b = bytes; });

    OcrPayload payload;
    payload.seq = seq;
    payload.ocr = h.ocr;
    payload.width = h.width;
    payload.height = h.height;
    auto recognized = st.recognize ? st.recognize(*bytes) : app.platform().recognize_text(*bytes);
    if (recognized) {
        payload.lines = std::move(*recognized);
        // The setting is read only when it can matter.
        if (h.ocr && !payload.lines.empty())
            payload.silent = ocr_result_silent(true, true, app.action_targets().current_settings(app).shot.ocr_copy);
    } else {
        // A failed recognition does not stop here: the error travels in the payload to the page.
        payload.error = recognized.error().debug_text();
    }

    switch (ensure_window(app)) {
    case Built::Failed:
        return;
    case Built::New: {
        auto w = post_to_main_and_wait([&app] { return app.host().find(kLabel); }, kMainWait);
        if (w && *w)
            (void)convert_on_main(app.platform(), **w, kMainWait);
        // Time for the new page to load and listen; it also asks for the current result when it starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        break;
    }
    case Built::Existing:
        break;
    }

    OrderedJson json = ocr_payload_json(payload);
    // Invalid UTF-8 in the text is replaced, where the default handler would throw.
    std::string text = json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    // Stored before the event is sent, so a page that starts late and asks for the current result
    // gets this one.
    st.last_ocr.with([&](std::optional<OrderedJson>& last) { last = std::move(json); });
    app.events().emit_to(kLabel, "ocr:show", std::move(text));
    // A silent result is stored and sent, but the window is not placed or shown and the flags stay
    // as they were.
    if (payload.silent)
        return;

    auto [height_px, scale] = panel_height_px(app);
    const double panel_h = ocr_panel_height(height_px, scale);
    auto monitors = post_to_main_and_wait([] { return list_monitors(); }, kMainWait);
    const Rect anchor{h.x, h.y, h.w, h.h};
    const Rect screen = ocr_screen_for(anchor, monitors ? *monitors : std::vector<MonitorInfo>{});
    show_panel_at(app, ocr_panel_position(anchor, panel_h, screen));

    ModeFlags& f = app.action_targets().flags;
    // Set before the watcher starts, because the watcher ends as soon as it sees this flag false.
    f.ocr_shown = true;
    f.ocr_pinned = false;
    sync_escape_hotkey(app);
    // The exchange returns the old value, so a watcher already running carries on for the new
    // result and no second one starts.
    if (!st.ocr_watching.exchange(true))
        kr::tasks::detach_thread([&app, alive = std::weak_ptr<int>(st.alive)] { watch_ocr_panel(app, alive); });
}

// The flags are cleared at once, while the window is hidden later on the main thread.
void hide_ocr_panel(Application& app) {
    ModeFlags& f = app.action_targets().flags;
    f.ocr_shown = false;
    f.ocr_pinned = false;
    post_to_main([&app, alive = std::weak_ptr<int>(app.states().snip.alive)] {
        if (alive.expired())
            return;
        if (HostWindow* w = app.host().find(kLabel))
            app.platform().hide_window_or_panel(*w);
    });
    app.events().emit_to(kLabel, "ocr:hidden", std::string("null"));
    sync_escape_hotkey(app);
}

namespace {

void show_shot_result(Application& app, std::vector<std::uint8_t> png, Rect anchor, bool ocr) {
    // An image that cannot be decoded is still passed on, with a size of 1 by 1.
    std::uint32_t width = 1, height = 1;
    if (auto img = decode_image(png)) {
        width = img->width;
        height = img->height;
    }
    app.action_targets().show_ocr_result(
        app, OcrHandOff{std::move(png), width, height, anchor.x, anchor.y, anchor.w, anchor.h, ocr});
}

} // namespace

void shot_ocr_blocking(Application& app, std::vector<std::uint8_t> png, Rect anchor) {
    show_shot_result(app, std::move(png), anchor, true);
}

void shot_translate_blocking(Application& app, std::vector<std::uint8_t> png, Rect anchor) {
    show_shot_result(app, std::move(png), anchor, false);
}

} // namespace kr
