// The status-bar icon as a panel sees it: the menu read over D-Bus (dbusmenu GetLayout) for exact states,
// items clicked over D-Bus (dbusmenu Event), the item's status, icon and title, and the middle click.
// Needs a session bus and a display: run under scripts/test-session.sh.
#include "e2e/harness.h"
#include "lib/application.h"
#include "platform/linux/linux_platform.h"
#include "settings/state.h"
#include "settings/store.h"
#include "texts/texts.h"
#include "tray/events.h"
#include "tray/icons.h"
#include "tray/menu_model.h"
#include "tray/testing/bus_client.h"
#include "tray/testing/fake_shell.h"
#include "tray/tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>

using namespace kr;
using namespace kr::e2e;
using namespace kr::tray_testing;

namespace {

// Reads the English text, so the suite expects the menu in English: T("quit") asks native_text for
// "tray.quit". Expected labels come from the same texts as the program's, so rewording a text does
// not break a test.
std::string T(std::string_view key) {
    return native_text("en", "tray." + std::string(key));
}
// Replaces the first occurrence of the placeholder and leaves the text as it is when there is
// none. The braces belong to the argument: callers pass "{t}", not "t".
std::string T(std::string_view key, std::string_view placeholder, std::string_view value) {
    std::string t = T(key);
    if (auto at = t.find(placeholder); at != std::string::npos)
        t.replace(at, placeholder.size(), value);
    return t;
}

// Builds one expected row for an exact JSON comparison. The "enabled" and "shortcut" keys are
// written only when they say something, so item(T("recent"), "", false) gives a label with
// "enabled": false and no "shortcut" key at all. An added default key would make the rows unequal.
Json item(const std::string& label, const std::string& shortcut = "", bool enabled = true) {
    Json j = {{"label", label}};
    if (!enabled)
        j["enabled"] = false;
    if (!shortcut.empty())
        j["shortcut"] = shortcut;
    return j;
}
Json sep() {
    return {{"separator", true}};
}
// The children are compared in order as well, so they must be listed as the submenu shows them.
Json sub(const std::string& label, Json children) {
    return {{"label", label}, {"submenu", std::move(children)}};
}

// The menu with default settings and the media library, nothing running, signed out, empty lists.
Json idle_layout() {
    // Tests copy this array and edit the copy, finding rows by label through at(). Order counts in
    // the comparison, separators included.
    return Json::array({
        item(T("signIn")),
        item(T("settings"), "Control+comma"),
        sep(),
        item(T("lookup"), "Alt+d"),
        item(T("input"), "Alt+l"),
        item(T("capture"), "Alt+t"),
        item(T("image")),
        item(T("recent"), "", false),
        sep(),
        item(T("snip"), "Alt+a"),
        sub(T("more"), Json::array({item(T("perf"), "Alt+q"), item(T("preset"), "Alt+g"),
                                    item(T("last"), "Alt+x"), item(T("window"), "Alt+z"), item(T("multi"))})),
        item(T("pin"), "Alt+s"),
        item(T("delay"), "Alt+y"),
        item(T("frame"), "Alt+r"),
        item(T("ocr"), "Alt+o"),
        item(T("color"), "Alt+c"),
        item(T("colors"), "", false),
        item(T("pins"), "Alt+f"),
        sep(),
        item(T("record"), "Alt+w"),
        item(T("audio"), "Alt+e"),
        sep(),
        item(T("clip"), "Alt+v"),
        item(T("video")),
        item(T("convert")),
        sep(),
        item(T("lastDir")),
        item(T("feedback")),
        item(T("moreApps")),
        item(T("quit"), "Control+q"),
    });
}

// Index of the first node with this label.
std::size_t at(const Json& layout, const std::string& label) {
    // Searches the top level alone; a row inside a submenu, such as those under T("more"), is not
    // found.
    for (std::size_t i = 0; i < layout.size(); ++i)
        if (layout[i].value("label", std::string()) == label)
            return i;
    // A non-fatal failure: the test is marked failed but runs on, and 0 keeps the caller's index
    // usable on a non-empty layout.
    ADD_FAILURE() << "no " << label;
    return 0;
}

// Runs everything already queued on the main loop (idles of equal priority run in the order added).
void drain_main() {
    bool ran = false;
    // The idle is queued behind what is already waiting at the same priority, so once it has run,
    // those earlier idles have run too.
    g_idle_add(
        [](gpointer p) {
            *static_cast<bool*>(p) = true;
            // Makes the idle run once. Left installed, it would write to `ran` again after this
            // function had returned.
            return G_SOURCE_REMOVE;
        },
        &ran);
    pump_until([&] { return ran; });
}

// The watcher, the application and the icon are created once for the whole suite, while each test
// gets a new FakeShell holding the states the menu shows and the log of actions it triggers. A
// test changes states through given(), reads the result back over D-Bus with layout() and props(),
// and checks clicks through logged(). What a test does to the application itself, such as
// set_settings or an opened window, outlasts the test and has to be undone there.
class TrayBus : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        init_gtk();
        // The watcher has to own its bus name before create_tray, so that the icon finds a panel
        // to register with.
        s_watcher = new FakeWatcher;
        ASSERT_TRUE(s_watcher->owned());
        s_context = new AppContext(build_context());
        s_app = new Application(*s_context, platform());
        ASSERT_TRUE(s_app->install_commands());
        // Records the exit code instead of ending the process, which lets the quit item be clicked
        // like the others.
        s_app->on_exit = [](int code) { s_exit_code = code; };
        s_shell = std::make_unique<FakeShell>();
        // create_tray builds the first menu from the links, so they must be in place before it.
        set_tray_links(s_shell->links());
        ASSERT_TRUE(create_tray(*s_app));
        // Registration arrives over the bus some time after create_tray returns, so the main loop
        // has to run before items() can be read.
        ASSERT_TRUE(pump_until([] { return !s_watcher->items().empty(); }));
        // Bus name and object path of the first registration. All later reads use this pair, also
        // after a test has destroyed the icon and created it again.
        s_dest = s_watcher->items()[0].first;
        s_item = s_watcher->items()[0].second;
    }
    static void TearDownTestSuite() {
        // The icon goes first, while the application it serves still exists. Then the windows are
        // destroyed and the loop runs briefly to let queued work finish, before the application is
        // deleted, and after it the context it was built on.
        destroy_tray();
        for (const auto& l : s_app->host().labels())
            s_app->host().destroy(l);
        pump_for(std::chrono::milliseconds(50));
        delete s_app;
        delete s_context;
        delete s_watcher;
        s_shell.reset();
    }
    void SetUp() override {
        // The links are made from one particular shell, so a new shell needs set_tray_links again
        // before the rebuild. The rebuild then takes the menu back to the new shell's states,
        // whatever the previous test left showing.
        s_shell = std::make_unique<FakeShell>();
        set_tray_links(s_shell->links());
        // No exit seen yet; a 0 found later must come from this test.
        s_exit_code = -1;
        rebuild_tray(*s_app);
    }

    // Applies a change to the states and rebuilds, as the subsystem that changed them would.
    template <class F> void given(F&& f) {
        // The change has to come before the rebuild, which reads the states when it is called.
        // Tests read the layout right after given() without pumping.
        s_shell->change(std::forward<F>(f));
        rebuild_tray(*s_app);
    }
    static Json layout() { return menu_layout(s_dest, menu_path()); }
    // Asks the item for its menu path on each call, as a panel would, instead of assuming it.
    static std::string menu_path() { return item_properties(s_dest, s_item)["Menu"].get<std::string>(); }
    static Json props() { return item_properties(s_dest, s_item); }
    // Looks the id up in a freshly read layout, because a rebuild may have replaced the items. The
    // ASSERTs return from click() only: on a missing label the calling test is marked failed but
    // continues.
    static void click(const std::string& label) {
        int id = find_item(layout(), label);
        ASSERT_GE(id, 0) << label;
        ASSERT_TRUE(click_item(s_dest, menu_path(), id));
    }
    // Keeps the main loop running until the entry appears, taking the log's mutex for each look.
    // The entry is not removed, so a test that clicks several items calls take_log() first, or an
    // older entry could satisfy the wait.
    static bool logged(const std::string& entry) {
        return pump_until([&] {
            std::lock_guard lock(s_shell->mutex);
            return std::find(s_shell->log.begin(), s_shell->log.end(), entry) != s_shell->log.end();
        });
    }

    // Static because the suite's set-up functions are static and GoogleTest makes a new fixture
    // object for every test.
    static inline FakeWatcher* s_watcher = nullptr;
    static inline AppContext* s_context = nullptr;
    static inline Application* s_app = nullptr;
    static inline std::unique_ptr<FakeShell> s_shell;
    static inline std::string s_dest, s_item;
    static inline int s_exit_code = -1;
};

} // namespace

TEST_F(TrayBus, IndicatorRegistersWithThePanelUnderItsMenuPath) {
    // The icon is exported by the test process itself, so its bus name is the test's own.
    EXPECT_EQ(s_dest, own_bus_name());
    EXPECT_EQ(s_item, kTrayObjectPath);
    EXPECT_EQ(menu_path(), std::string(kTrayObjectPath) + "/Menu");
    EXPECT_EQ(props()["Title"], "Corvane Capture");
}

TEST_F(TrayBus, IdleMenuWithDefaultsIsExactlyTheSpecifiedRows) {
    // The ids are taken out first, since idle_layout() cannot know them.
    EXPECT_EQ(strip_ids(layout()), idle_layout());
    Json p = props();
    EXPECT_EQ(p["Status"], "Active");
    EXPECT_EQ(p["IconName"], "kr-tray-idle");
    EXPECT_EQ(p["XAyatanaLabel"], "");
}

TEST_F(TrayBus, ScreenRecordingPausedAt65sShowsStopResumeAndGreysAudio) {
    // 65 seconds of a screen recording, paused: the stop row reads 01:05 followed by the paused
    // mark.
    given([](FakeShell& s) { s.recording = {65, RecordingKind::Screen, true}; });
    Json expected = idle_layout();
    // Taken before the edits and still valid after them: `rec` is replaced in place, the resume
    // row goes in at rec + 1, and that moves the audio row from rec + 1 to rec + 2.
    const std::size_t rec = at(expected, T("record"));
    expected[rec] = item(T("recordStop", "{t}", "01:05") + " " + T("recPaused"), "Alt+w");
    expected.insert(expected.begin() + rec + 1, item(T("recResume")));
    expected[rec + 2] = item(T("audio"), "Alt+e", false);
    EXPECT_EQ(strip_ids(layout()), expected);
    Json p = props();
    EXPECT_EQ(p["IconName"], "kr-tray-rec");
    // The title carries the bare time; the paused mark appears in the menu row alone.
    EXPECT_EQ(p["XAyatanaLabel"], "01:05");
}

TEST_F(TrayBus, UpdateDownloadingAt37PercentLeadsTheMenuDisabled) {
    given([](FakeShell& s) {
        s.update.phase = update::UpdatePhase::Downloading;
        s.update.latest = "0.2.0";
        s.update.percent = 37;
    });
    Json expected = idle_layout();
    // Both go in at the front, so the separator is inserted first and ends up second, below the
    // update row.
    expected.insert(expected.begin(), sep());
    expected.insert(expected.begin(), item(T("updating", "{n}", "37"), "", false));
    EXPECT_EQ(strip_ids(layout()), expected);
    EXPECT_EQ(props()["IconName"], "kr-tray-update");
}

TEST_F(TrayBus, WithoutTheMediaLibraryThereAreNoRecordingRowsNoConvertAndNoHider) {
    given([](FakeShell& s) { s.caps = Capabilities{}; });
    Json expected = idle_layout();
    expected.erase(expected.begin() + at(expected, T("convert")));
    // Looked up after the erase above, so the index fits the shortened array. Erasing from rec - 1
    // up to, but not including, rec + 2 takes three rows. The separator that followed the audio
    // row stays and still divides T("pins") from T("clip").
    const std::size_t rec = at(expected, T("record"));
    expected.erase(expected.begin() + rec - 1, expected.begin() + rec + 2); // separator, record, audio
    EXPECT_EQ(strip_ids(layout()), expected);
}

TEST_F(TrayBus, ShippedMediaLibraryOnLinuxHasNoHiderSoNoBarItem) {
    // This platform's capabilities with the media library loaded.
    given([](FakeShell& s) {
        s.caps = capabilities_for("12", true, false);
        // Switched on so that the missing rows cannot be put down to the setting being off.
        s.settings.menubar.divider = true;
    });
    Json l = strip_ids(layout());
    // find_item answers -1 when no item has the label.
    EXPECT_EQ(find_item(layout(), T("barHide")), -1);
    EXPECT_EQ(find_item(layout(), T("barShow")), -1);
    EXPECT_EQ(l, idle_layout());
}

TEST_F(TrayBus, TickerRelabelsTheRecordingItemInPlaceWithoutARebuild) {
    given([](FakeShell& s) { s.recording = {65, RecordingKind::Screen, true}; });
    Json before = layout();
    const int id = find_item(before, T("recordStop", "{t}", "01:05") + " " + T("recPaused"));
    ASSERT_GE(id, 0);
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds, shown as 1:02:05, where 65 seconds showed
    // as 01:05 without an hour. The paused mark disappears although the shell still says paused:
    // the ticker goes by its arguments, not by the states.
    tray_tick(*s_app, 3725, false);
    Json after = layout();
    // The same id as before under the new label shows that the item was relabelled, not replaced.
    EXPECT_EQ(find_item(after, T("recordStop", "{t}", "1:02:05")), id);
    EXPECT_EQ(props()["XAyatanaLabel"], "1:02:05");
    // Nothing else moved: the same items under the same ids.
    EXPECT_EQ(find_item(after, T("recResume")), find_item(before, T("recResume")));
}

TEST_F(TrayBus, TickerRelabelsAnAudioRecordingWithItsPausedMark) {
    given([](FakeShell& s) { s.recording = {10, RecordingKind::Audio, false}; });
    // The mark also has to be added by a tick: the menu was built with the recording running, and
    // the tick reports it paused.
    tray_tick(*s_app, 11, true);
    EXPECT_GE(find_item(layout(), T("audioStop", "{t}", "00:11") + " " + T("recPaused")), 0);
}

// The rows run in sequence on one icon, so the changes between them are tested too. The fifth
// repeats the second after two recordings, to show that the item turns passive again once
// recording ends.
TEST_F(TrayBus, HideSelfMakesTheItemPassiveOnlyWhileNothingRecords) {
    const struct {
        bool hide_self;
        RecordingKind kind;
        const char* status;
        const char* icon;
    } table[] = {
        {false, RecordingKind::NoRecording, "Active", "kr-tray-idle"},
        {true, RecordingKind::NoRecording, "Passive", "kr-tray-idle"},
        {true, RecordingKind::Screen, "Active", "kr-tray-rec"},
        {true, RecordingKind::Audio, "Active", "kr-tray-rec"},
        {true, RecordingKind::NoRecording, "Passive", "kr-tray-idle"},
        {false, RecordingKind::Screen, "Active", "kr-tray-rec"},
    };
    for (const auto& r : table) {
        given([&](FakeShell& s) {
            s.settings.menubar.hide_self = r.hide_self;
            s.recording = {5, r.kind, false};
        });
        Json p = props();
        EXPECT_EQ(p["Status"], r.status) << r.hide_self << " " << static_cast<int>(r.kind);
        EXPECT_EQ(p["IconName"], r.icon);
        // A passive item keeps its menu.
        EXPECT_GE(find_item(layout(), T("quit")), 0);
    }
}

// Images an earlier start wrote are used as they are; a missing one is written again.
TEST_F(TrayBus, IconImagesFromAnEarlierStartAreNotWrittenAgain) {
    // Takes the directory from the item itself, where a panel would look for the images.
    const std::filesystem::path dir = props()["IconThemePath"].get<std::string>();
    // A day back, so that a rewritten file is told apart by its time however coarse the file
    // system's timestamps are.
    const auto earlier = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    std::vector<std::filesystem::path> files;
    for (const char* name : {"kr-tray-idle", "kr-tray-update", "kr-tray-rec"}) {
        files.push_back(dir / (std::string(name) + ".png"));
        std::filesystem::last_write_time(files.back(), earlier);
    }
    // files[1] is the update image; the idle and recording images stay in place with their old
    // times.
    std::filesystem::remove(files[1]);
    // The watcher's list still holds the first registration, so waiting for a non-empty list would
    // end at once. The count has to grow.
    const std::size_t before = s_watcher->items().size();
    destroy_tray();
    ASSERT_TRUE(create_tray(*s_app));
    ASSERT_TRUE(pump_until([&] { return s_watcher->items().size() > before; }));
    EXPECT_EQ(props()["IconThemePath"].get<std::string>(), dir.string());
    EXPECT_EQ(std::filesystem::last_write_time(files[0]), earlier) << "written again";
    EXPECT_EQ(std::filesystem::last_write_time(files[2]), earlier) << "written again";
    ASSERT_TRUE(std::filesystem::exists(files[1])) << "the missing image was not written";
    EXPECT_NE(std::filesystem::last_write_time(files[1]), earlier);
    // Loading the file shows that a complete image was written, not just a file of that name. This
    // image is 44 pixels wide; the recording disc is 36.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(files[1].c_str(), nullptr);
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 44);
    g_object_unref(pixbuf);
    // Finds any helper file that writing the missing image might leave next to it.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().extension(), ".png") << "left behind: " << e.path();
}

TEST_F(TrayBus, ExportedRecordingIconIsTheDiscPixelForPixel) {
    given([](FakeShell& s) { s.recording = {1, RecordingKind::Screen, false}; });
    Json p = props();
    // Builds the path from theme directory and icon name, so the file compared is the one the item
    // points to.
    auto file = std::filesystem::path(p["IconThemePath"].get<std::string>()) /
                (p["IconName"].get<std::string>() + ".png");
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    ASSERT_NE(pixbuf, nullptr) << file;
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 36);
    ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 36);
    // The expected rows are packed: 36 pixels of 4 bytes are 144 bytes. The loaded pixbuf has its
    // own row stride, which may include padding, so the images are compared row by row and not as
    // one block.
    RgbaImage disc = recording_disc_image();
    const guchar* px = gdk_pixbuf_get_pixels(pixbuf);
    for (int row = 0; row < 36; ++row)
        EXPECT_EQ(
            0, std::memcmp(px + row * gdk_pixbuf_get_rowstride(pixbuf), disc.pixels.data() + row * 144, 144));
    g_object_unref(pixbuf);
}

TEST_F(TrayBus, MiddleClickStopsARecordingAndTheMenuKeepsItsStopItem) {
    const struct {
        const char* method;
        RecordingKind kind;
        bool stops;
    } table[] = {
        {"SecondaryActivate", RecordingKind::Screen, true},
        {"SecondaryActivate", RecordingKind::Audio, true},
        {"XAyatanaSecondaryActivate", RecordingKind::Screen, true},
        {"SecondaryActivate", RecordingKind::NoRecording, false},
    };
    for (const auto& r : table) {
        given([&](FakeShell& s) { s.recording = {42, r.kind, false}; });
        // Drops entries noted so far, since the check below compares the whole log.
        s_shell->take_log();
        if (r.kind == RecordingKind::Screen) {
            EXPECT_GE(find_item(layout(), T("recordStop", "{t}", "00:42")), 0);
        } else if (r.kind == RecordingKind::Audio) {
            EXPECT_GE(find_item(layout(), T("audioStop", "{t}", "00:42")), 0);
        }
        // Calls the item directly, as a panel does on a middle click; the two integers are the
        // pointer position.
        GVariant* reply =
            bus_call(s_dest, s_item, "org.kde.StatusNotifierItem", r.method, g_variant_new("(ii)", 5, 5));
        if (reply)
            g_variant_unref(reply);
        // The last row expects no entry, and there is nothing to wait for in that case. Running
        // all that the call queued makes an empty log mean that nothing was stopped.
        drain_main();
        EXPECT_EQ(s_shell->take_log(),
                  r.stops ? std::vector<std::string>{"stop_recording"} : std::vector<std::string>{})
            << r.method << " " << static_cast<int>(r.kind);
    }
}

TEST_F(TrayBus, ClickingARecentEntryShowsThatWordInTheLookUpPanel) {
    given([](FakeShell& s) {
        for (int i = 0; i < 5; ++i)
            s.recent.push_back({"en", "w" + std::to_string(i), "brief " + std::to_string(i)});
    });
    // The label is the word, two spaces and the brief. An entry from the middle of the list shows
    // that the click carries its own word, not the first or the last.
    click("w2  brief 2");
    EXPECT_TRUE(logged("show_recent_lookup w2"));
}

TEST_F(TrayBus, ClearingRecentLookUpsEmptiesThemAndRebuildsTheMenu) {
    given([](FakeShell& s) { s.recent = {{"en", "apple", ""}}; });
    click(T("recentClear"));
    EXPECT_TRUE(logged("clear_recent_lookups"));
    // The test does not rebuild here: the click has to lead to the rebuild, after which the recent
    // row is the disabled one of the idle menu again.
    EXPECT_TRUE(pump_until([] { return strip_ids(layout()) == idle_layout(); }));
}

TEST_F(TrayBus, ClickingAColourCopiesItsTextToTheClipboard) {
    given([](FakeShell& s) { s.colors = {"#aabbcc", "#0a0b0c"}; });
    // Puts other text on the clipboard first, so the wait cannot succeed on what was there before.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
    click("#0a0b0c");
    EXPECT_TRUE(pump_until([] {
        // Returns a string the caller must free, or null when the clipboard holds no text; g_free
        // accepts null.
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        const bool same = text && std::string(text) == "#0a0b0c";
        g_free(text);
        return same;
    }));
}

TEST_F(TrayBus, ClearingColoursEmptiesTheHistoryAndRebuildsTheMenu) {
    given([](FakeShell& s) { s.colors = {"#aabbcc"}; });
    Json l = strip_ids(layout());
    // With a colour in the history the disabled row becomes a submenu: the colours, a separator
    // and the clear item.
    EXPECT_EQ(l[at(l, T("colors"))],
              sub(T("colors"), Json::array({item("#aabbcc"), sep(), item(T("recentClear"))})));
    // Both lists use this label for their clear item. It is unambiguous here because the recent
    // list is empty and has no submenu.
    click(T("recentClear"));
    EXPECT_TRUE(logged("clear_color_history"));
    EXPECT_TRUE(pump_until([] { return strip_ids(layout()) == idle_layout(); }));
}

TEST_F(TrayBus, PreferencesOpensTheSettingsWindow) {
    click(T("settings"));
    // The shell's own links are in use here, so a real window opens. It is destroyed below because
    // the host is shared by the whole suite.
    EXPECT_TRUE(pump_until([] { return s_app->host().find("settings") != nullptr; }));
    s_app->host().destroy("settings");
}

TEST_F(TrayBus, QuitAsksTheApplicationToExitWithZero) {
    click(T("quit"));
    EXPECT_TRUE(pump_until([] { return s_exit_code == 0; }));
}

TEST_F(TrayBus, EveryOtherItemReachesItsSubsystem) {
    TrayLinks links = s_shell->links();
    // Notes the window's label instead of opening it, so a row such as T("signIn") can be checked
    // by the log entry "open_window account".
    links.actions.open_window = [](WindowKind k) {
        s_shell->note("open_window " + std::string(window_kind_info(k).label));
    };
    set_tray_links(links);
    // These states bring out the update, pinsThrough and clipPause rows, none of which is in
    // idle_layout().
    given([](FakeShell& s) {
        s.settings.clip.enabled = true;
        s.pins_through = true;
        s.update.phase = update::UpdatePhase::Available;
        s.update.latest = "0.2.0";
    });
    const std::pair<std::string, std::string> table[] = {
        {T("update", "{v}", "0.2.0"), "install_update"},
        {T("signIn"), "open_window account"},
        {T("lookup"), "run_action lookup"},
        {T("input"), "run_action input"},
        {T("capture"), "run_action capture"},
        {T("image"), "open_window image"},
        {T("snip"), "run_action snip"},
        {T("perf"), "run_action perf"},
        {T("multi"), "run_action multi"},
        {T("pin"), "run_action pin"},
        {T("color"), "run_action color"},
        {T("pins"), "run_action pins"},
        {T("record"), "run_action record"},
        {T("audio"), "run_action audio"},
        {T("pinsThrough"), "clear_pins_through"},
        {T("clip"), "run_action clip"},
        {T("clipPause"), "set_clips_paused true"},
        {T("video"), "open_video_player"},
        {T("convert"), "open_window convert"},
        {T("lastDir"), "open_last_save_dir"},
        {T("feedback"), "open_window feedback"},
        {T("moreApps"), "open_web install"},
    };
    for (const auto& [label, entry] : table) {
        // Clears the log so that the entry waited for comes from this click.
        s_shell->take_log();
        click(label);
        EXPECT_TRUE(logged(entry)) << label;
    }
}

TEST_F(TrayBus, PauseAndResumeItemsBothToggle) {
    // The two states show different labels but log the same action: the item asks for a toggle and
    // does not say in which direction.
    for (bool paused : {false, true}) {
        given([&](FakeShell& s) { s.recording = {3, RecordingKind::Screen, paused}; });
        s_shell->take_log();
        click(T(paused ? "recResume" : "recPause"));
        EXPECT_TRUE(logged("toggle_recording_pause"));
    }
}

TEST_F(TrayBus, WithoutInstalledProvidersTheMenuReadsTheProgramsOwnSettingsAndColours) {
    // The process id keeps runs at the same time from sharing a settings file.
    const auto dir = std::filesystem::temp_directory_path() / ("kr_tray_own_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto store = KvStore::open_path(dir / "settings.json");
    store_set_key(*store, "colors", Json::array({"#123456"}));
    // A copy, because the lambda given to SettingsState keeps it and must not depend on the shell.
    Capabilities caps = s_shell->caps;
    Settings record = build_default_settings(caps);
    record.ui_lang = "en";
    record.clip.enabled = true;
    s_app->set_settings(store, std::make_unique<SettingsState>(*store, s_app->events(), record,
                                                               std::vector<ShortcutError>{},
                                                               [caps] { return caps; }));
    TrayLinks links = s_shell->links();
    // With these links empty, the tray has to fall back on the application's own settings and
    // store. The record's enabled clip and the stored "#123456" differ from what the shell holds,
    // so finding both rows proves where they were read.
    links.inputs.settings = nullptr;
    links.inputs.color_history = nullptr;
    links.actions.clear_color_history = nullptr;
    set_tray_links(links);

    s_app->rebuild_tray(); // the hook the tray installs for the other features
    Json l = layout();
    EXPECT_GE(find_item(l, "#123456"), 0);
    EXPECT_GE(find_item(l, T("clipPause")), 0);

    click(T("recentClear"));
    // The click has to empty the stored list first of all; the wait after it checks that the menu
    // follows without a rebuild from the test.
    EXPECT_TRUE(pump_until([&] { return read_color_history(*store).empty(); }));
    EXPECT_TRUE(pump_until([] { return find_item(layout(), "#123456") < 0; }));

    // The application outlives this test, so the store is taken out of it before the directory
    // with its file is removed.
    s_app->set_settings(nullptr, nullptr);
    std::filesystem::remove_all(dir);
}

TEST_F(TrayBus, AShortcutTheMenuCannotReadCostsTheItemOnlyItsAccelerator) {
    given([](FakeShell& s) {
        // The unreadable text gives no accelerator at all; the default Alt+a is not used in its
        // place. "CmdOrCtrl+Shift+KeyO" is exported as Control+Shift+o, and "Super+F5" goes
        // through unchanged.
        s.settings.shortcuts.by_action[static_cast<int>(ShortcutAction::Snip)] = "Alt+Nonsense";
        s.settings.shortcuts.by_action[static_cast<int>(ShortcutAction::Ocr)] = "CmdOrCtrl+Shift+KeyO";
        s.settings.shortcuts.by_action[static_cast<int>(ShortcutAction::Pin)] = "Super+F5";
    });
    Json expected = idle_layout();
    expected[at(expected, T("snip"))] = item(T("snip"));
    expected[at(expected, T("ocr"))] = item(T("ocr"), "Control+Shift+o");
    expected[at(expected, T("pin"))] = item(T("pin"), "Super+F5");
    EXPECT_EQ(strip_ids(layout()), expected);
}

// A colour picked in the capture overlay reaches the menu's colour list at once.
TEST_F(TrayBus, APickedColourIsListedFirstInTheMenu) {
    const auto dir = std::filesystem::temp_directory_path() / ("kr_tray_pick_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto store = KvStore::open_path(dir / "settings.json");
    store_set_key(*store, "colors", Json::array({"#123456"}));
    Capabilities caps = s_shell->caps;
    Settings record = build_default_settings(caps);
    record.ui_lang = "en";
    s_app->set_settings(store, std::make_unique<SettingsState>(*store, s_app->events(), record,
                                                               std::vector<ShortcutError>{},
                                                               [caps] { return caps; }));
    TrayLinks links = s_shell->links();
    links.inputs.settings = nullptr;
    links.inputs.color_history = nullptr;
    set_tray_links(links);

    // No rebuild follows in the test, so the command itself must bring the menu up to date. The
    // hex value " #ABCDEF" is listed as "#abcdef", without the space and in lower case, ahead of
    // the stored "#123456".
    auto [ok, text] = call(*s_app, "color_pick", {{"text", "#ABCDEF"}, {"hex", " #ABCDEF"}, {"close", false}});
    EXPECT_TRUE(ok) << text;
    Json l = strip_ids(layout());
    EXPECT_EQ(l[at(l, T("colors"))], sub(T("colors"), Json::array({item("#abcdef"), item("#123456"), sep(),
                                                                     item(T("recentClear"))})));

    s_app->set_settings(nullptr, nullptr);
    std::filesystem::remove_all(dir);
}

namespace {
// Menus GTK still holds: a menu lives in a toplevel of its own until it is destroyed.
std::size_t live_menus() {
    std::size_t n = 0;
    // The returned list belongs to the caller, the windows in it do not: g_list_free releases the
    // list and leaves the widgets alone. Submenus have toplevels of their own and are counted too,
    // so callers compare counts taken with the same menu shape.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWidget* child = GTK_IS_WINDOW(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
        if (child && GTK_IS_MENU(child))
            ++n;
    }
    g_list_free(all);
    return n;
}
} // namespace

// Every settings save asks for a rebuild: each one used to build a menu and never free the one it
// replaced (3.3 KB and 16 ms a save).
TEST_F(TrayBus, RebuildsThatChangeNothingKeepTheMenuAndAReplacedMenuIsDestroyed) {
    const std::size_t before = live_menus();
    const std::string path = menu_path();
    const Json shown = layout();
    for (int i = 0; i < 25; ++i)
        rebuild_tray(*s_app);
    // Gives any destruction left to the main loop time to happen before counting.
    pump_for(std::chrono::milliseconds(20));
    EXPECT_EQ(live_menus(), before) << "an unchanged rebuild made a new menu";
    // Compared with the ids left in, so a menu with the same rows but new items would be noticed.
    EXPECT_EQ(layout(), shown) << "an unchanged rebuild changed the exported menu";

    // A different time on every pass changes the stop row's label, so none of these rebuilds can
    // count as unchanged. The empty recording afterwards brings back the idle shape, which makes
    // the count comparable with `before`.
    for (std::uint64_t t = 1; t <= 5; ++t)
        given([t](FakeShell& s) { s.recording = {t, RecordingKind::Screen, false}; });
    given([](FakeShell& s) { s.recording = {}; });
    pump_for(std::chrono::milliseconds(20));
    EXPECT_EQ(live_menus(), before) << "replaced menus were kept";
    EXPECT_EQ(strip_ids(layout()), idle_layout());
    // The exported path must survive a replaced menu, as a panel may have read it once and kept
    // it.
    EXPECT_EQ(menu_path(), path);
}

namespace {
// The items of the menus GTK still holds, submenus included, with the accelerator closures each carries.
std::size_t accel_closures_of_live_menus() {
    std::size_t n = 0;
    // A std::function because the walk calls itself for submenus, which a plain lambda cannot do
    // by name.
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* menu) {
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* l = items; l; l = l->next) {
            // The list is the caller's to free; the closures stay with the widget.
            GList* closures = gtk_widget_list_accel_closures(GTK_WIDGET(l->data));
            n += g_list_length(closures);
            g_list_free(closures);
            if (GTK_IS_MENU_ITEM(l->data))
                if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(l->data)))
                    walk(sub);
        }
        g_list_free(items);
    };
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWidget* child = GTK_IS_WINDOW(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
        // A submenu is attached to its parent item and also has a toplevel of its own. Skipping
        // attached menus here leaves them to the walk from their parent, so that no item is
        // counted twice.
        if (child && GTK_IS_MENU(child) && !gtk_menu_get_attach_widget(GTK_MENU(child)))
            walk(child);
    }
    g_list_free(all);
    return n;
}
} // namespace

// A save that changes a shortcut replaces the menu. The exported entries carry the accelerators, the items
// carry no accelerator closures: those stayed allocated after their menu was gone, about 20 KB a save.
TEST_F(TrayBus, ReplacedMenusLeaveNoAcceleratorClosuresBehind) {
    // The second save returns to the default shortcut, so the menu is replaced twice and ends as
    // it began. The letter is exported in lower case: "Alt+B" becomes "Alt+b".
    const std::pair<const char*, const char*> saves[] = {{"Alt+B", "Alt+b"}, {"Alt+A", "Alt+a"}};
    for (const auto& [shortcut, exported] : saves) {
        given([shortcut](FakeShell& s) {
            s.settings.shortcuts.by_action[static_cast<int>(ShortcutAction::Snip)] = shortcut;
        });
        Json expected = idle_layout();
        expected[at(expected, T("snip"))] = item(T("snip"), exported);
        EXPECT_EQ(strip_ids(layout()), expected);
    }
    // Zero must hold for the menu now shown as well as for any replaced one still held. The layout
    // checks above have shown that its entries carry their shortcuts all the same.
    EXPECT_EQ(accel_closures_of_live_menus(), 0u);
}
