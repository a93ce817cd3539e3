// The scrolling capture on the real desktop: a GTK document window scrolled by real wheel clicks, captured,
// stitched and served as "long/full". The result must hold the header once, every document row exactly once
// and the footer once, and the pointer must end where it started.
#include "long/session.h"

#include "actions/action_targets.h"
#include "e2e/app_fixture.h"
#include "fixtures/test_windows_client.h"
#include "image/decode.h"
#include "shortcuts/testing/fake_backend.h"
#include "snip/commands.h"
#include "snip/session.h"
#include "windows/pointer.h"

#include <gtest/gtest.h>
// After gtest: Xlib's macros would break its templates.
#include <gdk/gdkx.h>

#include <cstdlib>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

// Height of one document row in points. Run lengths are counted in image pixels, so it is
// multiplied by the display scale before comparing: at scale 2 a row is 40 pixels.
constexpr int kRowHeight = 20;

// Whole display scale taken from the environment. Unset, non-numeric or below 1 gives 1, and atoi
// stops at the first character that isn't a digit, so "2.5" reads as 2.
double gdk_scale() {
    const char* s = std::getenv("GDK_SCALE");
    return s && std::atoi(s) >= 1 ? std::atoi(s) : 1;
}

Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// A window's client area in points.
Rect client_rect(std::uint32_t xid) {
    XWindowAttributes a{};
    XGetWindowAttributes(xdisplay(), xid, &a);
    int x = 0, y = 0;
    Window child;
    // The attributes give a position relative to the parent window, so the origin is translated to
    // the root window before it is divided down to points.
    XTranslateCoordinates(xdisplay(), xid, DefaultRootWindow(xdisplay()), 0, 0, &x, &y, &child);
    const double s = gdk_scale();
    return {x / s, y / s, a.width / s, a.height / s};
}

// Root position in device pixels, not divided by the scale as client_rect does. Compare it only
// with another reading from here.
Point pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(xdisplay(), DefaultRootWindow(xdisplay()), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {double(rx), double(ry)};
}

// Each result row read back from its left strip: -1 header, -2 footer, -3 unreadable, else the document row.
struct StripRun {
    int label;
    std::uint32_t rows;
};
// Samples one pixel per image row and merges equal neighbours into runs. An empty image gives no
// runs; the column must lie inside the image width.
std::vector<StripRun> read_strip(const RgbaImage& img, std::uint32_t column) {
    std::vector<StripRun> runs;
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const std::uint8_t* p = img.pixels.data() + (std::size_t(y) * img.width + column) * 4;
        int label = -3;
        // A document row is marked by blue near 200 and carries its number in the other two
        // channels, red as the low byte and green as the high byte plus 16. Red 44 with green 17
        // reads as 44 + 1 * 256 = row 300.
        if (std::abs(p[2] - 200) <= 2 && p[1] >= 16)
            label = p[0] + (p[1] - 16) * 256;
        else if (p[0] > 220 && p[1] < 30 && p[2] < 30)
            label = -1;
        else if (p[2] > 220 && p[0] < 30 && p[1] < 30)
            label = -2;
        // A document row stitched twice in direct succession merges into one run of double length,
        // so the checks need the run's length as well as its label.
        if (!runs.empty() && runs.back().label == label)
            ++runs.back().rows;
        else
            runs.push_back({label, 1});
    }
    return runs;
}

// Runs as text for failure messages: a header of 40 pixels followed by row 0 reads "-1x40 0x20 ".
std::string describe(const std::vector<StripRun>& runs) {
    std::string out;
    for (const StripRun& r : runs)
        out += std::to_string(r.label) + "x" + std::to_string(r.rows) + " ";
    return out;
}

// Tests call start, pump until finished, then read the outcome through update and full. Pumping
// matters because the session runs on its own thread and posts its window work to the main one.
class LongDesktop : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        // Starting and ending a session both sync the Escape hotkey, so the fake backend is put in
        // before a command can run.
        fakes::install_fake_hotkeys(app->hotkeys());
        ASSERT_TRUE(register_snip_commands(*app));
        ASSERT_TRUE(register_long_commands(*app));
        app->action_targets().show_lookup_panel = [](Application&, LookupFailure) {};
        app->action_targets().hide_ocr_panel = [](Application&) {};
        // Any reachable bus counts as the accessibility bus; the session bus is one.
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            setenv("AT_SPI_BUS_ADDRESS", bus, 1);
    }
    void TearDown() override {
        // The session thread holds a reference to the application, so it is told to stop and
        // waited for before the base class takes the application down.
        app->states().long_shot.stop_requested = true;
        pump_until([&] { return app->states().long_shot.threads.load() == 0; }, 60s);
        end_snip_session(*app);
        AppFixture::TearDown();
    }
    LongUpdate update() { return app->states().long_shot.update.with([](const LongUpdate& u) { return u; }); }
    // The active flag clears before the phase is written, and the thread count drops last, so all
    // three are needed. An untouched state, with an empty phase, also counts as finished; call
    // start first.
    bool finished() {
        const LongState& st = app->states().long_shot;
        return !st.active.load() && st.threads.load() == 0 && update().phase != "running";
    }

    // Opens a capture session and starts the scrolling capture of `region` (global points, display 0).
    void start(Rect region) {
        start_capture_session(*app, SnipPurpose::Shot, SnipStart::Select);
        ASSERT_TRUE(pump_until([&] {
            return app->states().snip.session.with(
                [](const SessionSlot& s) { return s.current && s.current->shown; });
        }, 30s)) << "the overlays never showed";
        // The wait above saw a current session, so it is dereferenced here without another check.
        // Its sequence number and display origin go into the request.
        const auto [seq, display] = app->states().snip.session.with([](const SessionSlot& s) {
            return std::pair(s.current->seq, s.current->displays[0].rect);
        });
        // The command takes coordinates relative to the display, so the display's origin is
        // subtracted from the global region.
        auto got = call(*app, "snip_long",
                        Json{{"i", 0}, {"seq", seq}, {"x", region.x - display.x}, {"y", region.y - display.y},
                             {"w", region.w}, {"h", region.h}});
        ASSERT_EQ(got, std::pair(true, std::string("null")));
    }
    RgbaImage full() {
        // Only the shared pointer is copied under the lock; decoding happens outside it. A missing
        // or undecodable result comes back as an empty image, which callers notice by its zero
        // height.
        SharedBytes png = app->states().long_shot.full.with([](const SharedBytes& b) { return b; });
        if (!png)
            return {};
        auto img = decode_image(*png);
        return img ? *img : RgbaImage{};
    }
    // The runs of a result that should show the header, document rows [0, rows) and the footer once each.
    void expect_whole_document(const RgbaImage& img, int rows) {
        const double s = gdk_scale();
        const std::vector<StripRun> runs = read_strip(img, std::uint32_t(4 * s));
        // Header, rows and footer make one run each, so 70 rows give 72 runs. A wrong count must
        // end the check here, as the loop below indexes by row number.
        ASSERT_EQ(runs.size(), std::size_t(rows) + 2) << describe(runs);
        EXPECT_EQ(runs.front().label, -1);
        EXPECT_EQ(runs.front().rows, std::uint32_t(40 * s));
        EXPECT_EQ(runs.back().label, -2);
        EXPECT_EQ(runs.back().rows, std::uint32_t(30 * s));
        for (int i = 0; i < rows; ++i) {
            // Run 0 is the header, so document row i is found at i + 1.
            EXPECT_EQ(runs[i + 1].label, i) << describe(runs);
            EXPECT_EQ(runs[i + 1].rows, std::uint32_t(kRowHeight * s)) << "row " << i << ": " << describe(runs);
        }
    }
};

TEST_F(LongDesktop, WithoutAnAccessibilityBusNothingStartsAndNoWindowShows) {
    // Set after SetUp so that it replaces the working address. The permission check comes before
    // the session changes any state, which is why the progress record must still equal a default
    // one at the end.
    setenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/kr-long-a11y", 1);
    start_capture_session(*app, SnipPurpose::Shot, SnipStart::Select);
    ASSERT_TRUE(pump_until([&] {
        return app->states().snip.session.with([](const SessionSlot& s) { return s.current.has_value(); });
    }));
    const std::uint64_t seq =
        app->states().snip.session.with([](const SessionSlot& s) { return s.current ? s.current->seq : 0; });
    EXPECT_EQ(call(*app, "snip_long", Json{{"i", 0}, {"seq", seq}, {"x", 10}, {"y", 10}, {"w", 300}, {"h", 300}}),
              std::pair(false, std::string("\"noPermission\"")));
    EXPECT_EQ(app->host().find(kLongLabel), nullptr);
    EXPECT_EQ(update(), LongUpdate{});
}

TEST_F(LongDesktop, RealWheelClicksStitchEveryRowOnceThenThePointerReturns) {
    // Seventy rows of 20 points with a 40 point header and a 30 point footer make 1470 points, far
    // more than the 380 point window. Overlay scrollbars are turned off, as they would be drawn
    // over the content.
    kr::testing::TestWindows tw({"scroll:doc:40,40,400,380:undecorated:rows=70"}, {"GTK_OVERLAY_SCROLLING=0"});
    ASSERT_TRUE(tw.ready());
    const Rect region = client_rect(tw.xid("doc"));
    // Parks the pointer outside the region, so that a session which failed to put it back would
    // show in the comparison at the end.
    XWarpPointer(xdisplay(), None, DefaultRootWindow(xdisplay()), 0, 0, 0, 0, 900, 700);
    XSync(xdisplay(), False);
    const Point before = pointer();
    start(region);
    ASSERT_TRUE(pump_until([&] { return finished(); }, 120s));
    const LongUpdate end = update();
    EXPECT_EQ(end.phase, "done");
    EXPECT_EQ(end.reason, std::optional<std::string>("bottom"));
    const RgbaImage img = full();
    ASSERT_GT(img.height, 0u);
    EXPECT_EQ(end.width, img.width);
    EXPECT_EQ(end.height, img.height);
    expect_whole_document(img, 70);
    const Point after = pointer();
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y);
    // The side window stands beside the region.
    auto frame = window_frame(app->host(), kLongLabel);
    ASSERT_TRUE(frame);
    // The side window goes 12 points right of the region when the display has room: a region from
    // 40 to 440 puts it at 452. The frame is in pixels, hence the division.
    EXPECT_NEAR(frame->x / frame->scale, region.x + region.w + 12, 1);
}

TEST_F(LongDesktop, ARegionThatCannotScrollEndsAtOnceWithItsFirstFrame) {
    // Ten rows take 200 points, so everything fits in the window and wheel clicks move nothing.
    kr::testing::TestWindows tw({"scroll:short:40,40,400,380:undecorated:rows=10"}, {"GTK_OVERLAY_SCROLLING=0"});
    ASSERT_TRUE(tw.ready());
    const Rect region = client_rect(tw.xid("short"));
    // The reference is captured before the session starts, while no overlay covers the region.
    auto first = app->platform().capture_rect(region);
    ASSERT_TRUE(first);
    start(region);
    ASSERT_TRUE(pump_until([&] { return finished(); }, 60s));
    EXPECT_EQ(update().reason, std::optional<std::string>("bottom"));
    const RgbaImage img = full();
    ASSERT_EQ(img.width, first->width);
    ASSERT_EQ(img.height, first->height);
    // The capture is BGRA and the decoded result RGBA, so red is compared with byte 2 and blue
    // with byte 0. Alpha is left out.
    for (std::size_t i = 0; i + 3 < img.pixels.size(); i += 4)
        ASSERT_TRUE(img.pixels[i] == first->bytes[i + 2] && img.pixels[i + 1] == first->bytes[i + 1] &&
                    img.pixels[i + 2] == first->bytes[i])
            << "pixel " << i / 4;
}

TEST_F(LongDesktop, StopMidwayKeepsWhatWasStitchedAndLongDocumentsStopAtTheLimit) {
    kr::testing::TestWindows tw({"scroll:long:40,40,400,380:undecorated:rows=400"}, {"GTK_OVERLAY_SCROLLING=0"});
    ASSERT_TRUE(tw.ready());
    const Rect region = client_rect(tw.xid("long"));
    start(region);
    // The first frame's preview is version 1, so version 4 means at least three later updates.
    // Checking finished as well ends the wait early if the session stops by itself.
    ASSERT_TRUE(pump_until([&] { return update().version >= 4 || finished(); }, 60s));
    EXPECT_EQ(call(*app, "long_stop"), std::pair(true, std::string("null")));
    ASSERT_TRUE(pump_until([&] { return finished(); }, 60s));
    EXPECT_EQ(update().reason, std::optional<std::string>("user"));
    const RgbaImage stopped = full();
    const std::vector<StripRun> runs = read_strip(stopped, std::uint32_t(4 * gdk_scale()));
    ASSERT_GE(runs.size(), 4u) << describe(runs);
    // The last run is left out because a stop can cut the document anywhere. Run 1 must be row 0,
    // and the rows after it must follow without a gap.
    for (std::size_t i = 1; i + 1 < runs.size(); ++i)
        EXPECT_EQ(runs[i].label, int(i) - 1) << describe(runs);

    // Scrolled back to the top, the whole run stops at ten region heights.
    XWarpPointer(xdisplay(), None, DefaultRootWindow(xdisplay()), 0, 0, 0, 0, 900, 700);
    XSync(xdisplay(), False);
    EXPECT_EQ(call(*app, "long_close"), std::pair(true, std::string("null")));
    // The document back at its top.
    ASSERT_TRUE(app->platform().post_scroll({region.x + region.w / 2, region.y + region.h / 2}, -300));
    start(region);
    ASSERT_TRUE(pump_until([&] { return finished(); }, 180s));
    EXPECT_EQ(update().reason, std::optional<std::string>("max"));
    // The first frame adds one region height to the ten scrolled: for 380 points that is 11 * 380
    // = 4180, times the scale.
    EXPECT_LE(update().height, std::uint32_t(11 * region.h * gdk_scale()));
}

} // namespace

namespace {

// The card in the side window: its growing preview anchored to the bottom while running, Stop, then the
// whole result in a scroll area whose copy button closes the card through the core.
TEST_F(LongDesktop, TheCardGrowsFromTheBottomStopsThenCopiesAndCloses) {
    kr::testing::TestWindows tw({"scroll:card:40,40,400,380:undecorated:rows=300"}, {"GTK_OVERLAY_SCROLLING=0"});
    ASSERT_TRUE(tw.ready());
    start(tw.xid("card") ? client_rect(tw.xid("card")) : Rect{});
    ASSERT_TRUE(pump_until([&] { return app->host().find(kLongLabel) != nullptr; }));
    WebKitWebView* view = app->host().find(kLongLabel)->web_view();
    ASSERT_TRUE(wait_page(view, "!!document.querySelector('[data-view=long]')"));

    // Gives null until the image has loaded, so the poll below skips half-loaded states.
    const char* tail_js = R"(
        const img = document.querySelector('img.preview'), area = document.querySelector('.tail');
        if (!img || !area || !img.complete || !img.naturalHeight) return null;
        return {rows: img.naturalHeight, gap: Math.abs(img.getBoundingClientRect().bottom -
                                                       area.getBoundingClientRect().bottom)};)";
    std::vector<int> heights;
    ASSERT_TRUE(pump_until(
        [&] {
            Json tail = eval_async(view, tail_js);
            if (!tail.is_object())
                return false;
            EXPECT_LE(tail["gap"].get<double>(), 1.0) << "the preview sits on the bottom of its area";
            // Only a changed height is recorded, so three entries mean two changes. The preview is
            // cut to its last 1600 rows, and growth can be seen only until it reaches that.
            if (heights.empty() || heights.back() != tail["rows"].get<int>())
                heights.push_back(tail["rows"].get<int>());
            return heights.size() >= 3;
        },
        60s))
        << "the preview never grew";
    EXPECT_LT(heights.front(), heights.back());

    eval_async(view, "document.querySelector('button.stop').click(); return true;");
    ASSERT_TRUE(pump_until([&] { return finished(); }, 60s));
    EXPECT_EQ(update().reason, std::optional<std::string>("user"));
    Json done;
    ASSERT_TRUE(pump_until(
        [&] {
            done = eval_async(view, R"(
                const img = document.querySelector('img.full');
                if (!img || !img.complete || !img.naturalHeight) return null;
                return {rows: img.naturalHeight, scrolls: !!img.closest('.whole'),
                        buttons: [...document.querySelectorAll('footer button')].map(b => b.className),
                        title: document.querySelector('.title').textContent};)");
            return done.is_object();
        },
        30s));
    // The session stores the full image before it publishes the final height, and the page must
    // show that same image unscaled in its natural size.
    EXPECT_EQ(done["rows"].get<std::uint32_t>(), update().height);
    EXPECT_TRUE(done["scrolls"].get<bool>());
    ASSERT_EQ(done["buttons"].size(), 3u);
    EXPECT_NE(done["buttons"][2].get<std::string>().find("copy"), std::string::npos);
    EXPECT_TRUE(window_visible(app->host(), kLongLabel));

    eval_async(view, "document.querySelector('button.copy').click(); return true;");
    EXPECT_TRUE(pump_until([&] { return !window_visible(app->host(), kLongLabel); }, 30s)) << "copy closes the card";
    // Closing hides the window first and then drops the images, so the two are waited for
    // separately.
    EXPECT_TRUE(pump_until([&] { return !app->states().long_shot.full.with([](const SharedBytes& b) { return bool(b); }); }));
}

} // namespace
