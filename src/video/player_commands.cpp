// The video page's commands.
#include "actions/action_targets.h"
#include "base/main_thread.h"
#include "base/tasks.h"
#include "dialogs/file_dialogs.h"
#include "lib/application.h"
#include "lib/args.h"
#include "lookup/panel.h"
#include "lookup/panel_layout.h"
#include "settings/state.h"
#include "shot/output.h"
#include "texts/texts.h"
#include "video/command_guard.h"
#include "video/asset_scheme.h"
#include "video/media_server.h"
#include "video/player.h"

#include <gtk/gtk.h>

#include <mutex>

namespace kr {
namespace {

using OutputFn = std::function<Result<void>(std::vector<std::uint8_t>, std::string, std::string)>;

std::mutex& output_mutex() {
    static std::mutex m;
    return m;
}
// Read and written only with output_mutex() held; empty means the real output is used.
OutputFn& output_override() {
    static OutputFn fn;
    return fn;
}

// Falls back to the automatic choice while the application has no settings.
std::string ui_lang(Application& app) {
    return app.settings() ? app.settings()->current_ui_language() : ui_language("auto");
}

MediaProber prober(Application& app) {
    return [&app](const std::string& path) { return app.platform().probe_media(path); };
}

// Shows the dialog, then loads the choice the same way a drop does. Errors go back as the loader's
// text.
void video_pick(Application& app, Invoke& inv) {
    auto kind = Args(inv).optional<std::string>("kind");
    if (!kind)
        return inv.responder.reject_message(kind.error());
    // Only "subtitle" selects subtitles; an absent kind or any other text means a video.
    const bool subtitle = kind->value_or("") == "subtitle";
    FileFilter filter{native_text(ui_lang(app), subtitle ? "video.subtitleFiles" : "video.videoFiles"), {}};
    if (subtitle)
        filter.extensions = {"srt", "vtt"};
    else
        filter.extensions = {"mp4", "mov", "m4v"};
    auto picked = open_file_dialog(filter, /*multiple=*/false);
    // A cancelled dialog and a failed one both answer null, so the page sees no error.
    if (!picked || picked->empty())
        return inv.responder.resolve_null();
    const std::string& path = picked->front();
    if (subtitle) {
        auto s = load_subtitle_file(path);
        return s ? inv.responder.resolve(subtitle_file_json(*s)) : inv.responder.reject_message(s.error());
    }
    auto v = load_video_file(path, prober(app), allow_asset_path);
    return v ? inv.responder.resolve(video_file_json(*v)) : inv.responder.reject_message(v.error());
}

// The extension alone decides the branch, and the answer holds a single key, "subtitle" or
// "video". Anything that isn't a subtitle goes to load_video_file(), which refuses unknown kinds
// with "format".
void video_drop(Application& app, Invoke& inv) {
    auto path = Args(inv).required<std::string>("path");
    if (!path)
        return inv.responder.reject_message(path.error());
    OrderedJson answer = OrderedJson::object();
    if (has_media_extension(*path, kSubtitleExtensions) || has_media_extension(*path, kStyledSubtitleExtensions)) {
        auto s = load_subtitle_file(*path);
        if (!s)
            return inv.responder.reject_message(s.error());
        answer["subtitle"] = subtitle_file_json(*s);
    } else {
        auto v = load_video_file(*path, prober(app), allow_asset_path);
        if (!v)
            return inv.responder.reject_message(v.error());
        answer["video"] = video_file_json(*v);
    }
    inv.responder.resolve(answer);
}

// The path is taken before it is loaded, so a video that fails to load is gone as well: the page
// gets the error once, and null if it asks again.
void video_pending(Application& app, Invoke& inv) {
    auto path = take_pending_video(app);
    if (!path)
        return inv.responder.resolve_null();
    auto v = load_video_file(*path, prober(app), allow_asset_path);
    return v ? inv.responder.resolve(video_file_json(*v)) : inv.responder.reject_message(v.error());
}

// The window is touched on the main thread, as GTK requires. The result is ignored, so the page
// gets null even when there is no window or the wait runs out.
void video_top(Application& app, Invoke&& inv) {
    auto on = Args(inv).required<bool>("on");
    if (!on)
        return inv.responder.reject_message(on.error());
    (void)post_to_main_and_wait(
        [&app, on = *on] {
            if (HostWindow* w = app.host().find(kVideoLabel))
                gtk_window_set_keep_above(w->gtk_window(), on);
        },
        std::chrono::seconds(2));
    inv.responder.resolve_null();
}

// The content's top edge in points, when the window exists and can be read.
std::optional<double> content_top(Application& app) {
    // Two layers of failure: the outer result is the wait itself, the inner optional the missing
    // window. The return below folds both into none.
    auto r = post_to_main_and_wait(
        [&app]() -> std::optional<double> {
            HostWindow* w = app.host().find(kVideoLabel);
            if (!w)
                return std::nullopt;
            // A widget has no GdkWindow until it is realized, so this can be null although the
            // window was found.
            GdkWindow* content = gtk_widget_get_window(GTK_WIDGET(w->web_view()));
            if (!content)
                return std::nullopt;
            int x = 0, y = 0;
            gdk_window_get_origin(content, &x, &y); // GDK units are points
            return double(y);
        },
        std::chrono::seconds(2));
    return r ? *r : std::nullopt;
}

// Checks its three arguments before it touches the panel, so a rejected call leaves the anchor as
// it was.
void video_lookup(Application& app, Invoke&& inv) {
    Args args(inv);
    auto text = args.required<std::string>("text");
    if (!text)
        return inv.responder.reject_message(text.error());
    auto title = args.optional<std::string>("title");
    if (!title)
        return inv.responder.reject_message(title.error());
    auto line = read_lookup_line(inv.args());
    if (!line)
        return inv.responder.reject_message(line.error());
    // The page counts from the top of its content, the panel from the screen: with the top at 80,
    // a line from 300 to 320 becomes 380 to 400. Without a line or a readable top the panel still
    // opens, just without a new anchor from here.
    if (*line)
        if (auto top = content_top(app))
            set_panel_anchor(lookup_band(**line, *top));
    AppInfo info{native_text(ui_lang(app), "video.appName"), std::nullopt};
    // An empty title counts as none, so the panel isn't given a blank one.
    if (*title && !(*title)->empty())
        info.title = **title;
    show_lookup_panel(app, ShortcutAction::Lookup, *text, std::string("video"), info, std::nullopt);
    inv.responder.resolve_null();
}

// The window's outer frame in points; the stand-in rectangle when it cannot be read.
Rect frame_anchor(Application& app) {
    auto r = post_to_main_and_wait(
        [&app]() -> std::optional<Rect> {
            HostWindow* w = app.host().find(kVideoLabel);
            if (!w)
                return std::nullopt;
            GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
            if (!top)
                return std::nullopt;
            GdkRectangle f{};
            gdk_window_get_frame_extents(top, &f);
            // An empty frame counts as unreadable and leads to the fallback rectangle.
            if (f.width <= 0 || f.height <= 0)
                return std::nullopt;
            return Rect{double(f.x), double(f.y), double(f.width), double(f.height)};
        },
        std::chrono::seconds(2));
    if (r && *r)
        return **r;
    // Keeps recognition working when the window has closed or didn't answer in time.
    return Rect{200, 200, 640, 360};
}

// Takes the image as the raw body, with the action and the stamp in headers. Body and action are
// checked before anything starts, and each path through the switch answers exactly once.
void video_frame(Application& app, Invoke& inv) {
    const RawBody* body = inv.body();
    if (!body || body->bytes.empty())
        return inv.responder.reject_message("no image");
    const std::string* header = body->header("x-action");
    // A missing header and one with control or non-ASCII characters both become empty text, which
    // frame_action() doesn't know, so both are rejected with "action" below.
    const std::string action_text = header &&
                                            [&] {
                                                for (unsigned char c : *header)
                                                    if (c != '\t' && (c < 0x20 || c > 0x7e))
                                                        return false;
                                                return true;
                                            }()
                                        ? *header
                                        : std::string();
    auto action = frame_action(action_text);
    if (!action)
        return inv.responder.reject_message("action");
    std::string stamp = frame_stamp(*body);
    switch (*action) {
    case FrameAction::Output: {
        // Copied under the lock and called outside it, so a slow override doesn't block
        // set_video_output_for_tests(), and one that calls it doesn't deadlock.
        OutputFn fn;
        {
            std::lock_guard lock(output_mutex());
            fn = output_override();
        }
        if (fn) {
            auto r = fn(body->bytes, stamp, action_text);
            return r ? inv.responder.resolve_null() : inv.responder.reject_message(r.error());
        }
        // Answered when the output is done, without holding this worker meanwhile.
        output_image(app, body->bytes, std::move(stamp), action_text,
                     [responder = std::make_shared<Responder>(std::move(inv.responder))](Result<void> r) {
                         if (r)
                             responder->resolve_null();
                         else
                             responder->reject_message(r.error());
                     });
        // The responder has moved into the callback, so inv.responder must not be used from here
        // on.
        return;
    }
    case FrameAction::Pin: {
        auto r = app.action_targets().pin_image(app, body->bytes, std::nullopt);
        return r ? inv.responder.resolve_null() : inv.responder.reject_message(r.error());
    }
    case FrameAction::Ocr:
    case FrameAction::Translate: {
        // Read before the task starts, so the result is placed by where the window was when the
        // frame was sent.
        const Rect anchor = frame_anchor(app);
        const bool ocr = *action == FrameAction::Ocr;
        // The image is copied because the request may be gone when the task runs; `mutable` lets
        // the task move that copy on instead of copying it again.
        tasks::spawn_blocking([&app, png = body->bytes, anchor, ocr]() mutable {
            // The size has to be read before the next statement moves the bytes away.
            auto [w, h] = png_header_size(png);
            app.action_targets().show_ocr_result(
                app, OcrHandOff{std::move(png), w, h, anchor.x, anchor.y, anchor.w, anchor.h, ocr});
        });
        // Answered before recognition has run, so a failure there never reaches this call.
        return inv.responder.resolve_null();
    }
    }
}

} // namespace

void set_video_output_for_tests(OutputFn output) {
    std::lock_guard lock(output_mutex());
    output_override() = std::move(output);
}

// Stops at the first command that can't be added and returns its error; those added before it stay
// registered, and the media base and the image scheme are then not set.
Result<void> register_player_commands(Application& app) {
    auto& reg = app.commands();
    // Wraps a handler so that an exception becomes a rejection instead of leaving the page without
    // an answer. `fn` is captured by value because the wrapper outlives this call. The two Sync
    // commands below are added without it.
    auto async = [&app](void (*fn)(Application&, Invoke&)) {
        return [&app, fn](Invoke&& inv) { reject_on_throw(inv, [&] { fn(app, inv); }); };
    };
    if (auto r = reg.add({"video_pick", CommandKind::Async, Owner::Recording}, async(video_pick)); !r)
        return r;
    if (auto r = reg.add({"video_drop", CommandKind::Async, Owner::Recording}, async(video_drop)); !r)
        return r;
    if (auto r = reg.add({"video_pending", CommandKind::Async, Owner::Recording}, async(video_pending)); !r)
        return r;
    // The only command here with a raw body: the image arrives as bytes rather than as JSON
    // arguments.
    if (auto r =
            reg.add({"video_frame", CommandKind::Async, Owner::Recording, BodyKind::Raw}, async(video_frame));
        !r)
        return r;
    if (auto r = reg.add({"video_top", CommandKind::Sync, Owner::Recording},
                         [&app](Invoke&& inv) { video_top(app, std::move(inv)); });
        !r)
        return r;
    if (auto r = reg.add({"video_lookup", CommandKind::Sync, Owner::Recording},
                         [&app](Invoke&& inv) { video_lookup(app, std::move(inv)); });
        !r)
        return r;
    // The pages' media URLs start with the loopback server's base, asked for once per page.
    app.host().set_media_base([]() -> Result<std::string> { return MediaServer::shared().base(); });
    // A second way to local files beside the media server, for images; the handler ignores its
    // second argument.
    app.host().register_image_scheme(
        "kr-file", [](const std::string& path, const std::string&) { return serve_asset_file(path); });
    return {};
}

} // namespace kr
