// The converter's file commands end to end: real files made by the ffmpeg tool, the real media library from
// the build tree, and the real open dialog driven by xdotool.
#include "../../media/testing/media_fixtures.h"
#include "base/main_thread.h"
#include "dialogs/file_dialogs.h"
#include "e2e/harness.h"
#include "platform/linux/media_binding.h"
#include "video/commands.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>
#include <unistd.h>

using namespace kr;
using namespace kr::e2e;
namespace fs = std::filesystem;

namespace {

// The media files, the context and the application are built once and shared by the tests of this
// suite, so a test must leave them as it found them.
class VideoFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        init_gtk();
        // The process id in the folder's name keeps two runs at the same time out of each other's
        // files.
        s_files = new media_fixtures::Files(
            media_fixtures::make(fs::temp_directory_path() / ("kr-video-e2e-" + std::to_string(::getpid()))));
        s_context = new AppContext(build_context());
        s_app = new Application(*s_context, platform());
        ASSERT_TRUE(s_app->install_commands());
    }
    static void TearDownTestSuite() {
        // The folder goes while s_files still holds its path. The application was built on
        // *s_context and is therefore deleted before it.
        fs::remove_all(s_files->dir);
        delete s_app;
        delete s_context;
        delete s_files;
    }
    static Json rows(const std::string& text) { return Json::parse(text); }

    static inline media_fixtures::Files* s_files = nullptr;
    static inline AppContext* s_context = nullptr;
    static inline Application* s_app = nullptr;
};

TEST_F(VideoFiles, DroppedFilesAreProbedByTheLibrary) {
    ASSERT_NE(load_media_library(), nullptr) << "the build tree's libcvmedia";
    const auto& f = *s_files;
    auto [ok, text] = call(*s_app, "convert_probe",
                           {{"paths",
                             {f.m4a.string(), f.text_mp4.string(), (f.dir / "gone.mp4").string(),
                              f.dir.string(), f.portrait_mp4.string()}}});
    ASSERT_TRUE(ok) << text;
    Json r = rows(text);
    // Five paths go in and three rows come out: the missing gone.mp4 and the folder get no row,
    // and the others keep the order they were given in. An unreadable file does keep its row, with
    // an error in place of its info.
    ASSERT_EQ(r.size(), 3u) << text;
    EXPECT_EQ(r[0]["name"], "voice.m4a");
    EXPECT_EQ(r[0]["size"], fs::file_size(f.m4a));
    EXPECT_EQ(r[0]["error"], nullptr);
    EXPECT_EQ(r[0]["info"]["hasVideo"], false);
    EXPECT_EQ(r[0]["info"]["hasAudio"], true);
    EXPECT_EQ(r[1]["name"], "notes.mp4");
    EXPECT_EQ(r[1]["error"], "unreadable") << "a text file with a video name has no track";
    EXPECT_EQ(r[1]["info"], nullptr);
    EXPECT_EQ(r[2]["info"]["width"], 1080.0);
    EXPECT_EQ(r[2]["info"]["height"], 1920.0);
    EXPECT_EQ(r[2]["info"]["codec"], "avc1");

    // A wrong argument type must fail the call as a whole, with a message that names the argument.
    auto [bad, why] = call(*s_app, "convert_probe", {{"paths", "not a list"}});
    EXPECT_FALSE(bad);
    EXPECT_NE(why.find("paths"), std::string::npos) << why;
}

TEST_F(VideoFiles, WithoutTheLibraryMediaFilesAreUnreadableWithTheirRealSize) {
    // The prober is handed a null library, so the row has to get its size without any help from
    // the library.
    MediaProber none = [](const std::string& p) { return media::probe_media(nullptr, p); };
    auto r = convert_probe_rows({s_files->av_mp4.string()}, none);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error, "unreadable");
    EXPECT_FALSE(r[0].info);
    EXPECT_EQ(r[0].size, fs::file_size(s_files->av_mp4));
}

// The open dialog of this process as the main thread sees it: shown with the focus, and what has the focus.
struct DialogState {
    // Stays false when no open dialog has the focus or the main thread did not answer in time; the
    // two fields below are filled only along with it.
    bool focused = false;
    bool entry = false; // the focus is in a shown text entry
    std::string text;   // that entry's text
};

// GTK may be used on the main thread only, so the look is posted there and the calling thread
// waits up to 5 seconds. No answer gives the default state, which the pollers read as "not yet".
DialogState dialog_state() {
    auto got = post_to_main_and_wait(
        [] {
            DialogState st;
            GList* tops = gtk_window_list_toplevels();
            for (GList* l = tops; l; l = l->next) {
                auto* w = GTK_WINDOW(l->data);
                if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_mapped(GTK_WIDGET(w)) ||
                    !gtk_window_has_toplevel_focus(w))
                    continue;
                st.focused = true;
                GtkWidget* f = gtk_window_get_focus(w);
                if (f && GTK_IS_ENTRY(f) && gtk_widget_get_mapped(f)) {
                    st.entry = true;
                    st.text = gtk_entry_get_text(GTK_ENTRY(f));
                }
            }
            // Frees the list's cells only; the windows in it belong to GTK.
            g_list_free(tops);
            return st;
        },
        std::chrono::seconds(5));
    return got ? *got : DialogState{};
}

// Polls from the test's helper thread (the main thread is pumping the loop meanwhile).
bool wait_for(const std::function<bool(const DialogState&)>& pred) {
    // 300 looks with 50 ms between them: about 15 seconds, plus the time the looks themselves
    // take.
    for (int i = 0; i < 300; ++i) {
        if (pred(dialog_state()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// True once no dialog is shown (within about a second).
bool wait_for_gone() {
    for (int i = 0; i < 20; ++i) {
        auto gone = post_to_main_and_wait(
            [] {
                bool shown = false;
                GList* tops = gtk_window_list_toplevels();
                for (GList* l = tops; l; l = l->next)
                    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
                        shown = true;
                g_list_free(tops);
                return !shown;
            },
            std::chrono::seconds(5));
        // An unanswered look counts as gone too. Once convert_pick has returned, the main thread
        // sits in join() and pumps nothing, so a look posted then can only run out of time; taking
        // that as "still shown" would send more Return keys.
        if (!gone || *gone)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Activates the dialog's X window so that typed keys reach it.
void activate_dialog() {
    // The search is limited to this process's visible windows, and the last one listed is taken.
    std::string cmd = "xdotool search --onlyvisible --pid " + std::to_string(::getpid()) + " | tail -1";
    std::string wid;
    // The dialog opens only after this thread has started, so an empty answer is retried, up to
    // 200 times with 100 ms between.
    for (int i = 0; i < 200 && wid.empty(); ++i) {
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[64] = {};
            if (fgets(buf, sizeof buf, p))
                wid = buf;
            pclose(p);
        }
        // fgets keeps the line feed, which must not become part of the window id passed on.
        while (!wid.empty() && wid.back() == '\n')
            wid.pop_back();
        if (wid.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Without an id nothing is activated; the caller's wait for the focus then decides how the
    // test goes on.
    if (!wid.empty())
        xdotool({"windowactivate", "--sync", wid});
}

TEST_F(VideoFiles, PickTakesTheTypedPath) {
    const std::string path = s_files->av_mp4.string();
    // convert_pick holds the main thread until the dialog is closed, so the keys have to come from
    // a second thread. Each step waits for the visible effect of the one before, as keys sent too
    // early would be lost or land in another widget.
    std::thread user([&] {
        activate_dialog();
        if (!wait_for([](const DialogState& d) { return d.focused; }))
            return;
        // GTK's file chooser opens its location entry on Ctrl+L.
        xdotool({"key", "--clearmodifiers", "ctrl+l"});
        if (!wait_for([](const DialogState& d) { return d.entry; }))
            return;
        xdotool({"type", "--delay", "10", path});
        // Return may only follow once the whole path is in the entry; a part of it would name
        // another file.
        if (!wait_for([&](const DialogState& d) { return d.text == path; }))
            return;
        // The entry checks the typed name in the background and ignores Return until it has: press again
        // while the dialog stays.
        for (int i = 0; i < 20; ++i) {
            xdotool({"key", "Return"});
            if (wait_for_gone())
                break;
        }
    });
    auto [ok, text] = call(*s_app, "convert_pick");
    // Joined before the assertions: a failing ASSERT leaves the function, and destroying a thread
    // that is still joinable ends the whole program.
    user.join();
    ASSERT_TRUE(ok) << text;
    Json r = rows(text);
    ASSERT_EQ(r.size(), 1u) << text;
    EXPECT_EQ(r[0]["path"], s_files->av_mp4.string());
    EXPECT_EQ(r[0]["info"]["hasAudio"], true);
    EXPECT_EQ(r[0]["info"]["hasVideo"], true);
}

TEST_F(VideoFiles, EscapeCancelsThePick) {
    std::thread user([&] {
        activate_dialog();
        if (wait_for([](const DialogState& d) { return d.focused; }))
            xdotool({"key", "Escape"});
    });
    auto [ok, text] = call(*s_app, "convert_pick");
    user.join();
    ASSERT_TRUE(ok) << text;
    // Cancelling is a success with an empty list, not an error.
    EXPECT_EQ(text, "[]");
}

TEST(OpenDialog, PatternsMatchAnyLetterCase) {
    // A digit has no other case and stays bare, so only the m and the p get brackets.
    EXPECT_EQ(case_insensitive_pattern("mp4"), "*.[mM][pP]4");
    EXPECT_EQ(case_insensitive_pattern("3gp"), "*.3[gG][pP]");
}

} // namespace
