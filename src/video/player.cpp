/*
 * Checks a video path and gathers what the page shows for it, keeps a video until the page fetches
 * it, and turns the page's look-up and frame requests into checked values. A path travels through
 * the shared video state: open_video_player() stores it there and posts the window work to the
 * main thread, and take_pending_video() empties it again. load_video_file() then runs its cheap
 * checks first and allows the path before the slow probe.
 */
#include "video/player.h"

#include "video/media_files.h"

#include "actions/action_targets.h"
#include "base/json_errors.h"
#include "base/main_thread.h"
#include "desktop/reveal.h"
#include "lib/application.h"
#include "lib/args.h"
#include "lib/invoke.h"
#include "lookup/panel_layout.h"
#include "shot/naming.h"
#include "windows/window_opener.h"

#include <glib.h>
#include <sys/stat.h>

namespace kr {
namespace {

bool clean_header(const std::string& v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return false;
    return true;
}

} // namespace

OrderedJson video_file_json(const VideoFile& v) {
    OrderedJson j = OrderedJson::object();
    j["path"] = v.path;
    j["name"] = v.name;
    j["info"] = v.info ? video_info_json(*v.info) : OrderedJson(nullptr);
    j["subtitle"] = v.subtitle ? subtitle_file_json(*v.subtitle) : OrderedJson(nullptr);
    return j;
}

Result<VideoFile> load_video_file(const std::string& path, const MediaProber& probe,
                                  const AssetAllower& allow) {
    struct stat st {};
    // The null check comes first because stat() would stop at it: "/a.txt", a null and ".mp4"
    // would test /a.txt while the extension check saw .mp4. Links are followed, so a link to a
    // regular file passes.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(std::string("notFound"));
    if (!has_media_extension(path, kVideoExtensions))
        return fail(std::string("format"));
    if (allow)
        if (auto r = allow(path); !r)
            return fail(r.error());
    VideoFile v;
    v.path = utf8_text(path);
    // Only a probe that succeeds can refuse the file here; a failed one leaves info empty and
    // loading goes on.
    if (auto info = probe(path)) {
        if (!info->playable || !info->has_video)
            return fail(std::string("format"));
        v.info = *info;
    }
    if (auto last = last_component(path))
        v.name = utf8_text(*last);
    v.subtitle = find_subtitle_for(path);
    return v;
}

std::optional<std::string> take_pending_video(Application& app) {
    return app.states().video.with([](VideoState& s) {
        std::optional<std::string> out;
        // The swap reads and empties in one step inside with(), so a second call gets nothing.
        out.swap(s.pending_video);
        return out;
    });
}

void open_video_player(Application& app, std::optional<std::string> path) {
    // Stored before the post below, so the path is in place by the time a page can ask.
    if (path)
        app.states().video.with([&](VideoState& s) { s.pending_video = *path; });
    post_to_main([&app, announce = path.has_value()] {
        // A window that is already open may have asked before, so its page is told to ask again.
        // The event carries no path; the page fetches it from the state.
        if (announce && app.host().find(kVideoLabel))
            app.events().emit_to(std::string_view(kVideoLabel), std::string_view("video:pending"),
                                 std::string("null"));
        open_window(app, WindowKind::Video, std::nullopt);
    });
}

void play_media_file(Application& app, const std::string& path) {
    if (has_media_extension(path, kVideoExtensions))
        return open_video_player(app, path);
    (void)open_in_default_app(path);
}

Result<std::optional<std::pair<double, double>>> read_lookup_line(const Json* args) {
    using Line = std::optional<std::pair<double, double>>;
    const Json* v = Args("video_lookup", args).raw("line");
    if (!v || v->is_null())
        return Line{};
    auto bad = [](const std::string& why) { return fail(invalid_args("line", "video_lookup", why)); };
    if (!v->is_array())
        return bad(json_errors::invalid_type(*v, "a tuple of size 2"));
    if (v->size() != 2)
        return bad(json_errors::invalid_length(v->size(), "a tuple of size 2"));
    for (const auto& e : *v)
        if (!e.is_number())
            return bad(json_errors::invalid_type(e, "f64"));
    // Whole numbers pass the check too: [10, 24] becomes 10.0 and 24.0.
    return Line{std::pair{(*v)[0].get<double>(), (*v)[1].get<double>()}};
}

// Shifts both edges by the same amount: a line from 10 to 24 with the content's top at 100 gives
// 110 to 124.
PanelBand lookup_band(std::pair<double, double> line, double content_top) {
    return PanelBand{line.first + content_top, line.second + content_top};
}

std::optional<FrameAction> frame_action(std::string_view action) {
    if (action == "copy" || action == "save" || action == "saveAs")
        return FrameAction::Output;
    if (action == "pin")
        return FrameAction::Pin;
    if (action == "ocr")
        return FrameAction::Ocr;
    if (action == "translate")
        return FrameAction::Translate;
    return std::nullopt;
}

std::string frame_stamp(const RawBody& body) {
    const std::string* v = body.header("x-stamp");
    if (!v || !clean_header(*v))
        return {};
    return sanitize_stamp(v->substr(0, 32));
}

std::pair<std::uint32_t, std::uint32_t> png_header_size(const std::vector<std::uint8_t>& png) {
    static const std::uint8_t kSig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 24 bytes are the signature (8), the chunk's length (4) and type (4), then width and height
    // (4 each), which is why be32 reads at 16 and 20.
    if (png.size() < 24 || !std::equal(std::begin(kSig), std::end(kSig), png.begin()) ||
        std::string_view(reinterpret_cast<const char*>(png.data()) + 12, 4) != "IHDR")
        return {1, 1};
    auto be32 = [&](std::size_t at) {
        // Widened before shifting, since a top byte of 0x80 or more would overflow an int. The
        // bytes 00 00 07 80 give 7 * 256 + 128 = 1920.
        return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) |
               (std::uint32_t(png[at + 2]) << 8) | std::uint32_t(png[at + 3]);
    };
    std::uint32_t w = be32(16), h = be32(20);
    if (w == 0 || h == 0)
        return {1, 1};
    return {w, h};
}

} // namespace kr
