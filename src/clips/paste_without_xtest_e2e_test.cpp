// Paste back on an X server without XTest (some remote and nested servers): no key can be sent, so the clip is
// put on the clipboard and the answer is "copied", never a paste reported as done.
#include "clips/clip_test_support.h"
#include "clips/clips.h"
#include "clips/key_strokes.h"
#include "e2e/harness.h"
#include "lib/application.h"
#include "lib/setup.h"
#include "settings/state.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

// An Xvfb of its own with the XTEST extension switched off; stopped by its PID.
class ServerWithoutXTest {
public:
    // The server picks its own display number and writes it, ended by a newline, to descriptor 3.
    // The read loop blocks until that line is in, so the constructor returns with a server that
    // has announced itself. If the pipe or the spawn fails, or Xvfb exits early, m_display stays
    // empty and the test stops on it.
    ServerWithoutXTest() {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        GSubprocessLauncher* l = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_SILENCE);
        // The launcher owns the write end from here, and the unref below closes it in this
        // process. Were it still open, a server that died without printing a number would leave
        // the read waiting forever instead of giving end of file.
        g_subprocess_launcher_take_fd(l, fds[1], 3);
        const gchar* argv[] = {"Xvfb", "-displayfd", "3", "-extension", "XTEST", "-nolisten", "tcp",
                               "-screen", "0", "800x600x24", nullptr};
        m_proc = g_subprocess_launcher_spawnv(l, argv, nullptr);
        g_object_unref(l);
        std::string number;
        char ch;
        while (m_proc && ::read(fds[0], &ch, 1) == 1 && ch != '\n')
            number += ch;
        ::close(fds[0]);
        if (!number.empty())
            m_display = ":" + number;
    }
    ~ServerWithoutXTest() {
        if (m_proc) {
            g_subprocess_send_signal(m_proc, SIGTERM);
            // Reaps the child after SIGTERM, so the destructor returns with the server gone.
            g_subprocess_wait(m_proc, nullptr, nullptr);
            g_object_unref(m_proc);
        }
    }
    const std::string& display() const { return m_display; }

private:
    GSubprocess* m_proc = nullptr;
    std::string m_display;
};

} // namespace

// The server is declared before the application, so it is destroyed after it: the application is
// torn down while its display still answers.
TEST(PasteWithoutXTest, TheClipIsCopiedAndTheAnswerIsCopied) {
    {
        auto here = connect_key_io();
        ASSERT_TRUE(here);
        EXPECT_TRUE(here->has_xtest()) << "the test desktop offers XTest";
    }
    ServerWithoutXTest server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", server.display().c_str(), 1); // before GTK opens its display

    auto io = connect_key_io();
    ASSERT_TRUE(io);
    EXPECT_FALSE(io->has_xtest());
    EXPECT_EQ(paste_into(*io, 0x400001), PasteOutcome::NoXTest) << "the missing extension decides first";

    fresh_xdg_dirs("noxtest");
    init_gtk();
    AppContext context = build_context();
    Application app(context, platform());
    ASSERT_TRUE(app.install_commands());
    ASSERT_TRUE(setup(app, {}));
    ASSERT_TRUE(app.settings()->update([](Settings& s) {
        s.clip.enabled = true;
        // With paste_back off, paste_after_delay answers "copied" without trying a key, and the
        // test would pass for the wrong reason.
        s.clip.paste_back = true;
        s.clip.max_days = 0;
    }));
    auto store = clip_store(app);
    ASSERT_TRUE(store);
    ASSERT_NE(store->store_clip(cliptest::text_record("only copied", 1'700'000'000'000)), StoreOutcome::Failed);
    const auto id = store->list("", "")[0]["id"].get<std::int64_t>();

    auto [ok, reply] = call(app, "clips_paste", {{"id", id}, {"plain", false}});
    EXPECT_TRUE(ok) << reply;
    // The reply is JSON text, hence the inner quotes.
    EXPECT_EQ(reply, "\"copied\"");
    // Runs the main loop until the owner of the selection answers. A null result, when no text is
    // offered, fails the comparison below, and g_free accepts it.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    EXPECT_STREQ(text, "only copied");
    g_free(text);
    store->drain();
}
