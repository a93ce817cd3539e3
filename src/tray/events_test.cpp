// Menu ids and icon events dispatched directly: the id forms a panel never sends but the handler must
// still judge (malformed recent numbers, repeated colour prefixes), and which icon events count as a click.
#include "e2e/harness.h"
#include "lib/application.h"
#include "settings/store.h"
#include "tray/events.h"
#include "tray/testing/fake_shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace kr;
using namespace kr::e2e;
using namespace kr::tray_testing;

namespace {

// One Application serves the whole suite, while each test gets its own FakeShell. SetUp installs
// links to that shell, so the dispatch under test runs as usual and the calls it makes end up in a
// log.
class TrayEvents : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        init_gtk();
        s_context = new AppContext(build_context());
        s_app = new Application(*s_context, platform());
        // A requested exit is kept as a number the quit test can check.
        s_app->on_exit = [](int code) { s_exit_code = code; };
    }
    static void TearDownTestSuite() {
        // The application was built on the context, so it goes first.
        delete s_app;
        delete s_context;
    }
    void SetUp() override {
        shell = std::make_unique<FakeShell>();
        // Each word carries its own index, w0 to w4, so the log shows which entry was picked. Five
        // entries make 4 the last valid index.
        for (int i = 0; i < 5; ++i)
            shell->recent.push_back({"en", "w" + std::to_string(i), ""});
        TrayLinks links = shell->links();
        // Logged instead of written to the real clipboard.
        links.actions.copy_text = [this](const std::string& text) { shell->note("copy_text " + text); };
        set_tray_links(links);
    }
    // Dispatches one id and returns what it caused. The tables compare whole logs, so take_log has
    // to leave nothing behind for the next row.
    std::vector<std::string> run(std::string_view id) {
        on_tray_menu(*s_app, id);
        return shell->take_log();
    }
    // The installed links call into this object, so it must outlive each dispatch a test makes.
    std::unique_ptr<FakeShell> shell;
    static inline AppContext* s_context = nullptr;
    static inline Application* s_app = nullptr;
    // -1 stands for no exit requested.
    static inline int s_exit_code = -1;
};

using Log = std::vector<std::string>;

} // namespace

// The two longest numbers fail for different reasons: 18446744073709551615 is 2^64 − 1, which
// parses but lies beyond the list, and the next one no longer fits in 64 bits. "recent:04" shows
// that leading zeros are still read as decimal.
TEST_F(TrayEvents, RecentIdsTakeOnlyAPlainOrPlusSignedDecimalWithinTheList) {
    const std::pair<const char*, Log> table[] = {
        {"recent:0", {"show_recent_lookup w0"}},
        {"recent:2", {"show_recent_lookup w2"}},
        {"recent:+2", {"show_recent_lookup w2"}},
        {"recent:04", {"show_recent_lookup w4"}},
        {"recent:5", {}},
        {"recent:7", {}},
        {"recent:-1", {}},
        {"recent:+", {}},
        {"recent:-", {}},
        {"recent:", {}},
        {"recent:x", {}},
        {"recent:2x", {}},
        {"recent:++2", {}},
        {"recent: 2", {}},
        {"recent:18446744073709551615", {}},
        {"recent:18446744073709551616", {}},
    };
    for (const auto& [id, log] : table)
        EXPECT_EQ(run(id), log) << id;
}

// A bare "color:" still copies, with an empty text, which is why its expected log entry ends in a
// space. "color" without the colon is an action name and takes another path.
TEST_F(TrayEvents, ColourIdsCopyTheRestAfterEveryLeadingPrefix) {
    const std::pair<const char*, Log> table[] = {
        {"color:#aabbcc", {"copy_text #aabbcc"}},           {"color:color:#aabbcc", {"copy_text #aabbcc"}},
        {"color:rgb(1, 2, 3)", {"copy_text rgb(1, 2, 3)"}}, {"color:", {"copy_text "}},
        {"colors:clear", {"clear_color_history"}},          {"color", {"run_action color"}},
    };
    for (const auto& [id, log] : table)
        EXPECT_EQ(run(id), log) << id;
}

// "pinToggle" is a known action name and still logs nothing. Both recording ids expect the same
// toggle, whereas the two clip ids pass an explicit true or false.
TEST_F(TrayEvents, FixedIdsMatchExactlyAndEverythingElseIsIgnored) {
    const std::pair<const char*, Log> table[] = {
        {"recPause", {"toggle_recording_pause"}},
        {"recResume", {"toggle_recording_pause"}},
        {"clipPause", {"set_clips_paused true"}},
        {"clipResume", {"set_clips_paused false"}},
        {"pinsThrough", {"clear_pins_through"}},
        {"lastDir", {"open_last_save_dir"}},
        {"moreApps", {"open_web install"}},
        {"video", {"open_video_player"}},
        {"recent:clear", {"clear_recent_lookups"}},
        {"pinToggle", {}},
        {"Quit", {}},
        {"settings ", {}},
        {"", {}},
        {"recentclear", {}},
    };
    for (const auto& [id, log] : table)
        EXPECT_EQ(run(id), log) << id;
}

TEST_F(TrayEvents, QuitRequestsExitZero) {
    // Reset first, so a code left by an earlier exit cannot satisfy the check.
    s_exit_code = -1;
    on_tray_menu(*s_app, "quit");
    EXPECT_EQ(s_exit_code, 0);
}

TEST_F(TrayEvents, UpdateItemStartsTheInstallWithoutWaitingForIt) {
    on_tray_menu(*s_app, "update");
    // The install runs as a spawned task, so its log entry may come after on_tray_menu has
    // returned. The test waits for it instead of reading the log at once.
    EXPECT_TRUE(pump_until([&] {
        // The spawned task may be adding to the log at this moment, so it is read under the
        // shell's mutex.
        std::lock_guard lock(shell->mutex);
        return shell->log == Log{"install_update"};
    }));
}

TEST_F(TrayEvents, OnlyALeftClickReleasedOnTheIconStopsARecording) {
    using K = TrayIconEventKind;
    using B = TrayMouseButton;
    using S = TrayButtonState;
    // The first row is the click that counts. The others each differ from it in a single field, so
    // a failing row points at the condition that broke.
    const struct {
        TrayIconEvent event;
        RecordingKind recording;
        bool stops;
    } table[] = {
        {{K::Click, B::Left, S::Up}, RecordingKind::Screen, true},
        {{K::Click, B::Left, S::Up}, RecordingKind::Audio, true},
        {{K::Click, B::Left, S::Up}, RecordingKind::NoRecording, false},
        {{K::Click, B::Left, S::Down}, RecordingKind::Screen, false},
        {{K::Click, B::Right, S::Up}, RecordingKind::Screen, false},
        {{K::Click, B::Middle, S::Up}, RecordingKind::Screen, false},
        {{K::DoubleClick, B::Left, S::Up}, RecordingKind::Screen, false},
        {{K::Enter, B::Left, S::Up}, RecordingKind::Screen, false},
        {{K::Move, B::Left, S::Up}, RecordingKind::Screen, false},
        {{K::Leave, B::Left, S::Up}, RecordingKind::Screen, false},
    };
    for (const auto& r : table) {
        // Set before the event, because on_tray_icon asks for the recording status when the click
        // arrives.
        shell->change([&](FakeShell& s) { s.recording = {9, r.recording, false}; });
        on_tray_icon(*s_app, r.event);
        EXPECT_EQ(shell->take_log(), r.stops ? Log{"stop_recording"} : Log{})
            << static_cast<int>(r.event.kind) << static_cast<int>(r.event.button)
            << static_cast<int>(r.event.state);
    }
}

// Exercises the default behind an empty link: tray_links fills clear_recent_lookups with the
// function that opens the store and saves it, so this test checks a real file and not the shell's
// log.
TEST_F(TrayEvents, ClearingRecentLookUpsEmptiesTheLookUpStoreFile) {
    auto folder = application_data_folder();
    ASSERT_TRUE(folder);
    std::filesystem::create_directories(*folder);
    const auto file = *folder / "recent.json";
    // The "other" key is there to prove that only "recent" is emptied and the rest of the file
    // survives.
    std::ofstream(file) << R"({"recent":[{"plugin":"en","word":"apple","brief":"a fruit"}],"other":1})";
    TrayLinks links = shell->links();
    links.actions.clear_recent_lookups = nullptr; // the program's own
    set_tray_links(links);
    on_tray_menu(*s_app, "recent:clear");
    // Read straight back from disk, so the clearing must have been saved before on_tray_menu
    // returned.
    std::ifstream in(file);
    Json stored = Json::parse(in);
    EXPECT_EQ(stored["recent"], Json::array());
    EXPECT_EQ(stored["other"], 1);
}
