// The window list and single-window shots on the test desktop (openbox), with windows of another process
// (kr-test-windows) and of this one.
#include "capture/grab.h"
#include "capture/window_shot.h"
#include "e2e/app_fixture.h"
#include "e2e/harness.h"
#include "fixtures/pattern.h"
#include "fixtures/test_windows_client.h"
#include "lib/application.h"
#include "platform/host/web_host.h"
#include "shortcuts/testing/settings_fixture.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After gtest: Xlib's macros would break its templates.
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <thread>

using namespace kr;
using namespace kr::e2e;
using namespace kr::capture;
using namespace std::chrono_literals;
using kr::testing::pattern_rgb;
using kr::testing::TestWindows;

namespace {

// Returns a copy, so the entry outlives the list; nullopt when the id is not listed.
std::optional<OnScreenWindow> listed(const std::vector<OnScreenWindow>& list, std::uint32_t id) {
    for (const auto& w : list)
        if (w.id == id)
            return w;
    return std::nullopt;
}
// A missing id gives -1, which sorts before a real index, so an order check means something only
// for ids known to be listed.
std::ptrdiff_t index_of(const std::vector<OnScreenWindow>& list, std::uint32_t id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w.id == id; });
    return it == list.end() ? -1 : it - list.begin();
}

// Four zeros stand for a property that is missing or too short, so callers can poll for a value
// above 0 while the window manager or GTK has yet to set it.
std::array<std::uint32_t, 4> cardinals4(std::uint32_t xid, AtomId atom) {
    auto conn = capture_connection();
    auto v = read_cardinals(conn->c, xid, conn->atom(atom), 4);
    if (!v || v->size() < 4)
        return {0, 0, 0, 0};
    return {(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

// The window manager has minimised the window (its state says hidden).
bool minimised(std::uint32_t xid) {
    auto conn = capture_connection();
    auto state = read_cardinals(conn->c, xid, conn->atom(AtomId::NetWmState));
    // A window whose state cannot be read counts as not minimised, which keeps a poll going.
    return state && std::ranges::find(*state, conn->atom(AtomId::StateHidden)) != state->end();
}

// The window manager has taken the window in (it frames every window it manages, with extents of 0 when
// undecorated).
bool managed(std::uint32_t xid) {
    auto conn = capture_connection();
    // Asks whether the property exists instead of going through cardinals4, where a missing
    // property and the zero extents of an undecorated window look the same.
    return read_cardinals(conn->c, xid, conn->atom(AtomId::NetFrameExtents), 4).has_value();
}

PixelRect client_rect(std::uint32_t xid) {
    auto conn = capture_connection();
    // The geometry gives a position relative to the parent, which for a framed window is the
    // window manager's frame. Only the size is taken from it; the position comes from translating
    // the window's own (0, 0) to the root. If either reply fails the rectangle is empty.
    XReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn->c, xcb_get_geometry(conn->c, xid), nullptr));
    XReply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
        conn->c, xcb_translate_coordinates(conn->c, xid, conn->root, 0, 0), nullptr));
    if (!g || !t)
        return {};
    return {t->dst_x, t->dst_y, g->width, g->height};
}

// Rows are packed, with alpha as the fourth byte of a pixel: (30, 20) in an image 300 wide is byte
// (20 * 300 + 30) * 4 + 3 = 24123.
std::uint8_t alpha(const BgraImage& img, std::uint32_t x, std::uint32_t y) {
    return img.bytes[(std::size_t(y) * img.width + x) * 4 + 3];
}

class WindowCapture : public e2e::AppFixture {};

// One window for each rule of the list: plain windows, a small utility window and a popup stay,
// while a large utility window, a desktop, a fully transparent window, a minimised one and this
// program's own are left out.
TEST_F(WindowCapture, ListIsTopmostFirstWithFramesAndDropsWhatCannotBePicked) {
    HostWindow* own = host_window("pin-1", 900, 600, 200, 150);
    TestWindows windows({"pattern:one:100,100,300,200", "pattern:two:200,150,300,200:class=Second",
                         "pattern:tool:600,500,100,100:type=utility", "pattern:bigtool:700,100,500,400:type=utility",
                         "pattern:desk:0,0,300,300:type=desktop", "pattern:ghost:50,700,200,100:opacity=0",
                         "pattern:mini:50,800,200,100:iconify", "popup:tip:700,50,120,40"});
    ASSERT_TRUE(windows.ready());
    std::vector<OnScreenWindow> list;
    // The window manager frames, stacks and minimises the windows on its own time ("mini" is a plain shown
    // window until it has been minimised): the list is read once it is done with all of them.
    ASSERT_TRUE(pump_until(
        [&] {
            // "bigtool", "ghost" and "mini" are waited for although they must be missing in the
            // end: their absence proves something only once the window manager has taken them in.
            for (const char* name : {"one", "two", "tool", "bigtool", "ghost", "mini"})
                if (!managed(windows.xid(name)))
                    return false;
            if (!minimised(windows.xid("mini")))
                return false;
            // Kept outside the lambda, so the checks below look at the same list that met the
            // condition.
            list = platform().list_on_screen_windows();
            auto one = listed(list, windows.xid("one"));
            // The top extent must be above 0 as well, or the frame checks below could compare
            // against a window that has no title bar yet.
            return one && listed(list, windows.xid("two")) && listed(list, windows.xid("tool")) &&
                   listed(list, windows.xid("tip")) && cardinals4(windows.xid("one"), AtomId::NetFrameExtents)[2] > 0;
        },
        15s));
    for (const char* gone : {"bigtool", "desk", "ghost", "mini"})
        EXPECT_FALSE(listed(list, windows.xid(gone))) << gone;
    GdkWindow* own_gdk = gtk_widget_get_window(GTK_WIDGET(own->gtk_window()));
    EXPECT_FALSE(listed(list, std::uint32_t(GDK_WINDOW_XID(own_gdk))));
    // A lower index is nearer the top. The poll has already found these three ids, so no -1 takes
    // part in the comparison.
    EXPECT_LT(index_of(list, windows.xid("tip")), index_of(list, windows.xid("two")));
    EXPECT_LT(index_of(list, windows.xid("two")), index_of(list, windows.xid("one")));

    auto one = *listed(list, windows.xid("one"));
    PixelRect client = client_rect(one.id);
    auto ext = cardinals4(one.id, AtomId::NetFrameExtents); // left, right, top, bottom
    EXPECT_EQ(one.owner, "KrTestWindows");
    // The class given in the spec becomes the owner; "one" sets none and shows the test client's
    // own.
    EXPECT_EQ(listed(list, windows.xid("two"))->owner, "Second");
    EXPECT_EQ(one.title, "one");
    EXPECT_DOUBLE_EQ(one.x, double(client.x - ext[0]));
    EXPECT_DOUBLE_EQ(one.y, double(client.y - ext[2]));
    // The listed rectangle is the client area plus the frame: with extents of 1, 1, 20 and 5, a
    // 300 x 200 client is listed as 302 x 225.
    EXPECT_DOUBLE_EQ(one.w, double(client.w + ext[0] + ext[1]));
    EXPECT_DOUBLE_EQ(one.h, double(client.h + ext[2] + ext[3]));
    auto tip = *listed(list, windows.xid("tip"));
    // The popup has no frame, so its rectangle is the one in the spec.
    EXPECT_DOUBLE_EQ(tip.x, 700);
    EXPECT_DOUBLE_EQ(tip.w, 120);
}

// "over" hides x 100 to 299 and y 50 to 199 of "under", counted from the corner of "under". Its
// different seed makes pixels that leak in from it show up as a mismatch.
TEST_F(WindowCapture, CoveredWindowComesBackWhole) {
    TestWindows windows({"pattern:under:100,100,400,300:undecorated", "pattern:over:200,150,200,150:undecorated:seed=1"});
    ASSERT_TRUE(windows.ready());
    PixelRect under = client_rect(windows.xid("under"));
    std::optional<WindowShot> shot;
    // Compares the full image with the pattern. Pixels are B, G, R, A and the pattern is R, G, B,
    // hence the crossed indices. Reads `shot`, so it may run only after that has been set.
    auto whole = [&] {
        for (std::uint32_t y = 0; y < shot->image.height; ++y)
            for (std::uint32_t x = 0; x < shot->image.width; ++x) {
                const std::uint8_t* p = &shot->image.bytes[(std::size_t(y) * shot->image.width + x) * 4];
                auto c = pattern_rgb(int(x), int(y));
                if (p[0] != c[2] || p[1] != c[1] || p[2] != c[0] || p[3] != 255)
                    return false;
            }
        return true;
    };
    ASSERT_TRUE(pump_until(
        [&] {
            // A failed shot, a wrong size or pixels not yet painted lead to another try until the
            // time runs out.
            auto s = platform().capture_window(windows.xid("under"), false);
            if (!s)
                return false;
            shot = std::move(*s);
            // The size comes first, so the pixel loop is skipped for an image that cannot match.
            return shot->image.width == 400 && shot->image.height == 300 && whole();
        },
        10s));
    EXPECT_DOUBLE_EQ(shot->x, double(under.x));
    EXPECT_DOUBLE_EQ(shot->y, double(under.y));
    EXPECT_DOUBLE_EQ(shot->w, 400);
    EXPECT_DOUBLE_EQ(shot->h, 300);
    // The same shot with its shadow: a window without one comes back unchanged.
    auto s2 = platform().capture_window(windows.xid("under"), true);
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->image.bytes, shot->image.bytes);
    EXPECT_DOUBLE_EQ(s2->w, 400);
}

TEST_F(WindowCapture, ServerDecoratedWindowComesWithItsFrame) {
    TestWindows windows({"pattern:deco:300,300,320,240"});
    ASSERT_TRUE(windows.ready());
    std::uint32_t id = windows.xid("deco");
    // Until the frame is there cardinals4 gives zeros, and the sizes expected below would be those
    // of the bare client.
    ASSERT_TRUE(pump_until([&] { return cardinals4(id, AtomId::NetFrameExtents)[2] > 0; }, 10s));
    auto ext = cardinals4(id, AtomId::NetFrameExtents);
    PixelRect client = client_rect(id);
    // Both modes must give the same result, since this frame has no client-side shadow to add or
    // cut off.
    for (bool with_shadow : {false, true}) {
        auto shot = platform().capture_window(id, with_shadow);
        ASSERT_TRUE(shot) << shot.error().text;
        EXPECT_EQ(shot->image.width, 320 + ext[0] + ext[1]);
        EXPECT_EQ(shot->image.height, 240 + ext[2] + ext[3]);
        EXPECT_DOUBLE_EQ(shot->x, double(client.x - ext[0]));
        EXPECT_DOUBLE_EQ(shot->y, double(client.y - ext[2]));
        // The title bar is the window manager's, the inside the window's own pattern.
        const std::uint8_t* p = &shot->image.bytes[(std::size_t(ext[2] + 10) * shot->image.width + ext[0] + 10) * 4];
        auto c = pattern_rgb(10, 10);
        EXPECT_EQ((std::array<std::uint8_t, 3>{p[2], p[1], p[0]}), c);
    }
}

TEST_F(WindowCapture, ClientSideShadowIsKeptOnlyWithShadow) {
    // GTK draws a client-side shadow only under a compositing manager.
    pid_t compositor = -1;
    {
        char arg0[] = "xcompmgr";
        char* argv[] = {arg0, nullptr};
        // posix_spawnp returns the error number itself, 0 on success. It takes non-const argument
        // strings, hence the local array for the name.
        ASSERT_EQ(posix_spawnp(&compositor, "xcompmgr", nullptr, nullptr, argv, environ), 0);
    }
    // Ends the compositor and reaps it when the test leaves, also through a failed ASSERT, so
    // later tests do not run under it.
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{compositor};
    auto conn = capture_connection();
    xcb_atom_t cm = XCB_ATOM_NONE;
    {
        // The length is passed by hand and leaves out the terminating zero: "_NET_WM_CM_S0" has 13
        // characters.
        XReply<xcb_intern_atom_reply_t> r(
            xcb_intern_atom_reply(conn->c, xcb_intern_atom(conn->c, 0, 13, "_NET_WM_CM_S0"), nullptr));
        cm = r->atom;
    }
    ASSERT_TRUE(pump_until(
        [&] {
            // A compositing manager announces itself by owning this selection, so an owner means
            // that it is up. GTK must find it there, which is why the test client starts later.
            XReply<xcb_get_selection_owner_reply_t> r(
                xcb_get_selection_owner_reply(conn->c, xcb_get_selection_owner(conn->c, cm), nullptr));
            return r && r->owner != XCB_NONE;
        },
        10s));
    // GTK also wants the window manager to announce _GTK_FRAME_EXTENTS, as GNOME's and KDE's do; openbox
    // does not, so the test announces it for the window's lifetime.
    xcb_atom_t supported = XCB_ATOM_NONE, extents = conn->atom(AtomId::GtkFrameExtents);
    {
        XReply<xcb_intern_atom_reply_t> r(
            xcb_intern_atom_reply(conn->c, xcb_intern_atom(conn->c, 0, 14, "_NET_SUPPORTED"), nullptr));
        supported = r->atom;
    }
    auto before = read_cardinals(conn->c, conn->root, supported);
    ASSERT_TRUE(before);
    // Puts back the list read before the change. It is declared after `conn` and before `windows`,
    // so the test windows go first and the connection object is still alive when the destructor
    // runs.
    struct Restore {
        xcb_connection_t* c;
        xcb_window_t root;
        xcb_atom_t prop;
        std::vector<std::uint32_t> value;
        ~Restore() {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, prop, XCB_ATOM_ATOM, 32, std::uint32_t(value.size()),
                                value.data());
            // Requests are only buffered by xcb until a flush, and nothing after this one in the
            // test would send it.
            xcb_flush(c);
        }
    } restore{conn->c, conn->root, supported, *before};
    // Appending keeps the window manager's own entries. Type and format must match the existing
    // property, or the server refuses the change.
    xcb_change_property(conn->c, XCB_PROP_MODE_APPEND, conn->root, supported, XCB_ATOM_ATOM, 32, 1, &extents);
    // The announcement has to be on the server before the client below starts and looks for it.
    conn->sync_and_drain();
    TestWindows windows({"csd:csd:300,200,400,300"}, {"GTK_CSD=1"});
    ASSERT_TRUE(windows.ready());
    std::uint32_t id = windows.xid("csd");
    // A left margin above 0 shows that GTK did choose to draw a shadow; without one the rest of
    // the test would have nothing to tell apart.
    ASSERT_TRUE(pump_until([&] { return cardinals4(id, AtomId::GtkFrameExtents)[0] > 0; }, 10s));
    auto margin = cardinals4(id, AtomId::GtkFrameExtents);
    PixelRect client = client_rect(id);
    // The client window includes the shadow margins, in the order left, right, top, bottom. A 452
    // x 352 window with margins of 26, 26, 23 and 29 has a 400 x 300 body.
    Rect body{double(client.x + margin[0]), double(client.y + margin[2]), double(client.w - margin[0] - margin[1]),
              double(client.h - margin[2] - margin[3])};

    std::optional<WindowShot> plain, shadowed;
    ASSERT_TRUE(pump_until(
        [&] {
            // Both shots are taken in the same round and kept only if both succeed, so the
            // comparisons below use a pair.
            auto a = platform().capture_window(id, false);
            auto b = platform().capture_window(id, true);
            if (!a || !b)
                return false;
            plain = std::move(*a);
            shadowed = std::move(*b);
            // Drawn once the middle of the body is opaque.
            return alpha(plain->image, plain->image.width / 2, plain->image.height / 2) == 255;
        },
        10s));
    EXPECT_DOUBLE_EQ(plain->x, body.x);
    EXPECT_DOUBLE_EQ(plain->y, body.y);
    EXPECT_DOUBLE_EQ(plain->w, body.w);
    EXPECT_DOUBLE_EQ(plain->h, body.h);
    // One pixel a point: the test expects a capture scale of 1.
    EXPECT_EQ(plain->image.width, std::uint32_t(body.w));
    // With the shadow the frame grows by about the margin on each side, and the image with it.
    EXPECT_LT(shadowed->x, body.x - 1);
    EXPECT_LT(shadowed->y, body.y - 1);
    EXPECT_GT(shadowed->w, body.w + 2);
    // The shadowed shot need not span the client window exactly: the tolerance is a quarter of the
    // side margins plus 2, so 15 for two margins of 26.
    EXPECT_NEAR(shadowed->w, double(client.w), double(margin[0] + margin[1]) * 0.25 + 2);
    EXPECT_EQ(shadowed->image.width, pixel_size(shadowed->w, 1));
    EXPECT_EQ(shadowed->image.height, pixel_size(shadowed->h, 1));
    // Translucent shadow at the edge, opaque body in the middle.
    EXPECT_LT(alpha(shadowed->image, 0, shadowed->image.height / 2), 255);
    EXPECT_EQ(alpha(shadowed->image, shadowed->image.width / 2, shadowed->image.height / 2), 255);
}

TEST_F(WindowCapture, DestroyedWindowIsWindowGone) {
    std::uint32_t id = 0;
    {
        // The inner scope ends the test client while the id lives on. The shot taken before that
        // proves the id was good, so the later failure comes from the window going away.
        TestWindows windows({"pattern:brief:100,100,200,200"});
        ASSERT_TRUE(windows.ready());
        id = windows.xid("brief");
        ASSERT_TRUE(platform().capture_window(id, false));
    }
    std::optional<PlatformError> error;
    ASSERT_TRUE(pump_until(
        [&] {
            // The window may outlast the client's end by a moment, so shots that still succeed are
            // tried again. The error of the first failing one is kept for the check below.
            auto s = platform().capture_window(id, true);
            if (!s)
                error = s.error();
            return !s;
        },
        10s));
    EXPECT_EQ(error->debug_text(), "Failed(\"window gone\")");
    // X resource ids have their top three bits clear, so this one cannot belong to a window. It
    // must give the same error as a window that has gone.
    auto never = platform().capture_window(0x7ffffffe, false);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), PlatformError::failed("window gone"));
}

// Six threads share three windows, two to a window, and the seeds differ, so a shot mixed up with
// that of another window is counted as bad.
TEST_F(WindowCapture, ShotsOfSeveralWindowsRunOnThreadsAtOnce) {
    TestWindows windows({"pattern:w0:50,50,300,200:undecorated", "pattern:w1:400,50,300,200:undecorated:seed=1",
                         "pattern:w2:750,50,300,200:undecorated:seed=2"});
    ASSERT_TRUE(windows.ready());
    ASSERT_TRUE(pump_until([&] { return bool(platform().capture_window(windows.xid("w2"), false)); }, 10s));
    // The threads only count; the checks run on the test's own thread after the joins.
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            std::uint32_t id = windows.xid("w" + std::to_string(i % 3));
            for (int k = 0; k < 8; ++k) {
                // Alternates between shots without and with shadow, which must look the same for
                // these undecorated windows.
                auto s = platform().capture_window(id, k % 2);
                // Null when the shot failed; the test of `s` comes first in `ok`, so the pointer
                // is not read then.
                const std::uint8_t* p = s ? &s->image.bytes[(20 * s->image.width + 30) * 4] : nullptr;
                // The seed follows the window number, as in the specs; "w0" names none and is
                // compared with seed 0.
                auto c = pattern_rgb(30, 20, i % 3);
                bool ok = s && s->image.width == 300 && p[0] == c[2] && p[1] == c[1] && p[2] == c[0];
                (ok ? good : bad)++;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // Six threads with eight shots apiece; the total shows that no shot went uncounted.
    EXPECT_EQ(good.load(), 48);
}

} // namespace
