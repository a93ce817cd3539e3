// Display capture on the test desktop: real windows of another process (kr-test-windows), this program's own
// host windows, RandR splits and several capturing threads.
#include "capture/grab.h"
#include "e2e/app_fixture.h"
#include "e2e/harness.h"
#include "fixtures/pattern.h"
#include "fixtures/test_windows_client.h"
#include "lib/application.h"
#include "platform/host/web_host.h"
#include "shortcuts/testing/settings_fixture.h"
#include "windows/panels.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

using namespace kr;
using namespace kr::e2e;
using namespace kr::capture;
using namespace std::chrono_literals;
using kr::testing::pattern_rgb;
using kr::testing::TestWindows;

namespace {

// The window's inside on the root, in pixels.
PixelRect root_rect(std::uint32_t xid) {
    // A connection of its own for each call, closed before returning, so the answer does not
    // depend on GTK's view of the window.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    PixelRect out;
    XReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, xid), nullptr));
    // The geometry reply places a window relative to its parent, which is the frame when a window
    // manager has wrapped it. Translating the window's 0, 0 to the root gives the place on the
    // screen; width and height still come from the geometry.
    XReply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, xid, root, 0, 0), nullptr));
    // If either reply is missing, for instance because the window is gone, the result stays the
    // default rectangle.
    if (g && t)
        out = {t->dst_x, t->dst_y, g->width, g->height};
    xcb_disconnect(c);
    return out;
}

std::array<std::uint8_t, 4> bgra_at(const BgraImage& img, std::uint32_t x, std::uint32_t y) {
    // Rows follow each other without padding, 4 bytes a pixel: in an image 200 wide, pixel (3, 2)
    // starts at byte (2 * 200 + 3) * 4 = 1612.
    const std::uint8_t* p = img.bytes.data() + (std::size_t(y) * img.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Whether the image shows the pattern (seed) of a window whose inside starts at `origin`, the image's
// top-left being at `at` on the root.
bool shows_pattern(const BgraImage& img, PixelRect at, PixelRect origin, int seed = 0) {
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x) {
            // Goes from image to root to window: with the image at 260 and the window at 100,
            // column 0 must show pattern column 160. Only the x and y of `at` and `origin` count,
            // so callers leave the sizes at 0.
            auto c = pattern_rgb(int(at.x + x - origin.x), int(at.y + y - origin.y), seed);
            auto p = bgra_at(img, x, y);
            // The pattern is in RGB order and the image in BGRA, hence the crossed indexes. Alpha
            // must be fully opaque.
            if (p[0] != c[2] || p[1] != c[1] || p[2] != c[0] || p[3] != 255)
                return false;
        }
    return true;
}

// Captures until the image shows the pattern (windows are drawn asynchronously), at most 10 s.
bool capture_shows_pattern(Rect r, PixelRect origin, GrabPath path = GrabPath::Auto, int seed = 0) {
    return pump_until(
        [&] {
            // A failed grab counts as "not yet" and is tried again until the time is up.
            auto img = grab_rect(r, path);
            return img && shows_pattern(*img, {std::int64_t(r.x), std::int64_t(r.y), 0, 0}, origin, seed);
        },
        10s);
}

// The shared-memory mappings of this process, by start address.
std::set<std::string> shm_mappings() {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> out;
    // The kernel lists System V shared memory in this file under a name with "SYSV" in it. The
    // text before the first '-' is the start address, enough to tell one mapping from another.
    for (std::string line; std::getline(maps, line);)
        if (line.find("SYSV") != std::string::npos)
            out.insert(line.substr(0, line.find('-')));
    return out;
}

class DisplayCapture : public e2e::AppFixture {};

TEST_F(DisplayCapture, IdleCaptureGivesItsSharedMemoryBackAndStillReadsAfterwards) {
    TestWindows windows({"pattern:idle:100,100,1000,700:undecorated"});
    ASSERT_TRUE(windows.ready());
    PixelRect idle = root_rect(windows.xid("idle"));
    const Rect r{double(idle.x), double(idle.y), 997, 699};
    // The second round shows that reading works again after the segments were given back, and that
    // they are then given back once more.
    for (int round = 0; round < 2; ++round) {
        // Taken before the reads, so shared memory that other code in this process already has
        // mapped is not held against the capture.
        auto before = shm_mappings();
        ASSERT_TRUE(capture_shows_pattern(r, idle)) << round;
        // Nothing reads for a while: the kept segments go, and with them the mappings the reads made.
        EXPECT_TRUE(pump_until(
            [&] {
                auto now = shm_mappings();
                // Asks that no new mapping remains, not that the two sets are equal, since an
                // older mapping may go away in the meantime.
                return kept_segments() == 0 &&
                       std::all_of(now.begin(), now.end(), [&](const std::string& m) { return before.count(m) > 0; });
            },
            60s))
            << round;
    }
}

TEST_F(DisplayCapture, OwnHostWindowOverPatternIsLeftOut) {
    TestWindows windows({"pattern:bg:100,100,600,400:undecorated"});
    ASSERT_TRUE(windows.ready());
    PixelRect bg = root_rect(windows.xid("bg"));
    HostWindow* pin = host_window("pin-1", 250, 250, 200, 150);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(pin->gtk_window()));
    // The pin really covers the rectangle on the screen: the root as shown is not the pattern.
    Rect r{260, 260, 120, 90};
    // GrabPath::Direct reads the screen with this program's windows on it. Without seeing the
    // pattern hidden there first, the check below could pass just because the pin was not up yet.
    ASSERT_TRUE(pump_until(
        [&] {
            int x = 0, y = 0;
            gdk_window_get_origin(gdk, &x, &y);
            auto direct = grab_rect(r, GrabPath::Direct);
            return x == 250 && y == 250 && direct && !shows_pattern(*direct, {260, 260, 0, 0}, bg);
        },
        10s));
    EXPECT_TRUE(capture_shows_pattern(r, bg));
    // The platform operation takes the same path.
    auto img = platform().capture_rect(r);
    ASSERT_TRUE(img);
    EXPECT_TRUE(shows_pattern(*img, {260, 260, 0, 0}, bg));
}

TEST_F(DisplayCapture, UnderOwnWindowOverTheBareDesktopComesTheDesktopPicture) {
    // A desktop picture published the way background setters do (a solid 0x336699 pixmap).
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, 24, pixmap, screen->root, 64, 64);
    xcb_gcontext_t gc = xcb_generate_id(c);
    std::uint32_t colour = 0x336699;
    xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &colour);
    xcb_rectangle_t all{0, 0, 64, 64};
    xcb_poly_fill_rectangle(c, pixmap, gc, 1, &all);
    // 13 is the length of the name, and the 0 before it lets the server create the atom if it does
    // not exist yet.
    XReply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_XROOTPMAP_ID"), nullptr));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom->atom, XCB_ATOM_PIXMAP, 32, 1, &pixmap);
    // Requests are only queued until something asks for an answer. This reply arrives after the
    // server has handled the earlier requests of this connection, so the pixmap and the property
    // are in place before other connections look.
    XReply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    HostWindow* pin = host_window("pin-1", 1500, 700, 200, 150);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(pin->gtk_window()));
    // Placed, drawn, and covering the rectangle on the screen.
    ASSERT_TRUE(pump_until(
        [&] {
            int x = 0, y = 0;
            gdk_window_get_origin(gdk, &x, &y);
            auto direct = grab_rect({1520, 720, 1, 1}, GrabPath::Direct);
            // The first byte is blue, 0x99 in the desktop picture. Neither 0x99 nor 0 means that
            // the pixel is no longer the picture and not plain black either, so the pin has been
            // drawn.
            return x == 1500 && y == 700 && direct && direct->bytes[0] != 0x99 && direct->bytes[0] != 0;
        },
        10s));
    auto img = grab_rect({1520, 720, 100, 100});
    // Cleaned up before the first assertion on the image, so that a failure leaves no desktop
    // picture for later tests. The property goes first because closing the connection frees the
    // pixmap it names.
    xcb_delete_property(c, screen->root, atom->atom);
    xcb_disconnect(c);
    ASSERT_TRUE(img);
    // Every seventh pixel each way, 225 in all, is enough for a single colour. 0x336699 reads as
    // 99, 66, 33 in BGRA order.
    for (std::uint32_t y = 0; y < 100; y += 7)
        for (std::uint32_t x = 0; x < 100; x += 7)
            ASSERT_EQ(bgra_at(*img, x, y), (std::array<std::uint8_t, 4>{0x99, 0x66, 0x33, 255})) << x << "," << y;
}

// Every kind of window this program shows, over the bare desktop with no desktop picture: the capture is the
// desktop as it was without the window, frame included (the server paints redirected windows into the root, so
// the root read alone still holds them).
TEST_F(DisplayCapture, EveryKindOfOwnWindowOverTheBareDesktopIsLeftOut) {
    struct Kind {
        const char* name;
        bool decorated;
        // Without a value the window stays an ordinary one and is not converted to a panel.
        std::optional<PanelKind> panel;
    };
    const Kind kinds[] = {
        {"settings or account (framed)", true, std::nullopt},
        {"pin", false, PanelKind::PinOneSpace},
        {"look-up panel or recording bar", false, PanelKind::FloatPanel},
        {"OCR panel", false, PanelKind::KeyPanel},
    };
    // Reaches 10 pixels beyond a 300 x 240 window at 1250, 550 on each side, so that traces around
    // its edge are compared too.
    const Rect r{1240, 540, 320, 260};
    // The reference picture, taken before one of these windows exists, so the direct read is the
    // plain desktop.
    auto bare = grab_rect(r, GrabPath::Direct);
    ASSERT_TRUE(bare);
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        WindowOptions o;
        // The index in the table keeps the labels apart.
        o.label = "own-" + std::to_string(&k - kinds);
        o.url = "index.html?view=input";
        o.title = k.name;
        o.width = 300;
        o.height = 240;
        o.decorations = k.decorated;
        o.centered = false;
        o.position = Point{1250, 550};
        HostWindow* w = app->host().create_window(o);
        ASSERT_NE(w, nullptr);
        if (k.panel)
            app->platform().convert_to_panel(*w, *k.panel);
        // On the screen: the root as shown is no longer the bare desktop.
        ASSERT_TRUE(pump_until(
            [&] {
                auto direct = grab_rect(r, GrabPath::Direct);
                return direct && direct->bytes != bare->bytes;
            },
            10s));
        auto img = grab_rect(r);
        ASSERT_TRUE(img);
        // Counting the differing bytes, not comparing the vectors, lets a failure say how much was
        // left behind without printing both images.
        std::size_t differing = 0;
        for (std::size_t i = 0; i < img->bytes.size(); ++i)
            differing += img->bytes[i] != bare->bytes[i];
        EXPECT_EQ(differing, 0u);
        // The window leaves the screen some time after the destroy. Without the wait, the next
        // kind could take the remains of this one for its own window and be captured too early.
        app->host().destroy(o.label);
        ASSERT_TRUE(pump_until(
            [&] {
                auto direct = grab_rect(r, GrabPath::Direct);
                return direct && direct->bytes == bare->bytes;
            },
            10s));
    }
}

TEST_F(DisplayCapture, WithoutOwnWindowsBothPathsGiveIdenticalPixels) {
    // The windows overlap on purpose, and the different seeds make a wrong stacking order show up
    // as wrong pixels.
    TestWindows windows({"pattern:a:100,100,400,300:undecorated", "pattern:b:300,250,400,300:seed=1",
                         "popup:menu:450,200,150,200:seed=2"});
    ASSERT_TRUE(windows.ready());
    PixelRect a = root_rect(windows.xid("a"));
    ASSERT_TRUE(capture_shows_pattern({110, 110, 50, 50}, a));
    // Windows, frames, a popup and the bare root in one rectangle.
    Rect r{50, 50, 800, 600};
    std::optional<BgraImage> direct, composed;
    // The windows may still be drawing, so both paths are read in the same turn and tried again
    // until they agree. The last pair is kept, so that after a timeout the count below tells how
    // far apart they were.
    EXPECT_TRUE(pump_until(
        [&] {
            auto d = grab_rect(r, GrabPath::Direct);
            auto c = grab_rect(r, GrabPath::Composed);
            if (!d || !c)
                return false;
            direct = *d;
            composed = *c;
            return d->bytes == c->bytes;
        },
        10s));
    ASSERT_TRUE(direct && composed);
    EXPECT_EQ(direct->width, 800u);
    EXPECT_EQ(direct->height, 600u);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < direct->bytes.size(); ++i)
        differing += direct->bytes[i] != composed->bytes[i];
    EXPECT_EQ(differing, 0u);
}

TEST_F(DisplayCapture, PartOffTheScreenComesBackBlack) {
    // Fills the bottom right corner of the 1920 x 1080 screen, so the part of the capture that is
    // on the screen has known pixels.
    TestWindows windows({"pattern:corner:1800,960,120,120:undecorated"});
    ASSERT_TRUE(windows.ready());
    PixelRect corner = root_rect(windows.xid("corner"));
    ASSERT_TRUE(capture_shows_pattern({1880, 1040, 40, 40}, corner));
    for (GrabPath path : {GrabPath::Direct, GrabPath::Composed}) {
        // From 1870 to 1950 the rectangle passes the right edge by 30, and from 1030 to 1110 the
        // bottom edge by 30. That leaves 50 x 50 pixels on the screen; the others must be black
        // and opaque, and the image keeps its full size.
        auto img = grab_rect({1870, 1030, 80, 80}, path);
        ASSERT_TRUE(img) << img.error().text;
        ASSERT_EQ(img->width, 80u);
        ASSERT_EQ(img->height, 80u);
        for (std::uint32_t y = 0; y < 80; ++y)
            for (std::uint32_t x = 0; x < 80; ++x) {
                auto p = bgra_at(*img, x, y);
                if (x < 50 && y < 50) {
                    auto c = pattern_rgb(int(1870 + x - corner.x), int(1030 + y - corner.y));
                    ASSERT_EQ(p, (std::array<std::uint8_t, 4>{c[2], c[1], c[0], 255})) << x << "," << y;
                } else {
                    ASSERT_EQ(p, (std::array<std::uint8_t, 4>{0, 0, 0, 255})) << x << "," << y;
                }
            }
    }
}

TEST_F(DisplayCapture, CentreOnTheSharedEdgeBelongsToTheRightHalf) {
    // Reaches from 800 to 1200 and so lies across the edge at 960 between the two halves.
    TestWindows windows({"pattern:mid:800,50,400,300:undecorated"});
    ASSERT_TRUE(windows.ready());
    PixelRect mid = root_rect(windows.xid("mid"));
    // Splits the one screen into two monitors side by side. The output can belong to one of them,
    // so the second is defined with none.
    ASSERT_EQ(std::system("xrandr --setmonitor left 960/254x1080/286+0+0 screen >/dev/null"), 0);
    ASSERT_EQ(std::system("xrandr --setmonitor right 960/254x1080/286+960+0 none >/dev/null"), 0);
    ASSERT_TRUE(capture_shows_pattern({970, 100, 20, 20}, mid));
    // The rectangle runs from 940 to 980, so its centre is exactly 960, the first column of the
    // right half.
    auto img = platform().capture_rect({940, 100, 40, 20});
    // The split is undone before the assertions, so that a failure does not leave it to the tests
    // that follow.
    std::system("xrandr --delmonitor right >/dev/null 2>&1");
    std::system("xrandr --delmonitor left >/dev/null 2>&1");
    ASSERT_TRUE(img);
    for (std::uint32_t y = 0; y < 20; ++y)
        for (std::uint32_t x = 0; x < 40; ++x) {
            auto p = bgra_at(*img, x, y);
            auto c = pattern_rgb(int(940 + x - mid.x), int(100 + y - mid.y));
            // Columns 0 to 19 are 940 to 959 on the root. They lie in the left half, outside the
            // chosen display, and come back black although the window is visible there.
            auto want = x < 20 ? std::array<std::uint8_t, 4>{0, 0, 0, 255}
                               : std::array<std::uint8_t, 4>{c[2], c[1], c[0], 255};
            ASSERT_EQ(p, want) << x << "," << y;
        }
}

TEST_F(DisplayCapture, PixelSizeRuleAtScaleTwo) {
    TestWindows windows({"pattern:hi:0,0,600,400:undecorated"});
    ASSERT_TRUE(windows.ready());
    PixelRect hi = root_rect(windows.xid("hi"));
    ASSERT_TRUE(capture_shows_pattern({40, 40, 10, 10}, hi));
    // Set after the window was measured and seen at scale 1, so `hi` holds root pixels and just
    // the captures below use the scale.
    setenv("GDK_SCALE", "2", 1);
    const struct {
        Rect rect;
        std::uint32_t w, h;
    } rows[] = {{{10, 20, 0.2, 0.2}, 1, 1}, {{10, 20, 100.25, 50}, 201, 100}, {{10, 20, 30, 40}, 60, 80}};
    for (const auto& r : rows) {
        auto img = platform().capture_rect(r.rect);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, r.w);
        EXPECT_EQ(img->height, r.h);
        // Pixels from (20, 40) on: the origin scales too.
        EXPECT_TRUE(shows_pattern(*img, {20, 40, 0, 0}, hi)) << r.rect.w;
    }
    // The variable belongs to the whole process, so later tests would otherwise capture at scale
    // 2.
    unsetenv("GDK_SCALE");
}

// A rectangle partly off the screen is filled up with black, but one that touches no display is an
// error and gives no image.
TEST_F(DisplayCapture, RectOffEveryDisplayFails) {
    auto img = platform().capture_rect({5000, 5000, 10, 10});
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().debug_text(), "Failed(\"rect not on any display\")");
}

TEST_F(DisplayCapture, ManyThreadsCaptureAtOnce) {
    TestWindows windows({"pattern:t:100,100,800,600:undecorated"});
    ASSERT_TRUE(windows.ready());
    PixelRect t = root_rect(windows.xid("t"));
    ASSERT_TRUE(capture_shows_pattern({150, 150, 20, 20}, t));
    HostWindow* pin = host_window("pin-2", 400, 550, 150, 100); // half the threads compose around it
    (void)pin;
    pump_for(200ms);
    // The threads just count and the main thread judges the totals, so no test assertion runs
    // outside it.
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 10; ++k) {
                // Every rectangle lies inside the window, which ends at 900, 700: the farthest one
                // has i = 5 and k = 9 and ends at 529, 679. Rows near 120 stay clear of the pin,
                // while threads 3 and 5 reach under it.
                Rect r{double(120 + i * 40 + k), double(120 + (i % 2) * 400 + k), 200, 150};
                auto img = platform().capture_rect(r);
                bool ok = img && img->width == 200 && img->height == 150 &&
                          shows_pattern(*img, {std::int64_t(r.x), std::int64_t(r.y), 0, 0}, t);
                (ok ? good : bad)++;
            }
        });
    // 6 threads with 10 captures each make 60. Joining at once would stop the main loop while they
    // work, so it is kept turning until the last result is counted.
    while (good + bad < 60)
        pump_for(10ms);
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
