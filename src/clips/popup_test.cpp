// The popup's placement and blur rule, the paste-back steps against a scripted key double, and what each clip
// puts on the clipboard. No display needed.
#include "clips/key_strokes.h"
#include "clips/pasteboard.h"
#include "clips/popup.h"
#include "clips/x11_clipboard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace kr;
using namespace std::chrono_literals;

namespace {

// Width and height are physical pixels. The placement divides them by the scale, so 2880 x 1800 at
// scale 2 behaves like 1440 x 900.
MonitorInfo monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1) {
    MonitorInfo m;
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.scale = scale;
    return m;
}

} // namespace

TEST(PopupPlacement, StaysOnTheMonitorAndFlipsAboveTheCursorNearTheBottom) {
    // Right edge: 1400 + 12 + 420 passes 1440, so x becomes 1440 - 420 - 8 = 1012. Bottom: 800 +
    // 16 + 520 passes 900, so the window goes above, at 800 - 520 - 12 = 268. The gap above the
    // cursor is 12, not the 16 used below it.
    struct Row {
        const char* name;
        // Cursor x and y, then the monitor. Without a monitor the cursor is ignored and the fixed
        // point is used.
        CursorAndMonitor at;
        double w, h, dx, dy;
        // Two rows settle which rule wins. On a 400-point monitor the right edge would ask for x =
        // -28, and the left margin of 8 prevails. Above the cursor there is no lower limit: 200 -
        // 520 - 12 gives -332.
        Point want;
    } rows[] = {
        {"right edge of a 1440-point monitor", {1400, 100, monitor(0, 0, 1440, 900)}, 420, 520, 12, 16, {1012, 116}},
        {"100 points above the bottom opens above", {300, 800, monitor(0, 0, 1440, 900)}, 420, 520, 12, 16, {312, 268}},
        {"near the top of a tall monitor opens below", {300, 10, monitor(0, 0, 1440, 2560)}, 420, 520, 12, 16, {312, 26}},
        {"too short both ways opens above, past the top", {300, 200, monitor(0, 0, 1440, 400)}, 420, 520, 12, 16,
         {312, -332}},
        {"a 400-point monitor keeps the left edge on it", {100, 10, monitor(0, 0, 400, 900)}, 420, 520, 12, 16, {8, 26}},
        {"no monitor", {500, 500, std::nullopt}, 420, 520, 12, 16, {200, 200}},
        {"scale 2: physical size halved", {1400, 100, monitor(0, 0, 2880, 1800, 2)}, 420, 520, 12, 16, {1012, 116}},
        {"second monitor's right edge", {3800, 100, monitor(1920, 0, 1920, 1080)}, 420, 520, 12, 16, {3412, 116}},
        {"second monitor's left margin", {1921, 100, monitor(1920, 0, 1920, 1080)}, 1, 1, 0, 0, {1928, 100}},
        {"anchor at the cursor", {640, 480, monitor(0, 0, 1920, 1080)}, 1, 1, 0, 0, {640, 480}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const Point p = place_near_cursor(r.at, r.w, r.h, r.dx, r.dy);
        EXPECT_DOUBLE_EQ(p.x, r.want.x);
        EXPECT_DOUBLE_EQ(p.y, r.want.y);
    }
}

TEST(PopupBlur, ABlurHideIsIgnoredOnlyWithin300MsOfShowing) {
    // The limit itself is outside: an age of 299 ms is ignored, 300 ms is not. A negative age, as
    // after the clock was set back, is below 300 and so is ignored too.
    struct Row {
        std::int64_t now, shown;
        bool ignored;
    } rows[] = {
        {1299, 1000, true}, {1300, 1000, false}, {1000, 1000, true}, {900, 1000, true} /* clock went back */,
        {100000, 1000, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(blur_hide_ignored(r.now, r.shown), r.ignored) << r.now << " " << r.shown;
}

namespace {

// A scripted desktop on a fake clock: which window holds the focus when, and until when a modifier is held.
class FakeKeys final : public KeyIo {
public:
    bool xtest = true;
    bool alive = true;
    std::optional<std::chrono::milliseconds> focused_from; // none: never
    std::chrono::milliseconds modifiers_until{0};          // a modifier is held before this time
    std::string wm_class = "gedit\nGedit";
    // Records actions in order but not queries, so comparing it shows both what was done and that
    // nothing else was.
    std::vector<std::string> log;
    // Moves only in sleep(), so waits cost no real time and the time limits can be checked
    // exactly.
    std::chrono::milliseconds t{0};
    // Empty until the event happens. A test must check that a stroke took place before it reads
    // the time.
    std::optional<std::chrono::milliseconds> activated_at, stroke_at;
    std::uint16_t stroke_mods = 0;
    std::uint32_t stroke_key = 0;
    bool primary_ok = true;

    bool has_xtest() override { return xtest; }
    bool window_alive(std::uint32_t) override { return alive; }
    std::string window_class(std::uint32_t) override { return wm_class; }
    void request_activation(std::uint32_t) override {
        activated_at = t;
        log.push_back("activate");
    }
    // Depends on the clock alone and not on whether activation was requested. A window with a
    // start of 0 ms has the focus from the outset.
    bool holds_focus(std::uint32_t) override { return focused_from && t >= *focused_from; }
    // Alt stands for whatever the user still holds down. It differs from Control and Shift, so a
    // leak into the stroke would be visible.
    std::uint16_t held_modifiers() override { return t < modifiers_until ? kAltMask : 0; }
    // Only logged: held_modifiers() goes on reporting Alt until its time is up. The code under
    // test must therefore not wait again after a release.
    void release_modifiers() override { log.push_back("release"); }
    void key_stroke(std::uint32_t keysym, std::uint16_t mods) override {
        stroke_at = t;
        stroke_mods = mods;
        stroke_key = keysym;
        // An unexpected key is logged as "?", which no expected log contains.
        log.push_back(keysym == kKeyV ? "V" : keysym == kKeyInsert ? "Insert" : "?");
    }
    bool offer_primary() override {
        log.push_back("primary");
        return primary_ok;
    }
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::time_point(t); }
    void sleep(std::chrono::milliseconds d) override { t += d; }
};

} // namespace

TEST(PasteBack, NothingIsTypedUnlessTheRememberedWindowTakesTheFocus) {
    // The checks come in a fixed order. The first three rows end before activation and leave the
    // log empty, while the two focus failures have asked for activation but typed nothing.
    struct Row {
        const char* name;
        bool xtest, alive;
        // 0 means that no window was remembered.
        std::uint32_t target;
        // The limit for taking the focus lies between the rows: 50 ms after the request is in
        // time, 320 ms is not.
        std::optional<std::chrono::milliseconds> focused_from;
        PasteOutcome want;
        std::vector<std::string> log;
    } rows[] = {
        {"no XTest", false, true, 7, 0ms, PasteOutcome::NoXTest, {}},
        {"no window was in front", true, true, 0, 0ms, PasteOutcome::NoTarget, {}},
        {"the window is gone", true, false, 7, 0ms, PasteOutcome::TargetGone, {}},
        {"the window never takes the focus", true, true, 7, std::nullopt, PasteOutcome::NotFocused, {"activate"}},
        {"focus after 320 ms is too late", true, true, 7, 320ms, PasteOutcome::NotFocused, {"activate"}},
        {"already focused: no activation", true, true, 7, 0ms, PasteOutcome::Pasted, {"V"}},
        {"focused 50 ms after the request", true, true, 7, 50ms, PasteOutcome::Pasted, {"activate", "V"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakeKeys io;
        io.xtest = r.xtest;
        io.alive = r.alive;
        io.focused_from = r.focused_from;
        EXPECT_EQ(paste_into(io, r.target), r.want);
        EXPECT_EQ(io.log, r.log);
    }
}

TEST(PasteBack, ThePasteWaitsForHeldModifiersAtMost400Ms) {
    struct Row {
        const char* name;
        std::chrono::milliseconds held_until;
        // The stroke may come up to 15 ms after the keys are let go, which leaves room for the
        // steps in which the state is polled. A key held for 1000 ms is given up on at 400 ms.
        std::chrono::milliseconds stroke_from, stroke_to;
        bool released_by_us;
    } rows[] = {
        {"nothing held", 0ms, 0ms, 0ms, false},
        {"let go after 100 ms", 100ms, 100ms, 115ms, false},
        {"held for a second", 1000ms, 400ms, 415ms, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakeKeys io;
        // Focus from the start, so only the wait for modifiers moves the clock.
        io.focused_from = 0ms;
        io.modifiers_until = r.held_until;
        ASSERT_EQ(paste_into(io, 7), PasteOutcome::Pasted);
        ASSERT_TRUE(io.stroke_at);
        EXPECT_GE(*io.stroke_at, r.stroke_from);
        EXPECT_LE(*io.stroke_at, r.stroke_to);
        EXPECT_EQ(io.stroke_mods, kControlMask) << "exactly Control, whatever was held";
        // The release is sent only when the wait ran out. Keys the user let go in time are left
        // alone.
        EXPECT_EQ(std::count(io.log.begin(), io.log.end(), "release"), r.released_by_us ? 1 : 0);
    }
}

// Each window gets the paste keys its default key table binds: the XTerm family pastes PRIMARY with
// Shift+Insert and types ^V for Ctrl+Shift+V.
TEST(PasteBack, TerminalsGetTheirOwnPasteKeys) {
    struct Row {
        // Instance and class name, separated by a newline. An empty value, for a window without a
        // class, gets plain Ctrl+V.
        const char* wm_class;
        // "primary" has to come before "Insert": the stroke makes the terminal read PRIMARY, which
        // must hold the clip by then.
        std::vector<std::string> log;
        std::uint16_t mods;
    } rows[] = {
        {"xterm\nXTerm", {"primary", "Insert"}, kShiftMask},
        {"xterm\nUXTerm", {"primary", "Insert"}, kShiftMask},
        {"urxvt\nURxvt", {"primary", "Insert"}, kShiftMask},
        {"rxvt\nRxvt", {"primary", "Insert"}, kShiftMask},
        {"st-256color\nst-256color", {"primary", "Insert"}, kShiftMask},
        {"gnome-terminal-server\nGnome-terminal", {"V"}, kControlMask | kShiftMask},
        {"konsole\nkonsole", {"V"}, kControlMask | kShiftMask},
        {"xfce4-terminal\nXfce4-terminal", {"V"}, kControlMask | kShiftMask},
        {"Alacritty\nAlacritty", {"V"}, kControlMask | kShiftMask},
        {"kitty\nkitty", {"V"}, kControlMask | kShiftMask},
        {"gedit\nGedit", {"V"}, kControlMask},
        {"", {"V"}, kControlMask},
        {"navigator\nfirefox-esr", {"V"}, kControlMask},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.wm_class);
        FakeKeys io;
        io.focused_from = 0ms;
        io.wm_class = r.wm_class;
        ASSERT_EQ(paste_into(io, 7), PasteOutcome::Pasted);
        EXPECT_EQ(io.log, r.log);
        EXPECT_EQ(io.stroke_mods, r.mods);
    }
    // PRIMARY refused: nothing is typed, the clip stays on the clipboard.
    FakeKeys io;
    io.focused_from = 0ms;
    io.wm_class = "xterm\nXTerm";
    io.primary_ok = false;
    EXPECT_EQ(paste_into(io, 7), PasteOutcome::NoPrimary);
    // The log ends after the refused offer, so no Insert was sent that would have pasted older
    // content.
    EXPECT_EQ(io.log, std::vector<std::string>{"primary"});
}

namespace {

ClipContent content(std::string kind, std::optional<std::string> text, std::optional<std::string> html = {},
                    std::optional<std::string> rtf = {}, std::vector<std::string> files = {},
                    std::optional<std::string> png = {}) {
    // The fields are filled by position, so the order here has to follow the declaration of
    // ClipContent.
    return ClipContent{std::move(kind), std::move(text), std::move(html), std::move(rtf), std::move(files),
                       std::move(png)};
}

// The names are compared as a sequence, so their order counts as well as their presence.
const std::vector<std::string> kText = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"};

std::vector<std::string> with_marker(std::vector<std::string> rest) {
    // Puts the marker in front, where every offer is expected to list it.
    rest.insert(rest.begin(), kClipMarkerType);
    return rest;
}
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string bytes_of(const ClipboardOffer& o, const std::string& name) {
    for (const auto& t : o.targets)
        if (t.name == name)
            return t.bytes;
    // A visible word instead of an empty string, because the marker is a target that is present
    // with no bytes.
    return "<absent>";
}

} // namespace

TEST(ClipOffer, EachModeOffersItsTargetsWithTheMarkerFirst) {
    const auto rich = content("text", "hello", "<b>hello</b>", "{\\rtf1 hello}");
    const auto files = content("file", "a.txt\nb c.txt\nd", {}, {}, {"/tmp/a.txt", "/tmp/b c.txt", "/srv/d"});
    // The seven bytes are no real image. This test checks only whether an offer carries image
    // data, so they need not decode.
    const auto image = content("image", "caption", {}, {}, {}, std::string("\x89PNG...", 7));
    const auto bare_image = content("image", std::nullopt, {}, {}, {}, std::string("\x89PNG...", 7));
    struct Row {
        const char* name;
        ClipContent c;
        bool plain;
        std::vector<std::string> targets;
        // Image data travels in its own field and adds no name to the target list, so the image
        // row expects the marker alone.
        bool png;
        // The two file types end their lines differently: the URI list closes every entry with CR
        // LF, the last one included, while the GNOME type starts with "copy" and puts a bare LF
        // between entries with none at the end.
        std::vector<std::pair<std::string, std::string>> bytes;
    } rows[] = {
        {"rich text", rich, false, plus(with_marker(kText), {"text/html", "text/rtf"}), false,
         {{"text/html", "<b>hello</b>"}, {"text/rtf", "{\\rtf1 hello}"}, {kClipMarkerType, ""}, {"text/plain", "hello"}}},
        {"rich text as plain", rich, true, with_marker(kText), false, {{"UTF8_STRING", "hello"}}},
        {"three files", files, false,
         plus(with_marker({"text/uri-list", "x-special/gnome-copied-files"}), kText), false,
         {{"text/uri-list", "file:///tmp/a.txt\r\nfile:///tmp/b%20c.txt\r\nfile:///srv/d\r\n"},
          {"x-special/gnome-copied-files", "copy\nfile:///tmp/a.txt\nfile:///tmp/b%20c.txt\nfile:///srv/d"},
          {"UTF8_STRING", "a.txt\nb c.txt\nd"}}},
        {"three files as plain: the full paths", files, true, with_marker(kText), false,
         {{"UTF8_STRING", "/tmp/a.txt\n/tmp/b c.txt\n/srv/d"}}},
        {"image: no text even with a caption", image, false, with_marker({}), true, {}},
        {"image as plain: its text", image, true, with_marker(kText), false, {{"text/plain", "caption"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto offer = clip_offer(r.c, r.plain);
        // ASSERT stops the test here, since the lines below read the offer.
        ASSERT_TRUE(offer) << offer.error();
        std::vector<std::string> names;
        for (const auto& t : offer->targets)
            names.push_back(t.name);
        EXPECT_EQ(names, r.targets);
        EXPECT_EQ(offer->png.has_value(), r.png);
        for (const auto& [name, bytes] : r.bytes)
            EXPECT_EQ(bytes_of(*offer, name), bytes) << name;
    }
    // Refused: nothing to write in the chosen mode.
    EXPECT_FALSE(clip_offer(bare_image, true)) << "an image without text, as plain";
    // One path is relative and the other empty, so neither can be turned into a file URI. The clip
    // is refused even though it has a text.
    EXPECT_FALSE(clip_offer(content("file", "x", {}, {}, {"relative/x", ""}), false)) << "no path makes a URI";
    EXPECT_FALSE(clip_offer(content("text", std::nullopt), false)) << "a text clip without text";
}
