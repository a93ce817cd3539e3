// Desktop-wide conditions without GTK in the process: the capture scale follows GDK's rule (GDK_SCALE, else
// the desktop's XSETTINGS scaling factor, else 1), and a missing window-manager list gives an empty list.
#include "capture/grab.h"
#include "platform/platform.h"
#include "capture/testing/xsettings_blob.h"
#include "fixtures/test_windows_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace kr;
using namespace kr::capture;

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    XReply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// A settings manager holding the XSETTINGS selection for as long as it lives.
class SettingsManager {
public:
    explicit SettingsManager(const std::string& blob) {
        m_c = xcb_connect(nullptr, nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        xcb_window_t w = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_atom_t settings = intern(m_c, "_XSETTINGS_SETTINGS");
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, w, settings, settings, 8, std::uint32_t(blob.size()),
                            blob.data());
        xcb_set_selection_owner(m_c, w, intern(m_c, "_XSETTINGS_S0"), XCB_CURRENT_TIME);
        XReply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
    }
    // The server drops the selection when it has handled the closed connection, some time after the close
    // returns: wait until another client sees no owner, so what follows meets the desktop without a manager.
    ~SettingsManager() {
        xcb_disconnect(m_c);
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        const xcb_atom_t selection = intern(c, "_XSETTINGS_S0");
        for (int i = 0; i < 6000; ++i) {
            XReply<xcb_get_selection_owner_reply_t> owner(
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
            if (!owner || owner->owner == XCB_NONE)
                break;
            usleep(10'000);
        }
        xcb_disconnect(c);
    }

private:
    xcb_connection_t* m_c = nullptr;
};

TEST(CaptureScale, GdkScaleElseDesktopSettingElseOne) {
    unsetenv("GDK_SCALE");
    const Rect r{10, 20, 30, 40};
    auto size_of = [&] {
        auto img = grab_rect(r);
        EXPECT_TRUE(img);
        return img ? std::pair{img->width, img->height} : std::pair{0u, 0u};
    };
    EXPECT_EQ(size_of(), (std::pair{30u, 40u}));
    {
        SettingsManager manager(kr::capture::testing::xsettings_blob({{"Gdk/WindowScalingFactor", 2}}));
        EXPECT_EQ(size_of(), (std::pair{60u, 80u}));
        setenv("GDK_SCALE", "3", 1);
        EXPECT_EQ(size_of(), (std::pair{90u, 120u}));
        unsetenv("GDK_SCALE");
    }
    // The manager went away with its connection.
    EXPECT_EQ(size_of(), (std::pair{30u, 40u}));
}

TEST(WindowListWithoutManagerList, UnreadableListIsEmpty) {
    kr::testing::TestWindows windows({"pattern:listed:100,100,200,200"});
    ASSERT_TRUE(windows.ready());
    auto conn = capture_connection();
    ASSERT_TRUE(conn);
    // Listed while the window manager's list is there.
    for (int i = 0; i < 200 && platform().list_on_screen_windows().empty(); ++i)
        usleep(50'000);
    ASSERT_FALSE(platform().list_on_screen_windows().empty());
    xcb_atom_t stacking = conn->atom(AtomId::NetClientListStacking);
    XReply<xcb_get_property_reply_t> saved(xcb_get_property_reply(
        conn->c, xcb_get_property(conn->c, 0, conn->root, stacking, XCB_ATOM_WINDOW, 0, 4096), nullptr));
    ASSERT_TRUE(saved);
    xcb_delete_property(conn->c, conn->root, stacking);
    conn->sync_and_drain();
    auto list = platform().list_on_screen_windows();
    if (saved->type != XCB_ATOM_NONE)
        xcb_change_property(conn->c, XCB_PROP_MODE_REPLACE, conn->root, stacking, XCB_ATOM_WINDOW, 32,
                            std::uint32_t(xcb_get_property_value_length(saved.get()) / 4),
                            xcb_get_property_value(saved.get()));
    conn->sync_and_drain();
    EXPECT_TRUE(list.empty());
}

} // namespace
