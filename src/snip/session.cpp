#include "snip/session.h"

#include "base/main_thread.h"
#include "base/release_pages.h"
#include "base/tasks.h"
#include "lib/application.h"
#include "ocr/warm_up.h"
#include "shortcuts/shortcuts.h"
#include "snip/payload.h"
#include "snip/snip_protocol.h"
#include "snip/snip_shell.h"
#include "snip/snip_state.h"

#include <cstdio>
#include <thread>

namespace kr {
namespace {

bool keeps_ocr_panel(SnipPurpose p) { return p == SnipPurpose::Translate || p == SnipPurpose::Ocr; }

// A start that fails reports to the look-up panel, unless the start was ended before it got this far: then
// the user has already cancelled it and nothing is shown.
void fail_start(Application& app, SnipPurpose purpose, std::uint64_t generation, const PlatformError& error) {
    SnipState& st = app.states().snip;
    bool current = st.session.with([&](SessionSlot& s) {
        if (s.generation != generation)
            return false;
        s.current.reset();
        return true;
    });
    if (!current)
        return;
    std::fprintf(stderr, "[snip] start failed: %s\n", error.debug_text().c_str());
    app.action_targets().flags.snip_active = false;
    sync_escape_hotkey(app);
    std::string code = "captureFailed";
    if (error.kind == PlatformError::Kind::Unsupported) {
        code = "unsupported";
    } else if (error.kind == PlatformError::Kind::NoPermission) {
        st.shell->request_screen_access("screen");
        code = "noScreen";
    }
    app.action_targets().show_lookup_panel(
        app, LookupFailure{1, "", code, purpose == SnipPurpose::Translate ? "capture" : "snip"});
}

// Every display at once, one thread each; each thread also encodes its image unless asked not to, so the
// freeze takes about as long as the slowest display.
PResult<std::vector<SnipDisplay>> capture_displays(SnipShell& shell, const std::vector<Rect>& rects, bool encode) {
    std::vector<std::optional<PResult<SnipDisplay>>> results(rects.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < rects.size(); ++i)
        threads.emplace_back([&shell, &results, rect = rects[i], i, encode] {
            try {
                auto image = shell.capture_rect(rect);
                if (!image) {
                    results[i] = std::unexpected(image.error());
                    return;
                }
                SnipDisplay d;
                if (encode)
                    d.encoded = share_releasing(shell.encode_frozen(*image));
                d.image = std::move(*image);
                d.rect = rect;
                results[i] = std::move(d);
            } catch (...) {
                results[i] = std::unexpected(PlatformError::failed("capture thread failed"));
            }
        });
    for (auto& t : threads)
        t.join();
    std::vector<SnipDisplay> displays;
    for (auto& r : results) {
        if (!r)
            return fail(PlatformError::failed("capture thread failed"));
        if (!*r)
            return fail(r->error());
        displays.push_back(std::move(**r));
    }
    return displays;
}

// The page's images of displays captured without them, one thread each.
void encode_displays(SnipShell& shell, std::vector<SnipDisplay>& displays) {
    std::vector<std::thread> threads;
    for (auto& d : displays)
        threads.emplace_back([&shell, &d] {
            try {
                d.encoded = share_releasing(shell.encode_frozen(d.image));
            } catch (...) {
                d.encoded = share_releasing(std::vector<std::uint8_t>{}); // the page shows an empty image
            }
        });
    for (auto& t : threads)
        t.join();
}

// Loaded pages show a session at once; a page still to be made or loaded is stood in for natively.
bool needs_stand_ins(SnipShell& shell, SnipStart start, std::size_t count) {
    if (start == SnipStart::Live || !shell.show_frozen || !shell.overlay_loaded)
        return false;
    for (std::size_t i = 0; i < count; ++i)
        if (!shell.overlay_loaded(i))
            return true;
    return false;
}

// Shows the stand-ins from the session's own grab, then makes the page's images.
void stand_in(SnipShell& shell, std::uint64_t generation, std::vector<SnipDisplay>& displays,
              const std::vector<SnipPayload>& payloads, Point cursor) {
    std::vector<std::optional<Rect>> initials;
    for (const auto& p : payloads)
        initials.push_back(p.initial);
    auto shared = std::make_shared<std::vector<SnipDisplay>>(std::move(displays));
    if (shell.show_frozen(generation, shared, std::move(initials), cursor))
        displays = std::move(*shared);
    else
        displays = *shared; // the step may still read them
    encode_displays(shell, displays);
}

void start_snip_session(Application& app, SnipPurpose purpose, SnipStart start, std::uint64_t generation) {
    SnipState& st = app.states().snip;
    SnipShell& shell = *st.shell;
    auto failed = [&](PlatformError e) { fail_start(app, purpose, generation, e); };

    auto monitors = shell.monitors();
    if (!monitors)
        return failed(PlatformError::failed(monitors.error()));
    if (monitors->empty())
        return failed(PlatformError::failed("no monitor"));
    std::vector<Rect> rects = logical_monitor_rects(*monitors);

    // A transparent window over no compositing manager shows black, not the desktop: freeze instead.
    if (start == SnipStart::Live && !shell.composited())
        start = SnipStart::Select;

    const bool stand_ins = needs_stand_ins(shell, start, rects.size());
    std::vector<SnipDisplay> displays;
    if (start == SnipStart::Live) {
        bool granted = false;
        for (const auto& p : shell.permission_status())
            if (p.id == "screen")
                granted = p.granted;
        if (!granted)
            return failed(PlatformError::no_permission("screen"));
        for (std::size_t i = 0; i < std::min(monitors->size(), rects.size()); ++i) {
            SnipDisplay d;
            d.image.width = (*monitors)[i].width;
            d.image.height = (*monitors)[i].height;
            d.rect = rects[i];
            displays.push_back(std::move(d));
        }
    } else {
        auto captured = capture_displays(shell, rects, !stand_ins);
        if (!captured)
            return failed(captured.error());
        displays = std::move(*captured);
    }

    const std::uint64_t seq = st.next_seq();
    Settings settings = app.action_targets().current_settings(app);

    PayloadInput in;
    in.purpose = purpose;
    in.start = start;
    in.seq = seq;
    for (const auto& d : displays)
        in.displays.push_back({d.rect, d.image.width, d.image.height});
    if (!keeps_ocr_panel(purpose))
        in.windows = shell.list_windows();
    in.cursor = shell.cursor();
    in.shot = settings.shot;
    in.record = settings.record;
    in.caps = shell.capabilities();
    if (start == SnipStart::Last)
        in.last_region = st.last_region.with([](const std::optional<Rect>& r) { return r; });
    if (start == SnipStart::Image)
        in.annotate = st.annotate_image.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
    in.capture_window = shell.capture_window;
    in.encode_png = shell.encode_png;
    PayloadOutput built = build_snip_payloads(in);
    if (stand_ins)
        stand_in(shell, generation, displays, built.payloads, in.cursor);

    std::vector<std::string> texts;
    for (const auto& p : built.payloads)
        texts.push_back(write_snip_payload(p));

    SnipSession session;
    session.displays = std::move(displays);
    session.payloads = std::move(built.payloads);
    session.ready.assign(session.displays.size(), 0);
    session.windows = std::move(in.windows);
    session.seq = seq;
    session.subject = std::move(built.subject);
    const std::size_t payload_count = session.payloads.size();
    bool stored = st.session.with([&](SessionSlot& s) {
        // Ended (Escape, cancel) while capturing: the user no longer wants this overlay.
        if (s.generation != generation)
            return false;
        s.current = std::move(session);
        return true;
    });
    if (!stored)
        return;
    sync_escape_hotkey(app);

    for (std::size_t i = 0; i < std::min(payload_count, monitors->size()); ++i) {
        if (auto built_window = shell.build_overlay(i); !built_window)
            return failed(PlatformError::failed(built_window.error()));
        shell.place_overlay(i, rects[i], (*monitors)[i]);
        shell.emit("snip-" + std::to_string(i), "snip:show", texts[i]);
    }
    // A page made now may first have to start the web process, which takes far longer under load; the
    // stand-ins show the session meanwhile and Escape ends it.
    const auto limit = stand_ins ? std::chrono::milliseconds(20000) : std::chrono::milliseconds(3000);
    kr::tasks::detach_thread([&app, seq, limit, pass = app.lifeline().enter()] {
        if (pass)
            overlay_load_check(app, seq, pass, limit);
    });
}

} // namespace

std::vector<Rect> logical_monitor_rects(const std::vector<MonitorInfo>& monitors) {
    std::vector<Rect> out;
    for (const auto& m : monitors)
        out.push_back(Rect{m.x / m.scale, m.y / m.scale, m.width / m.scale, m.height / m.scale});
    return out;
}

void start_capture_session(Application& app, SnipPurpose purpose, SnipStart start) {
    ModeFlags& flags = app.action_targets().flags;
    if (flags.countdown)
        return;
    if (flags.snip_active.exchange(true))
        return;
    if (!keeps_ocr_panel(purpose))
        app.action_targets().hide_ocr_panel(app);
    // The selection of these two goes straight to recognition: its engines start while the user selects.
    if (purpose == SnipPurpose::Translate || purpose == SnipPurpose::Ocr)
        ocr::warm_up_text_recognition();
    std::uint64_t generation = app.states().snip.session.with([](SessionSlot& s) { return ++s.generation; });
    // The pass keeps the application from ending under the start: it is taken here, while it surely exists.
    kr::tasks::detach_thread([&app, purpose, start, generation, pass = app.lifeline().enter()] {
        if (pass)
            start_snip_session(app, purpose, start, generation);
    });
}

void end_snip_session(Application& app) {
    app.states().snip.session.with([](SessionSlot& s) {
        s.current.reset();
        ++s.generation; // a start still capturing is dropped when it comes to store its session
    });
    close_session_windows(app);
    app.action_targets().flags.snip_active = false;
    sync_escape_hotkey(app);
}

bool suspend_overlays(Application& app, std::uint64_t seq) {
    SnipState& st = app.states().snip;
    // Not shown, the pointer follower and the load check leave the overlays hidden; the reveal shows them again.
    const bool open = st.session.with([seq](SessionSlot& s) {
        if (!s.current || s.current->seq != seq)
            return false;
        s.current->shown = false;
        return true;
    });
    if (open && st.shell)
        st.shell->hide_overlays();
    return open;
}

void resume_overlays(Application& app, std::uint64_t seq) {
    if (app.states().snip.shell)
        reveal_overlays(app, seq);
}

void end_snip_session_of(Application& app, std::uint64_t seq) {
    const bool current =
        app.states().snip.session.with([seq](SessionSlot& s) { return s.current && s.current->seq == seq; });
    if (current)
        app.action_targets().end_snip_session(app);
}

void close_session_windows(Application& app) {
    ActionTargets& t = app.action_targets();
    // A bubble a recording owns (mode 2) stays.
    if (t.camera_overlay_mode(app) == 1)
        t.hide_camera_overlay(app);
    app.states().snip.shell->hide_overlays();
}

} // namespace kr

namespace kr {

SnipState::SnipState() = default;
SnipState::~SnipState() = default;

SnipDisplay::~SnipDisplay() { release_pages(image.bytes); }

void install_snip(Application& app) {
    SnipState& st = app.states().snip;
    if (!st.shell)
        st.shell = std::make_shared<SnipShell>(real_snip_shell(app));
    ActionTargets& t = app.action_targets();
    t.start_capture_session = [](Application& a, SnipPurpose p, SnipStart s) { start_capture_session(a, p, s); };
    t.end_snip_session = [](Application& a) { end_snip_session(a); };
    app.host().register_image_scheme(
        "snip", [&app](const std::string& path, const std::string&) { return snip_protocol(app, path); });
}

} // namespace kr
