#include "actions/action_targets.h"
#include "base/main_thread.h"
#include "base/tasks.h"
#include "image/decode.h"
#include "lib/application.h"
#include "pin/clipboard_pin.h"
#include "pin/pin_index.h"
#include "pin/pins.h"
#include "settings/state.h"
#include "shot/naming.h"
#include "shot/output.h"
#include "windows/monitors.h"
#include "windows/panels.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <thread>

namespace kr {
namespace {

constexpr auto kPanelWait = std::chrono::seconds(3);
constexpr auto kShowFallback = std::chrono::seconds(3);
// A burst of pins reuses the running web process; at rest it is not worth its memory (100 MB and more).
constexpr auto kKeepProcessIdle = std::chrono::seconds(30);
// The spare page starts once the pin just made ready has had time to draw: both share one web process.
constexpr auto kSpareDelay = std::chrono::seconds(1);
constexpr const char* kTakeEvent = "pin:take";

// Runs fn with the host window of `label` on the main thread; a window that is gone is skipped, and so is
// everything once the application has gone (it is destroyed on the main thread, so this check holds).
template <class F> void with_window(Application& app, const std::string& label, F fn) {
    post_to_main(
        [&app, alive = std::weak_ptr<int>(app.states().pin.alive), label, fn = std::move(fn)]() mutable {
            if (alive.expired())
                return;
            if (HostWindow* w = app.host().find(label))
                fn(*w);
        });
}

} // namespace

std::uint64_t now_millis() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0)
        return 0;
    return std::uint64_t(duration_cast<milliseconds>(since).count());
}

std::string make_pin_id(std::uint64_t millis, std::uint32_t reserved) {
    char suffix[4];
    std::snprintf(suffix, sizeof suffix, "%03u", unsigned(reserved % 1000));
    return std::to_string(millis) + suffix;
}

std::string pin_id(PinState& state) {
    return make_pin_id(now_millis(), state.id_suffix.fetch_add(1));
}

PinScreen pin_screen_info(Application& app) {
    CursorAndMonitor cm = cursor_and_monitor(app);
    if (!cm.monitor)
        return PinScreen{};
    const MonitorInfo& m = *cm.monitor;
    const double s = m.scale > 0 ? m.scale : 1;
    return PinScreen{Rect{m.x / s, m.y / s, m.width / s, m.height / s}, s, Point{cm.x, cm.y}};
}

double pin_scale(std::uint32_t pixel_width, const std::optional<Rect>& box, const PinScreen& screen) {
    if (box && box->w > 0 && std::isfinite(box->w))
        return double(pixel_width) / box->w;
    return screen.scale;
}

PinPlacement place_pin(const PinItem& item, const PinScreen& screen, const std::optional<Point>& at) {
    PinPlacement p;
    if (item.kind == "image") {
        const double s = std::max(item.scale, 0.1);
        p.base_w = item.w / s;
        p.base_h = item.h / s;
    } else {
        p.base_w = 360;
        p.base_h = 160;
    }
    const Rect& m = screen.monitor;
    // fmin takes the other ratio when one is not a number.
    double fit = std::fmin(0.85 * m.h / p.base_h, 0.85 * m.w / p.base_w);
    p.zoom = std::fmin(fit, 1.0);
    p.w = p.base_w * p.zoom;
    p.h = p.base_h * p.zoom;
    if (at) {
        p.x = at->x;
        p.y = at->y;
        return p;
    }
    const double left = m.x + 8, top = m.y + 30;
    p.x = std::clamp(screen.cursor.x - p.w / 2, left, std::max(m.x + m.w - p.w - 8, left));
    p.y = std::clamp(screen.cursor.y - p.h / 2, top, std::max(m.y + m.h - p.h - 8, top));
    return p;
}

bool is_pin_label(std::string_view label) {
    if (!label.starts_with("pin-") || label.size() == 4)
        return false;
    return std::all_of(label.begin() + 4, label.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

double clamp_position(double v) {
    if (!std::isfinite(v))
        return 0;
    return std::clamp(v, -32768.0, 32767.0);
}

PinCfg read_pin_cfg(Application& app) {
    return app.settings() ? app.settings()->clone_settings().pin : PinCfg{};
}

void emit_pins_changed(Application& app) {
    app.events().emit_to("pins", "pins:changed", std::string("null"));
}

void add_pin_to_index(Application& app, const PinItem& item, const std::vector<std::uint8_t>* bytes) {
    app.states().pin.index.add(item, bytes);
    emit_pins_changed(app);
}

// In the index at once (the page reads the record, and the image, from memory); the files are written while
// the window is built and its page loads. The caller waits for the result before it returns, so the files are
// on disk when a pin call ends.
static std::future<void> store_pin(Application& app, const PinItem& item, PinIndex::Bytes bytes) {
    PinState& state = app.states().pin;
    auto cut = state.index.put(item, std::move(bytes));
    emit_pins_changed(app);
    // Deferred to the caller's wait when no thread can be made.
    return std::async(std::launch::async | std::launch::deferred,
                      [&state, item, cut = std::move(cut)] { state.index.persist(item, cut); });
}

Result<void> pin_image(Application& app, std::vector<std::uint8_t> bytes, std::optional<Rect> box) {
    PinState& state = app.states().pin;
    // The cursor's monitor comes from the main thread: asked for while the bytes decode.
    auto asked = std::async(std::launch::async | std::launch::deferred, [&app] { return pin_screen_info(app); });
    auto size = decode_image_size(bytes);
    const PinScreen screen = asked.get();
    if (!size)
        return fail(size.error());
    PinItem item;
    item.id = pin_id(state);
    item.kind = "image";
    item.w = size->width;
    item.h = size->height;
    item.scale = pin_scale(item.w, box, screen);
    item.at = now_millis();
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    auto written = store_pin(app, item, shared);

    const PinAfter after = read_pin_cfg(app).after;
    if (after != PinAfter::None)
        (void)block_on_output(app, *shared, file_stamp(), after == PinAfter::Copy ? "copy" : "save");

    std::optional<Point> at;
    if (box)
        at = Point{box->x, box->y};
    open_pin_window(app, item, at, screen);
    written.wait();
    return {};
}

void pin_text_card(Application& app, std::string text, std::optional<std::string> html) {
    PinItem item;
    item.id = pin_id(app.states().pin);
    item.kind = "text";
    item.scale = 1;
    item.at = now_millis();
    item.text = cut_code_points(std::move(text), kCardTextLimit);
    if (html)
        item.html = cut_code_points(std::move(*html), kCardHtmlLimit);
    auto written = store_pin(app, item, nullptr);
    open_pin_window(app, item, std::nullopt);
    written.wait();
}

void open_pin_window(Application& app, const PinItem& item, std::optional<Point> at) {
    open_pin_window(app, item, at, pin_screen_info(app));
}

void open_pin_window(Application& app, const PinItem& item, std::optional<Point> at, const PinScreen& screen) {
    PinState& state = app.states().pin;
    state.activity.fetch_add(1);
    if (state.hidden.load())
        toggle_pins_visible(app);
    PinPlacement p = place_pin(item, screen, at);
    p.x = clamp_position(p.x);
    p.y = clamp_position(p.y);

    const std::uint32_t n = state.counter.fetch_add(1) + 1;
    const std::string label = "pin-" + std::to_string(n);
    const PanelKind kind = read_pin_cfg(app).this_space ? PanelKind::PinOneSpace : PanelKind::PinAllSpaces;

    const int width = std::clamp(int(std::lround(p.w)), 1, 32767);
    const int height = std::clamp(int(std::lround(p.h)), 1, 32767);
    WindowOptions o = floating_window(label, app.context().product_name, width, height);
    o.url = "index.html?view=pin&n=" + std::to_string(n);
    o.position = Point{p.x, p.y};
    o.file_drop = false;
    // Built and turned into a panel in one main-thread step; after 3 s the builder goes on without knowing.
    auto built = post_to_main_and_wait(
        [&app, o, kind]() {
            HostWindow* w = nullptr;
            HostWindow* spare = app.host().find(kSparePinLabel);
            // A spare whose page listens for its pin; it has never been shown, so it takes this pin's size and
            // place before its first map.
            if (spare && spare->listens(kTakeEvent) && (w = app.host().relabel(kSparePinLabel, o.label))) {
                GtkWindow* gw = w->gtk_window();
                gtk_widget_set_size_request(GTK_WIDGET(gw), o.width, o.height);
                gtk_window_resize(gw, o.width, o.height);
                gtk_window_move(gw, int(o.position->x), int(o.position->y));
            } else {
                w = app.host().create_window(o);
            }
            if (!w)
                return false;
            app.platform().convert_to_panel(*w, kind);
            // Pins come and go one by one: the next one finds the web process already running.
            app.host().keep_web_process();
            return true;
        },
        kPanelWait);
    if (built && !*built)
        return;

    app.states().pin.windows.with([&](std::vector<PinWindow>& list) {
        list.push_back(PinWindow{label, item.id, p.base_w, p.base_h, p.zoom, p.x, p.y, false, false});
    });
    emit_pins_changed(app);
    // After the record, which a taken spare asks for as soon as it hears its number; a page of its own does not
    // listen.
    app.events().emit_to(label, kTakeEvent, std::to_string(n));
    std::weak_ptr<int> alive = state.alive;
    kr::tasks::detach_thread([&app, label, alive] {
        std::this_thread::sleep_for(kShowFallback);
        if (alive.lock())
            mark_pin_ready(app, label);
    });
}

void mark_pin_ready(Application& app, const std::string& label) {
    PinState& state = app.states().pin;
    auto at = state.windows.with([&](std::vector<PinWindow>& list) -> std::optional<Point> {
        for (auto& w : list)
            if (w.label == label && !w.ready) {
                w.ready = true;
                return Point{w.x, w.y};
            }
        return std::nullopt;
    });
    if (!at)
        return;
    prepare_spare_pin_later(app, kSpareDelay);
    if (state.hidden.load())
        return;
    with_window(app, label, [&app, p = *at](HostWindow& w) { (void)app.platform().show_window_at(w, p); });
}

void prepare_spare_pin_later(Application& app, std::chrono::milliseconds delay) {
    std::weak_ptr<int> alive = app.states().pin.alive;
    auto post = [&app, alive] {
        post_to_main([&app, alive] {
            if (!alive.expired())
                prepare_spare_pin(app);
        });
    };
    if (delay.count() <= 0)
        return post();
    kr::tasks::detach_thread([alive, delay, post] {
        std::this_thread::sleep_for(delay);
        if (alive.lock())
            post();
    });
}

void prepare_spare_pin(Application& app) {
    if (app.host().find(kSparePinLabel))
        return;
    WindowOptions o = floating_window(kSparePinLabel, app.context().product_name, 360, 160);
    o.url = "index.html?view=pin&spare";
    o.file_drop = false;
    o.release_when_idle = true;
    app.host().create_window(o);
    // Made after the last pin closed: it goes at the next idle release like the kept web process.
    release_web_process_when_idle(app);
}

void toggle_pins_visible(Application& app) {
    PinState& state = app.states().pin;
    const bool was_hidden = state.hidden.load();
    auto labels = state.windows.with([](std::vector<PinWindow>& list) {
        std::vector<std::string> out;
        for (auto& w : list)
            if (w.ready)
                out.push_back(w.label);
        return out;
    });
    if (!was_hidden && labels.empty())
        return;
    state.hidden.exchange(!was_hidden);
    for (const auto& label : labels)
        with_window(app, label, [&app, was_hidden](HostWindow& w) {
            if (was_hidden)
                (void)app.platform().show_window_or_panel(w, false);
            else
                app.platform().hide_window_or_panel(w);
        });
}

void close_pin_window(Application& app, const std::string& label) {
    app.states().pin.windows.with([&](std::vector<PinWindow>& list) {
        std::erase_if(list, [&](const PinWindow& w) { return w.label == label; });
    });
    with_window(app, label, [&app](HostWindow& w) { app.platform().destroy_window_or_panel(w); });
    emit_pins_changed(app);
    app.rebuild_tray();
    release_web_process_when_idle(app);
}

void release_web_process_when_idle(Application& app) {
    PinState& state = app.states().pin;
    if (!state.windows.with([](std::vector<PinWindow>& list) { return list.empty(); }))
        return;
    const std::uint64_t round = state.activity.fetch_add(1) + 1;
    std::weak_ptr<int> alive = state.alive;
    kr::tasks::detach_thread([&app, alive, round] {
        std::this_thread::sleep_for(kKeepProcessIdle);
        if (!alive.lock())
            return;
        post_to_main([&app, alive, round] {
            // Gone with the application (destroyed on the main thread), or a pin came meanwhile, or a later
            // release is planned.
            if (alive.expired() || app.states().pin.activity.load() != round ||
                !app.states().pin.windows.with([](std::vector<PinWindow>& list) { return list.empty(); }))
                return;
            app.host().destroy(kSparePinLabel);
            app.host().release_web_process();
        });
    });
}

bool any_pin_through(PinState& state) {
    return state.windows.with([](std::vector<PinWindow>& list) {
        return std::any_of(list.begin(), list.end(), [](const PinWindow& w) { return w.through; });
    });
}

void clear_pins_through(Application& app) {
    auto labels = app.states().pin.windows.with([](std::vector<PinWindow>& list) {
        std::vector<std::string> out;
        for (auto& w : list)
            if (w.through) {
                w.through = false;
                out.push_back(w.label);
            }
        return out;
    });
    for (const auto& label : labels)
        with_window(app, label, [&app](HostWindow& w) {
            set_click_through(w.gtk_window(), false);
            app.events().emit_to(w.label(), "pin:through", std::string("false"));
        });
    emit_pins_changed(app);
    app.rebuild_tray();
}

void set_click_through(GtkWindow* window, bool on) {
    if (!window)
        return;
    if (on) {
        // An empty input region: the X server hands every click to whatever lies below.
        cairo_region_t* none = cairo_region_create();
        gtk_widget_input_shape_combine_region(GTK_WIDGET(window), none);
        cairo_region_destroy(none);
    } else {
        gtk_widget_input_shape_combine_region(GTK_WIDGET(window), nullptr);
    }
}

} // namespace kr
