// The pin page's commands. Every command acts on the pin of the calling window, found by its label; windows
// that are not pins get the same replies and are never changed.
#include "actions/action_targets.h"
#include "base/atomic_file.h"
#include "base/main_thread.h"
#include "base/tasks.h"
#include "base/unique_file.h"
#include "clipboard/clipboard_writer.h"
#include "dialogs/file_dialogs.h"
#include "image/decode.h"
#include "lib/application.h"
#include "lib/args.h"
#include "pin/pin_commands.h"
#include "pin/pin_index.h"
#include "pin/pins.h"
#include "settings/settings_json.h"
#include "settings/state.h"
#include "shot/naming.h"
#include "shot/output.h"
#include "windows/monitors.h"
#include "windows/pointer.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

namespace kr {
namespace fs = std::filesystem;
namespace {

// Values copied out of a window record, so that callers keep no reference into the shared list
// once with() has returned. count is the length of the list at that same moment.
struct RecordCopy {
    std::string item_id;
    double zoom = 1;
    std::size_t count = 0;
};

// Gives nothing for a label without a record, which is how the commands below tell that the caller
// is not a pin.
std::optional<RecordCopy> record_of(PinState& state, const std::string& label) {
    return state.windows.with([&](std::vector<PinWindow>& list) -> std::optional<RecordCopy> {
        for (auto& w : list)
            if (w.label == label)
                return RecordCopy{w.item_id, w.zoom, list.size()};
        return std::nullopt;
    });
}

// Goes from label to window record to library entry. Either step can fail, as an entry may be gone
// while its window is still open, and both give an empty result.
std::optional<PinItem> item_for_label(Application& app, const std::string& label) {
    auto rec = record_of(app.states().pin, label);
    if (!rec)
        return std::nullopt;
    return app.states().pin.index.find(rec->item_id);
}

// Returns the encoded bytes of a pin's picture, from memory while the file is still being written
// and from the disk otherwise. An id that gives no path is reported as "gone".
Result<std::vector<std::uint8_t>> read_image_file(Application& app, const std::string& id) {
    auto path = pin_image_path(app.states().pin.index.dir(), id);
    if (!path)
        return fail(std::string("gone"));
    // A pin made a moment ago may still have its file on the way to the disk.
    if (auto pending = app.states().pin.index.pending_image(id))
        return *pending;
    std::ifstream in(*path, std::ios::binary);
    if (!in)
        return fail(std::string(std::strerror(errno)) + ": " + path->string());
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // End of file is the normal way out of the loop above and does not set bad(). A read error
    // does, and without this check a truncated picture would pass for a whole one.
    if (in.bad())
        return fail(std::string("cannot read ") + path->string());
    return bytes;
}

// The calling window's position and size in logical points, as GTK last heard them from the window
// system (a pin has no frame of its own). Any thread.
std::optional<Rect> window_logical_rect(Application& app, const std::string& label) {
    // The label is captured by value because the wait below has a time limit: the posted function
    // could still run after this one has returned, and must not refer to its parameter.
    auto read = [&app, label]() -> std::optional<Rect> {
        HostWindow* w = app.host().find(label);
        // Without a realized window there is nothing to report, so an empty result is given
        // instead of a made-up position.
        if (!w || !w->gtk_window() || !gtk_widget_get_realized(GTK_WIDGET(w->gtk_window())))
            return std::nullopt;
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(w->gtk_window(), &x, &y);
        gtk_window_get_size(w->gtk_window(), &width, &height);
        return Rect{double(x), double(y), double(width), double(height)};
    };
    // Two results are nested here: the outer one is empty when the main thread did not answer
    // within two seconds, the inner one when the window was not usable. Callers see both as no
    // rectangle.
    auto r = post_to_main_and_wait(read, std::chrono::seconds(2));
    return r ? *r : std::nullopt;
}

int to_int(double v) {
    return int(std::lround(clamp_position(v)));
}
// Keeps a size within 1 to 32767. For example, 0.3 rounds to 0 and becomes 1, and 40000 becomes
// 32767. NaN and both infinities become 1, not the maximum.
int to_size(double v) {
    return std::clamp(int(std::lround(std::isfinite(v) ? v : 1)), 1, 32767);
}

// Main thread (sync commands): the pin window of this label, when it is one.
GtkWindow* pin_gtk_window(Application& app, const std::string& label) {
    // The label is tested before the lookup, so a command sent from another window cannot move or
    // resize that window.
    if (!is_pin_label(label))
        return nullptr;
    HostWindow* w = app.host().find(label);
    return w ? w->gtk_window() : nullptr;
}

void resize_window(GtkWindow* w, double width, double height) {
    // A window built non-resizable is held at its size request: the request moves with it.
    gtk_widget_set_size_request(GTK_WIDGET(w), to_size(width), to_size(height));
    // The size request is also a minimum. Had it not been changed first, shrinking a pin would
    // stop at its former size.
    gtk_window_resize(w, to_size(width), to_size(height));
}

// On a bad argument this already sends the rejection, so the caller must return at once and leave
// the responder alone.
template <class T> bool read_arg(Invoke& inv, Result<T>& r) {
    if (r)
        return true;
    inv.responder.reject_message(r.error());
    return false;
}

// Combines the library entry with the zoom and count of the window record. Null is the answer both
// for a window that is not a pin and for a pin whose entry is gone.
void pin_current(Application& app, Invoke&& inv) {
    auto rec = record_of(app.states().pin, inv.window);
    std::optional<PinItem> item = rec ? app.states().pin.index.find(rec->item_id) : std::nullopt;
    if (!item)
        return inv.responder.resolve_null();
    inv.responder.resolve_text(pin_payload_json(*item, rec->zoom, read_pin_cfg(app), rec->count));
}

// Called with the measured size of a card, or with no size at all. Either way the pin is marked
// ready, and a size is used only when both numbers are given.
void pin_ready(Application& app, Invoke&& inv) {
    Args args(inv);
    auto w = args.optional<double>("w");
    if (!read_arg(inv, w))
        return;
    auto h = args.optional<double>("h");
    if (!read_arg(inv, h))
        return;
    const std::string label = inv.window;
    if (!is_pin_label(label))
        return inv.responder.resolve_null();
    // This tests whether the values are present, not whether they differ from zero: 0 by 0 is
    // accepted and becomes the smallest card, 80 by 40.
    if (*w && *h) {
        const auto [bw, bh] = card_size(**w, **h);
        app.states().pin.windows.with([&](std::vector<PinWindow>& list) {
            for (auto& rec : list)
                if (rec.label == label) {
                    // The new size becomes the base that pin_zoom multiplies, so the zoom has to
                    // start again at 1.
                    rec.base_w = bw, rec.base_h = bh, rec.zoom = 1;
                    break;
                }
        });
        if (GtkWindow* gw = pin_gtk_window(app, label))
            resize_window(gw, bw, bh);
    }
    // Comes after the resize, so the pin is not marked ready while it still has its former size
    // request.
    mark_pin_ready(app, label);
    inv.responder.resolve_null();
}

// Stores the zoom, limited to 0.1 to 8, then resizes the window around the pointer. The reply is
// the zoom in force, which may differ from the one asked for: 12 gives 8. A window without a
// record gets 1.
void pin_zoom(Application& app, Invoke&& inv) {
    Args args(inv);
    auto zoom = args.required<double>("zoom");
    if (!read_arg(inv, zoom))
        return;
    double z = std::max(*zoom, 0.1);
    // std::max returns its first argument when the comparison is false, so NaN passes through the
    // line above and has to be caught here.
    if (std::isnan(*zoom))
        z = 1;
    const std::string label = inv.window;
    auto base = app.states().pin.windows.with(
        [&](std::vector<PinWindow>& list) -> std::optional<std::pair<double, double>> {
            for (auto& rec : list)
                if (rec.label == label) {
                    // The upper limit is applied in the same step that stores the zoom and reads
                    // the base size, so the three belong together.
                    z = std::min(z, 8.0);
                    rec.zoom = z;
                    return std::pair{rec.base_w, rec.base_h};
                }
            return std::nullopt;
        });
    if (!base || !is_pin_label(label))
        return inv.responder.resolve(Json(1));
    auto r = window_logical_rect(app, label);
    if (!r)
        return inv.responder.resolve(Json(z));
    ZoomFrame f = zoom_frame(*r, base->first, base->second, z, cursor_location(app));
    GtkWindow* gw = pin_gtk_window(app, label);
    if (auto m = gw ? window_monitor(gw) : std::nullopt) {
        // The work area is divided by the monitor's scale to match the logical points of the
        // frame: 3840 wide at scale 2 counts as 1920. A scale of zero or less is taken as 1, which
        // avoids dividing by it.
        const double s = m->scale > 0 ? m->scale : 1;
        const auto& a = m->work_area;
        if (a.width > 0 && a.height > 0)
            f = fit_work_area(f, Rect{a.x / s, a.y / s, a.width / s, a.height / s});
    }
    if (gw) {
        resize_window(gw, f.w, f.h);
        gtk_window_move(gw, to_int(f.x), to_int(f.y));
    }
    inv.responder.resolve(Json(z));
}

void pin_move(Application& app, Invoke&& inv) {
    Args args(inv);
    auto x = args.required<double>("x");
    if (!read_arg(inv, x))
        return;
    auto y = args.required<double>("y");
    if (!read_arg(inv, y))
        return;
    if (GtkWindow* gw = pin_gtk_window(app, inv.window))
        gtk_window_move(gw, to_int(*x), to_int(*y));
    inv.responder.resolve_null();
}

// The next pin often follows a close; with nothing left to draw, its page can load now.
void pin_close(Application& app, Invoke&& inv) {
    if (is_pin_label(inv.window)) {
        close_pin_window(app, inv.window);
        prepare_spare_pin_later(app, {});
    }
    inv.responder.resolve_null();
}

// Not tied to the calling window: it closes every recorded pin, whoever asks.
void pin_close_all(Application& app, Invoke&& inv) {
    PinState& state = app.states().pin;
    // Empties the list in one step and destroys the windows afterwards, outside with(). Code that
    // runs during the destruction then finds no records of pins that are going away.
    auto taken = state.windows.with([](std::vector<PinWindow>& list) { return std::exchange(list, {}); });
    for (const auto& rec : taken)
        if (HostWindow* w = app.host().find(rec.label))
            app.platform().destroy_window_or_panel(*w);
    state.hidden.exchange(false);
    emit_pins_changed(app);
    app.rebuild_tray();
    release_web_process_when_idle(app);
    prepare_spare_pin_later(app, {});
    inv.responder.resolve_null();
}

void pin_through(Application& app, Invoke&& inv) {
    Args args(inv);
    auto on = args.required<bool>("on");
    if (!read_arg(inv, on))
        return;
    const std::string label = inv.window;
    // A window that is not a pin would be left click-through with no record to undo it.
    if (!is_pin_label(label))
        return inv.responder.resolve_null();
    // The record is changed before the window, and the event and the tray follow last, so whoever
    // reads the list on hearing the event finds the new state.
    app.states().pin.windows.with([&](std::vector<PinWindow>& list) {
        for (auto& rec : list)
            if (rec.label == label) {
                rec.through = *on;
                break;
            }
    });
    if (GtkWindow* gw = pin_gtk_window(app, label))
        set_click_through(gw, *on);
    emit_pins_changed(app);
    app.rebuild_tray();
    inv.responder.resolve_null();
}

// The content is taken from the library entry, not from the page, so the copy holds the stored
// picture or text whatever the zoom.
void pin_copy(Application& app, Invoke&& inv) {
    auto item = item_for_label(app, inv.window);
    if (!item)
        return inv.responder.reject_message("gone");
    if (auto r = copy_pin_content(app, *item); !r)
        return inv.responder.reject_message(r.error());
    inv.responder.resolve_null();
}

void pin_save(Application& app, Invoke&& inv) {
    Args args(inv);
    auto save_as = args.required<bool>("saveAs");
    if (!read_arg(inv, save_as))
        return;
    auto stamp = args.required<std::string>("stamp");
    if (!read_arg(inv, stamp))
        return;
    auto item = item_for_label(app, inv.window);
    if (!item)
        return inv.responder.reject_message("gone");
    // std::function needs a callable that can be copied, so the responder moves into a shared
    // pointer and the copies share it. From here on inv.responder must not be used, and the reply
    // comes from the callback alone.
    auto responder = std::make_shared<Responder>(std::move(inv.responder));
    save_image_per_settings(app, *item, sanitize_stamp(*stamp), *save_as, [responder](Result<void> r) {
        if (r)
            responder->resolve_null();
        else
            responder->reject_message(r.error());
    });
}

void pin_ocr(Application& app, Invoke&& inv) {
    Args args(inv);
    auto translate = args.required<bool>("translate");
    if (!read_arg(inv, translate))
        return;
    auto item = item_for_label(app, inv.window);
    if (!item)
        return inv.responder.reject_message("gone");
    ActionTargets& t = app.action_targets();
    // A card has nothing to recognise: its text goes straight to the look-up panel, with no error
    // set.
    if (item->kind != "image") {
        t.show_lookup_panel(app, LookupFailure{0, item->text.value_or(""), "", "pin"});
        return inv.responder.resolve_null();
    }
    // The result still needs a place on the screen when the window's rectangle cannot be had, so a
    // fixed one stands in and the command goes on.
    Rect r = window_logical_rect(app, inv.window).value_or(Rect{200, 200, 300, 200});
    auto bytes = read_image_file(app, item->id);
    if (!bytes)
        return inv.responder.reject_message(bytes.error());
    // The last field is the reverse of the argument: translate = false is handed over as true.
    t.show_ocr_result(app, OcrHandOff{std::move(*bytes), item->w, item->h, r.x, r.y, r.w, r.h, !*translate});
    inv.responder.resolve_null();
}

// Turns an image pin into the picture of a new capture session. Everything that can be refused
// comes first, so a rejected request leaves the pin open.
void pin_annotate(Application& app, Invoke&& inv) {
    const std::string label = inv.window;
    auto item = item_for_label(app, label);
    if (!item)
        return inv.responder.reject_message("gone");
    if (item->kind != "image")
        return inv.responder.reject_message("text");
    auto r = window_logical_rect(app, label);
    if (!r)
        return inv.responder.reject_message("gone");
    auto bytes = read_image_file(app, item->id);
    if (!bytes)
        return inv.responder.reject_message(bytes.error());
    // The rectangle and the bytes have to be in hand by now, as the rectangle can no longer be
    // read once the window is closed.
    close_pin_window(app, label);
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    // The slot is filled before the thread starts, so the session that begins there can find its
    // picture and place.
    app.states().snip.annotate_image.with([&](std::optional<std::pair<SharedBytes, Rect>>& slot) {
        slot = std::pair{shared, *r};
    });
    // The capture start waits for grabs and windows: never on the page's thread.
    kr::tasks::detach_thread([&app] {
        app.action_targets().start_capture_session(app, SnipPurpose::Shot, SnipStart::Image);
    });
    inv.responder.resolve_null();
}

} // namespace

// Limits a measured card to 80 to 900 wide and 40 to 900 high, so 1200 by 20 becomes 900 by 40.
// NaN needs its own test, because std::clamp would hand it back unchanged; it becomes the lower
// limit.
std::pair<double, double> card_size(double w, double h) {
    auto clamp = [](double v, double lo, double hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); };
    return {clamp(w, 80, 900), clamp(h, 40, 900)};
}

// Resizes around the pointer, so the spot under it stays put. Take a frame at 100,100 of 200 by
// 100, the pointer at 150,125 and base 200 by 100 at zoom 2: u and t are 0.25, the size is 400 by
// 200 and the origin 50,75. The pointer is again a quarter of the way in. With the pointer
// outside, the centre stays put.
ZoomFrame zoom_frame(Rect r, double base_w, double base_h, double zoom, Point cursor) {
    ZoomFrame f;
    f.w = std::max(base_w * zoom, 24.0);
    f.h = std::max(base_h * zoom, 24.0);
    double u = 0.5, t = 0.5;
    // The left and top edges count as inside, the right and bottom ones do not. An empty frame can
    // thus contain no pointer, which keeps the divisions below away from zero.
    if (r.x <= cursor.x && cursor.x < r.x + r.w && r.y <= cursor.y && cursor.y < r.y + r.h) {
        u = (cursor.x - r.x) / r.w;
        t = (cursor.y - r.y) / r.h;
    }
    f.x = r.x + u * (r.w - f.w);
    f.y = r.y + t * (r.h - f.h);
    return f;
}

// Treats each axis alone: a frame longer than the area is cut to its length and starts at its
// edge. On a 1920 wide area, a width of 2000 becomes 1920 at area.x. A frame that fits keeps its
// place, even if it hangs over an edge.
ZoomFrame fit_work_area(ZoomFrame f, Rect area) {
    if (!(area.w > 0 && area.h > 0))
        return f;
    if (f.w > area.w) {
        f.w = area.w;
        f.x = area.x;
    }
    if (f.h > area.h) {
        f.h = area.h;
        f.y = area.y;
    }
    return f;
}

// Each member is written straight into out, so close() must run before the string is returned.
// "many" turns true from the 21st open pin on.
std::string pin_payload_json(const PinItem& item, double zoom, const PinCfg& cfg, std::size_t count) {
    std::string out;
    JsonObjectWriter w(out);
    write_pin_item(w.member("item"), item);
    write_json_double(w.member("zoom"), zoom);
    write_pin_cfg_field(w, "opts", cfg);
    w.member("count") += std::to_string(count);
    w.member("many") += count > 20 ? "true" : "false";
    w.close();
    return out;
}

// An image is decoded first and goes to the clipboard as a picture, not as its file. A card with
// HTML offers its plain text along with it, and a missing text counts as empty.
Result<void> copy_pin_content(Application& app, const PinItem& item) {
    if (item.kind == "image") {
        auto bytes = read_image_file(app, item.id);
        if (!bytes)
            return fail(bytes.error());
        auto image = decode_image(*bytes);
        if (!image)
            return fail(image.error());
        return write_clipboard_image(*image);
    }
    if (item.html)
        return write_clipboard_html(*item.html, item.text.value_or(""));
    return write_clipboard_text(item.text.value_or(""));
}

// Writes a card's text either where the user chooses or under prefix, stamp and ".txt" in the save
// folder. It blocks on the dialog and the disk, so it belongs on a worker thread.
Result<void> save_pin_text(const std::string& save_dir, const std::string& prefix, const std::string& stamp,
                           const std::string& text, bool save_as) {
    const fs::path folder = save_dir_or_default(save_dir);
    const std::string name = prefix + stamp + ".txt";
    if (save_as) {
        auto chosen = run_save_dialog(SaveDialog{folder, name, "txt", "txt"});
        if (!chosen)
            return fail(chosen.error());
        // The dialog worked but no file was chosen. That counts as success with nothing written,
        // so the page shows no error.
        if (!*chosen)
            return {};
        // The file being replaced stays whole until the new text is complete (a full disk keeps it).
        return write_file_atomically(**chosen, text, replacing_file_mode(**chosen));
    }
    // With an error code, create_directories reports a failure here instead of throwing, and a
    // folder that already exists is not an error.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fail(ec.message() + ": " + path_text(folder));
    // Never leaves an empty or partial file under the new name.
    if (auto written = write_new_file(folder / name, text); !written)
        return fail(written.error());
    return {};
}

// Returns before the work is finished in most cases: done brings the outcome, possibly on another
// thread. It is moved along exactly one of the paths below, so a new path must also pass it on or
// call it.
void save_image_per_settings(Application& app, const PinItem& item, std::string stamp, bool save_as,
                             std::function<void(Result<void>)> done) {
    if (item.kind == "image") {
        auto bytes = read_image_file(app, item.id);
        if (!bytes)
            return done(fail(bytes.error()));
        output_image(app, std::move(*bytes), std::move(stamp), save_as ? "saveAs" : "save", std::move(done));
        return;
    }
    Shot shot = app.settings() ? app.settings()->clone_settings().shot : Shot{};
    // The task outlives this call, so it takes copies of the settings, the stamp and the text.
    // item is only a reference and must not be captured.
    tasks::spawn_blocking([shot, stamp, text = item.text.value_or(""), save_as, done = std::move(done)] {
        done(save_pin_text(shot.save_dir, shot.prefix, stamp, text, save_as));
    });
}

// Registers the page's commands and stops at the first one refused, returning its error. The
// earlier ones stay registered. The handlers refer to app, so it must outlive the registry.
Result<void> register_pin_commands(Application& app) {
    CommandRegistry& reg = app.commands();
    using Fn = void (*)(Application&, Invoke &&);
    // The sync commands run on the main thread and may touch GTK windows directly. pin_save and
    // pin_ocr are async, as they read files and may wait, and pin_ocr asks the main thread for its
    // window's rectangle.
    const std::pair<CommandSpec, Fn> table[] = {
        {{"pin_current", CommandKind::Sync, Owner::Pins}, pin_current},
        {{"pin_ready", CommandKind::Sync, Owner::Pins}, pin_ready},
        {{"pin_zoom", CommandKind::Sync, Owner::Pins}, pin_zoom},
        {{"pin_move", CommandKind::Sync, Owner::Pins}, pin_move},
        {{"pin_close", CommandKind::Sync, Owner::Pins}, pin_close},
        {{"pin_close_all", CommandKind::Sync, Owner::Pins}, pin_close_all},
        {{"pin_through", CommandKind::Sync, Owner::Pins}, pin_through},
        {{"pin_copy", CommandKind::Sync, Owner::Pins}, pin_copy},
        {{"pin_annotate", CommandKind::Sync, Owner::Pins}, pin_annotate},
        {{"pin_save", CommandKind::Async, Owner::Pins}, pin_save},
        {{"pin_ocr", CommandKind::Async, Owner::Pins}, pin_ocr},
    };
    for (const auto& [spec, fn] : table)
        if (auto r = reg.add(spec, [&app, fn](Invoke&& inv) { fn(app, std::move(inv)); }); !r)
            return r;
    return {};
}

} // namespace kr
