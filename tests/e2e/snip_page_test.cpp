// The capture overlay page in a real WebKit view under Xvfb, with stand-ins for the core's overlay commands and a
// "snip" scheme serving a known frozen image: the page decodes and paints the image under the dim layer, reports
// ready, and real pointer and key input (xdotool) chooses regions, windows and combined windows.
#include "e2e/harness.h"
#include "snip/snip_protocol.h"
#include "lib/commands.h"
#include "platform/host/web_host.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>

using namespace kr;
using namespace kr::e2e;

namespace {

// The frozen image, the overlay window and the payload's rect all use this one size, so image,
// page and pointer coordinates match one to one and a test can expect the numbers it drags.
constexpr int kW = 640;
constexpr int kH = 480;
// Three clearly different channels, so a swapped byte order in decoding or painting falls outside
// the tolerance of near().
constexpr std::uint8_t kRed = 200, kGreen = 120, kBlue = 40;

// A top-down 32-bit BMP of one colour.
std::vector<std::uint8_t> solid_bmp(int w, int h) {
    // 54 bytes are the 14-byte file header plus the 40-byte info header. Rows of 32-bit pixels
    // need no padding, so 640 × 480 gives 1,228,854 bytes. The vector starts zeroed, and header
    // fields not written below stay 0, which for the compression field means uncompressed.
    std::vector<std::uint8_t> b(54 + std::size_t(w) * h * 4);
    // BMP fields are little-endian, so the lowest byte goes first whatever the host's byte order.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, std::uint32_t(b.size()));
    // Offset of the first pixel, right behind both headers; the next field is the info header's
    // own size.
    put32(10, 54);
    put32(14, 40);
    put32(18, std::uint32_t(w));
    // A negative height marks the rows as stored top to bottom; the cast keeps the two's
    // complement bits.
    put32(22, std::uint32_t(-h));
    // Planes and bits per pixel are 16-bit fields whose high bytes stay 0.
    b[26] = 1;
    b[28] = 32;
    for (std::size_t p = 54; p < b.size(); p += 4) {
        // BMP stores blue first, then green and red.
        b[p] = kBlue;
        b[p + 1] = kGreen;
        b[p + 2] = kRed;
        b[p + 3] = 255;
    }
    return b;
}

// One command the page invoked, kept in arrival order so tests can check both that it came and
// what it carried.
struct Call {
    std::string name;
    Json args;
};

// The GTK host and the command registry are built once for the suite, while the call log and the
// picked ids are reset for each case. A test opens the overlay, drives it with real input and then
// pumps the main loop until the expected call or pixels appear.
class SnipPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        init_gtk();
        s_context = new AppContext(build_context());
        s_registry = new CommandRegistry();
        // The registry is looked up through the static pointer at each dispatch, so it has to
        // exist for as long as the host can deliver commands.
        s_host = new WebHost(*s_context, [](Invoke&& inv) { return s_registry->dispatch(std::move(inv)); });
        s_host->register_image_scheme("snip", [](const std::string& raw, const std::string&) {
            // Paths are compared in normalized form because the page spells the screen image with
            // an escaped slash, as screen%2F0.
            const std::string path = normalize_snip_path(raw);
            SchemeResponse r;
            r.content_type = "image/bmp";
            if (path == "screen/0") r.bytes = solid_bmp(kW, kH);
            if (path == "subject") r.bytes = solid_bmp(200, 100);
            // Empty bytes mean that no known path matched, and the response turns into a 404.
            if (!r.bytes.empty()) return r;
            r.status = 404;
            r.content_type = "text/plain";
            r.error = "not found";
            return r;
        });
        auto add = [](const char* name, std::function<Json(const Json&)> answer) {
            ASSERT_TRUE(s_registry->add({name, CommandKind::Sync, Owner::Capture, BodyKind::Json},
                                        [name, answer](Invoke&& inv) {
                                            // A call without arguments is recorded as an empty
                                            // object, so the answers can use value() on it.
                                            Json args = inv.args() ? *inv.args() : Json::object();
                                            // Recording comes before resolving: once the page sees
                                            // an answer, the call is already in the log.
                                            s_calls.push_back({name, args});
                                            inv.responder.resolve(answer(args));
                                        }));
        };
        // Reads s_payload at call time, which is why open() fills it before creating the window.
        add("snip_current", [](const Json&) { return s_payload; });
        for (const char* name : {"snip_ready", "snip_cancel", "snip_done", "snip_focus"})
            add(name, [](const Json&) { return Json(nullptr); });
        // Toggles the id and answers with the whole list: picking 5 and then 6 gives [5, 6], and
        // picking 5 again leaves [6].
        add("snip_pick", [](const Json& a) {
            Json& ids = s_picks;
            auto it = std::find(ids.begin(), ids.end(), a.value("id", Json()));
            if (it != ids.end()) ids.erase(it);
            else ids.push_back(a.value("id", Json()));
            return ids;
        });
        // A fixed rectangle whose 200 × 100 matches neither window nor their 440 × 300 bounding
        // box, so a label with that size can only come from this answer.
        add("snip_windows", [](const Json&) { return Json{{"x", 220}, {"y", 190}, {"w", 200}, {"h", 100}}; });
    }
    static void TearDownTestSuite() {
        // The host goes first because its dispatcher uses the registry and it was built on the
        // context.
        delete s_host;
        delete s_registry;
        delete s_context;
    }
    void SetUp() override {
        // The log is static, so a call left from an earlier case would satisfy find() at once.
        s_calls.clear();
        s_picks = Json::array();
        // Each case starts with the pointer away from the overlay: one left over a window by an earlier case
        // makes an overlay shown later hover that window, and its size label covers the probed pixel.
        xdotool({"mousemove", "1200", "900"});
    }
    void TearDown() override {
        for (const auto& l : s_host->labels()) s_host->destroy(l);
        // Lets the main loop process the closing before the next case creates a window with the
        // same label.
        pump_for(std::chrono::milliseconds(50));
    }

    static Json payload(const std::string& purpose, const std::string& start = "select") {
        // Window 5 covers x 100 to 299 and y 80 to 229, window 6 covers x 380 to 539 and y 260 to
        // 379. The probed centre (320, 240) lies in neither, so it shows plain dimmed background.
        return Json{{"seq", 1},
                    {"i", 0},
                    {"purpose", purpose},
                    {"rect", {{"x", 0}, {"y", 0}, {"w", kW}, {"h", kH}}},
                    {"width", kW},
                    {"height", kH},
                    {"start", start},
                    {"windows",
                     Json::array({Json{{"id", 5}, {"x", 100}, {"y", 80}, {"w", 200}, {"h", 150}},
                                  Json{{"id", 6}, {"x", 380}, {"y", 260}, {"w", 160}, {"h", 120}}})},
                    {"initial", nullptr},
                    {"subject", false},
                    {"presets", Json::array()},
                    {"cursor", nullptr},
                    {"opts", Json{{"toolbarDelay", 0}}}};
    }

    // Opens the overlay of display 0 at the screen's top-left corner and waits for its readiness report.
    HostWindow* open(Json p, bool visible = true) {
        s_payload = std::move(p);
        WindowOptions o;
        o.label = "snip-0";
        o.url = "index.html?view=snip&i=0";
        o.title = "snip-0";
        o.width = kW;
        o.height = kH;
        o.decorations = false;
        o.resizable = false;
        o.centered = false;
        // At the origin, screen coordinates for xdotool and pixel() equal page coordinates.
        o.position = Point{0, 0};
        o.visible = visible;
        HostWindow* w = s_host->create_window(o);
        EXPECT_NE(w, nullptr);
        // Without a session there is nothing to report ready for; the caller delivers one later as
        // an event.
        if (s_payload.is_null()) return w;
        EXPECT_TRUE(pump_until([] { return find("snip_ready") != nullptr; })) << "the page never reported ready";
        // A hidden window puts no pixels on the screen, so only the report can be awaited.
        if (!visible) return w;
        // Real pixels of the page, not only the readiness report.
        EXPECT_TRUE(pump_until([] { return near(pixel(kW / 2, kH / 2), dimmed()); }, std::chrono::seconds(20)));
        return w;
    }

    // Returns the first match, or null if there is none. The pointer goes into s_calls, so a call
    // recorded later may invalidate it; look it up again after pumping.
    static const Call* find(const std::string& name) {
        for (const auto& c : s_calls)
            if (c.name == name) return &c;
        return nullptr;
    }

    // Grabs the screen anew on each call, so it can be polled. A failed grab or a point beyond the
    // right or bottom edge gives -1 in each channel, which no colour expected here comes within
    // tolerance of.
    static std::array<int, 3> pixel(int x, int y) {
        Screen s = grab_screen();
        if (s.rgba.empty() || x >= s.width || y >= s.height) return {-1, -1, -1};
        const auto* p = &s.rgba[(std::size_t(y) * s.width + x) * 4];
        return {p[0], p[1], p[2]};
    }
    // The frozen colour under black at 32 %.
    static std::array<int, 3> dimmed() { return {int(kRed * 0.68), int(kGreen * 0.68), int(kBlue * 0.68)}; }
    // Allows a difference of up to 4 per channel for rounding in blending. That still separates
    // the two dim levels: red is about 136 under 32 % black and 120 under 40 %.
    static bool near(std::array<int, 3> a, std::array<int, 3> b) {
        for (int i = 0; i < 3; ++i)
            if (std::abs(a[i] - b[i]) > 4) return false;
        return true;
    }

    // The body runs as a function body, so it needs an explicit return to hand back a value.
    static Json eval(HostWindow* w, const std::string& body) { return eval_async(w->web_view(), body); }

    static inline AppContext* s_context = nullptr;
    static inline CommandRegistry* s_registry = nullptr;
    static inline WebHost* s_host = nullptr;
    static inline std::vector<Call> s_calls;
    static inline Json s_payload;
    static inline Json s_picks = Json::array();
};

} // namespace

TEST_F(SnipPage, FrozenImageIsFetchedOnceDecodedPaintedUnderTheDimLayerAndReportedReady) {
    HostWindow* w = open(payload("translate"));
    // The element shows the fetched body, so the large bitmap crosses the scheme once.
    EXPECT_EQ(eval(w, "return document.querySelector('img.screen').src.slice(0, 5);"), "blob:");
    const Call* ready = find("snip_ready");
    ASSERT_NE(ready, nullptr);
    // The default of -1 makes a missing field fail the comparison.
    EXPECT_EQ(ready->args.value("i", -1), 0);
    EXPECT_EQ(ready->args.value("seq", -1), 1);
    EXPECT_EQ(ready->args.value("width", -1), kW) << ready->args.dump();
    EXPECT_EQ(ready->args.value("note", ""), "snip://localhost/screen%2F0?s=1");
    // open() already probed the centre; a point near the corner shows that the image reaches there
    // too.
    EXPECT_TRUE(near(pixel(10, 10), dimmed()));
}

TEST_F(SnipPage, DragInTheOcrPurposeSendsTheRegionAndEscapeCancels) {
    open(payload("ocr"));
    xdotool({"mousemove", "50", "60"});
    xdotool({"mousedown", "1"});
    // A stop on the way gives the page a real drag in progress rather than one jump to the end
    // point.
    xdotool({"mousemove", "150", "100"});
    xdotool({"mousemove", "250", "160"});
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(pump_until([] { return find("snip_done") != nullptr; }));
    // From (50, 60) to (250, 160) is 200 × 100. Comparing the whole object also rejects extra
    // fields.
    EXPECT_EQ(find("snip_done")->args, (Json{{"i", 0}, {"seq", 1}, {"x", 50}, {"y", 60}, {"w", 200}, {"h", 100}}));
    xdotool({"key", "Escape"});
    EXPECT_TRUE(pump_until([] { return find("snip_cancel") != nullptr; }));
}

TEST_F(SnipPage, ClickOnAWindowSelectsItWithItsSizeLabelAndTheSelectionIsLitInside) {
    HostWindow* w = open(payload("shot"));
    // The point lies inside window 5, whose 200 × 150 the label must show.
    click_at(150, 120);
    ASSERT_TRUE(pump_until([] { return find("snip_focus") != nullptr; }));
    EXPECT_TRUE(wait_page(w->web_view(), "document.querySelector('.size-label')?.textContent === '200 × 150'"));
    // Inside the selection the frozen image shows undimmed; outside it is darkened by 40 %.
    EXPECT_TRUE(pump_until([] { return near(pixel(200, 150), {kRed, kGreen, kBlue}); }));
    // The expected 120, 72, 24 differs from the initial dimming by more than the tolerance in red
    // and green, so this passes only once the darker layer is painted.
    EXPECT_TRUE(pump_until([] { return near(pixel(20, 400), {int(kRed * 0.6), int(kGreen * 0.6), int(kBlue * 0.6)}); }));
}

TEST_F(SnipPage, CtrlClicksPickWindowsAndReleasingCtrlCombinesThem) {
    HostWindow* w = open(payload("shot"));
    xdotool({"mousemove", "150", "120"});
    xdotool({"keydown", "ctrl"});
    xdotool({"click", "1"});
    // This point is inside window 6; Ctrl stays down across both clicks.
    xdotool({"mousemove", "400", "300"});
    xdotool({"click", "1"});
    // Both picks must have been answered and drawn before Ctrl is released, or the combination
    // could be requested with fewer ids.
    EXPECT_TRUE(wait_page(w->web_view(), "document.querySelectorAll('.pick .badge').length === 2"));
    xdotool({"keyup", "ctrl"});
    ASSERT_TRUE(pump_until([] { return find("snip_windows") != nullptr; }));
    // The ids arrive in the order they were clicked.
    EXPECT_EQ(find("snip_windows")->args, (Json{{"i", 0}, {"seq", 1}, {"ids", {5, 6}}}));
    EXPECT_TRUE(wait_page(w->web_view(), "document.querySelector('.size-label')?.textContent === '200 × 100'"));
}

TEST_F(SnipPage, SessionArrivingAsAnEventIsTakenAndAnotherDisplaysFocusMakesTheOverlayInert) {
    HostWindow* w = open(Json(nullptr));
    // An event emitted before the page has registered its listeners would reach nobody, so both
    // are awaited first.
    ASSERT_TRUE(pump_until([&] { return w->listens("snip:show") && w->listens("snip:focus"); }));
    s_host->emit_to("snip-0", "snip:show", payload("shot").dump());
    ASSERT_TRUE(pump_until([] { return find("snip_ready") != nullptr; }));
    EXPECT_TRUE(pump_until([] { return near(pixel(kW / 2, kH / 2), dimmed()); }));
    EXPECT_TRUE(wait_page(w->web_view(), "document.querySelector('.tip') !== null"));

    // The same session number but display 1, while this overlay is display 0.
    s_host->emit_to("snip-0", "snip:focus", std::string(R"({"i":1,"seq":1})"));
    EXPECT_TRUE(wait_page(w->web_view(), "document.querySelector('.tip') === null"));
    // The page notes the input after the overlay's own handlers ran; a command they sent would reach the core
    // before the answer of that later check.
    eval(w, "window.__seen = []; addEventListener('keydown', e => __seen.push(e.key));"
            "addEventListener('mousedown', () => __seen.push('press')); return null;");
    // The same key and click make an active overlay send snip_cancel and snip_focus in the cases
    // above.
    xdotool({"key", "Escape"});
    click_at(150, 120);
    // Waiting for both marks proves that the input reached the page, so the missing calls below
    // are not just late.
    EXPECT_TRUE(wait_page(w->web_view(), "__seen.includes('Escape') && __seen.includes('press')"));
    EXPECT_EQ(find("snip_cancel"), nullptr);
    EXPECT_EQ(find("snip_focus"), nullptr);
}

TEST_F(SnipPage, HiddenOverlayDropsItsImagesAndShowsThemAgainForTheSameSession) {
    HostWindow* w = open(payload("shot"));
    gtk_widget_hide(GTK_WIDGET(w->gtk_window()));
    // Both conditions are needed: the page must know it is hidden and must have removed the image
    // element.
    EXPECT_TRUE(wait_page(w->web_view(), "document.visibilityState === 'hidden' && !document.querySelector('img.screen')"));
    gtk_widget_show(GTK_WIDGET(w->gtk_window()));
    // No event or new payload is sent in between, so the page has to restore the image from the
    // session it already holds.
    EXPECT_TRUE(wait_page(w->web_view(), "document.querySelector('img.screen')?.src.startsWith('blob:')"));
    EXPECT_TRUE(pump_until([] { return near(pixel(kW / 2, kH / 2), dimmed()); }));
}

TEST_F(SnipPage, OverlayKeptHiddenUntilReadyStillReportsReadyWithTheDecodedImage) {
    // With visible false, open() returns after the ready report, before anything is on screen.
    HostWindow* w = open(payload("shot"), false);
    ASSERT_NE(find("snip_ready"), nullptr);
    // The right width in the report shows that the image was decoded while the window was still
    // hidden.
    EXPECT_EQ(find("snip_ready")->args.value("width", -1), kW);
    // Showing the window is the only step left before the dimmed image must appear.
    gtk_widget_show(GTK_WIDGET(w->gtk_window()));
    EXPECT_TRUE(pump_until([] { return near(pixel(kW / 2, kH / 2), dimmed()); }));
}
