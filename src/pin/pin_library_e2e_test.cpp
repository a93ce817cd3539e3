// The pins library against real pin windows, a real index on disk and the real library page: the seven
// library commands, and the page's grid, badges, buttons, notes, clear question and reloads.
#include "pin/pin_index.h"
#include "pin/pins.h"

#include "e2e/app_fixture.h"
#include "e2e/harness.h"
#include "image/encode.h"
#include "settings/state.h"
#include "snip/snip_protocol.h"
#include "windows/window_opener.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>

// Last: the X11 headers define macros (None, Bool) that clash with the headers above.
#include <gdk/gdkx.h>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Reads in binary so that bytes arrive unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Collects the command's standard output, zero bytes included, and ignores its exit status. It
// blocks until the command ends, so a command that needs this process's main loop must be run from
// another thread.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Fills all four bytes of a pixel with the shade, then sets each fourth byte to 255 for full
// opacity. The three colour bytes are equal, so the picture is the same grey whichever colour
// order the encoder expects.
std::vector<std::uint8_t> png(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
    std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4, shade);
    for (std::size_t i = 3; i < bgra.size(); i += 4)
        bgra[i] = 255;
    return *encode_png_rgba(bgra, w, h);
}

// Local time of a calendar date, as milliseconds since the epoch.
std::uint64_t local_ms(int year, int month, int day, int hour, int minute) {
    // The tm fields count years from 1900 and months from 0, so 4 March 2026 is stored as 126, 2,
    // 4.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // A negative value lets mktime work out whether summer time applies on that date; a fixed 0
    // could shift the result by an hour.
    tm.tm_isdst = -1;
    return std::uint64_t(std::mktime(&tm)) * 1000;
}

// Finds a visible message dialog among this process's toplevel windows, or null when there is
// none, so a test can poll for both its appearance and its end. Freeing the list frees only its
// cells; the dialog stays owned by GTK.
GtkMessageDialog* shown_message_dialog() {
    GList* all = gtk_window_list_toplevels();
    GtkMessageDialog* found = nullptr;
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_MESSAGE_DIALOG(l->data);
    g_list_free(all);
    return found;
}

// Tests make pins directly through the core, send commands as the library window would, and then
// look at three places: the reply, the index file and the page's own document. Waiting is done by
// pumping the main loop, which the windows and the web view need in order to progress.
class PinLibrary : public AppFixture {
  protected:
    void SetUp() override {
        // The fresh folders must be in place before the base fixture's SetUp, so that paths taken
        // from the environment there lead to them and no earlier pins show up.
        fresh_xdg_dirs("pins-library");
        AppFixture::SetUp();
        ASSERT_TRUE(app->install_commands());
        // The page tests compare whole English phrases, so the language is fixed.
        ASSERT_TRUE(app->settings()->update([](Settings& s) { s.ui_lang = "en"; }));
        // The page asks for its thumbnails with snip addresses, which the web view can load only
        // once this scheme has a handler.
        app->host().register_image_scheme(
            "snip",
            [a = app.get()](const std::string& path, const std::string&) { return snip_protocol(*a, path); });
    }

    PinState& state() { return app->states().pin; }
    fs::path dir() { return state().index.dir(); }

    // The blocking makers run aside while the main loop turns.
    template <class F> auto aside(F fn) {
        // The future is polled with a zero wait so that the loop keeps turning for work the maker
        // hands to the main thread. get() then passes on the result, or an exception thrown in the
        // other thread.
        auto done = std::async(std::launch::async, std::move(fn));
        pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 30s);
        return done.get();
    }
    // New pins are placed at the front of the index, so the front entry is the one just made, as
    // long as nothing else adds a pin meanwhile.
    std::string image_pin(std::uint32_t w, std::uint32_t h) {
        EXPECT_TRUE(aside([&] { return pin_image(*app, png(w, h, 90), std::nullopt); }));
        return state().index.items().front().id;
    }
    std::string text_card(std::string text, std::optional<std::string> html = std::nullopt) {
        // Capturing by reference works here because aside returns only after the maker has
        // finished with text and html.
        aside([&] { pin_text_card(*app, text, html); });
        return state().index.items().front().id;
    }
    // Gives the label of the first window that shows the item, or an empty string when it has
    // none.
    std::string label_of(const std::string& id) {
        return state().windows.with([&](std::vector<PinWindow>& list) {
            for (auto& w : list)
                if (w.item_id == id)
                    return w.label;
            return std::string();
        });
    }
    std::size_t windows() {
        return state().windows.with([](std::vector<PinWindow>& l) { return l.size(); });
    }
    void close_pin(const std::string& id) {
        // The label is copied out first, so the window list is no longer held while the close
        // runs.
        const std::string label = label_of(id);
        ASSERT_FALSE(label.empty());
        close_pin_window(*app, label);
    }
    // Sends a command under a window's label and pumps until it is answered. The text is the raw
    // JSON reply, so success without a value is "null" and the message gone comes back with its
    // quotes. Without an answer in 30 seconds the pair stays false and "<no answer>".
    std::pair<bool, std::string> from(const std::string& label, const std::string& command,
                                      Json args = Json::object()) {
        auto reply = std::make_shared<std::pair<bool, std::string>>(false, "<no answer>");
        // Async commands may answer from another thread. The reply is written before this flag is
        // set, so whoever sees the flag also sees the whole reply. Shared ownership keeps both
        // alive for an answer that arrives after the wait has ended.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        app->commands().dispatch(
            Invoke{command, label, std::move(args), Responder([reply, answered](bool ok, std::string t) {
                       *reply = {ok, std::move(t)};
                       answered->store(true);
                   })});
        pump_until([&] { return answered->load(); }, 30s);
        return *reply;
    }
    // Uses the library window's label whether or not that window is open, so a command can be
    // tested without its page.
    std::pair<bool, std::string> lib(const std::string& command, Json args = Json::object()) {
        return from("pins", command, std::move(args));
    }
    Json list() {
        auto [ok, text] = lib("pins_list");
        EXPECT_TRUE(ok) << text;
        return Json::parse(text);
    }
    // Reads the file and not the index in memory, so a match proves that the change was saved.
    std::vector<std::string> ids_on_disk() {
        std::vector<std::string> out;
        for (const auto& e : Json::parse(slurp(dir() / "index.json")))
            out.push_back(e["id"]);
        return out;
    }

    // The library window with its real page, counting the "pins:changed" events it receives.
    HostWindow* library() {
        open_window(*app, WindowKind::Pins, std::nullopt);
        HostWindow* w = nullptr;
        EXPECT_TRUE(pump_until([&] { return (w = app->host().find("pins")) != nullptr; }));
        // A tile or the empty screen appears once the first list has been drawn. Waiting for
        // either lets the count below start after that first drawing.
        if (!w || !wait_page(w->web_view(),
                             "document.querySelector('[data-view=\"pins\"]') && "
                             "(document.querySelector('.tile') || document.querySelector('.empty'))"))
            return nullptr;
        // The wrapper counts the event and then calls the page's own emit, so the page still
        // reloads. Tests compare with an earlier reading, since events from their setup are
        // counted too.
        eval_async(w->web_view(),
                   "window.__changed = 0; const emit = window.__KR__.emit;"
                   "window.__KR__.emit = (n, p) => { if (n === 'pins:changed') window.__changed++;"
                   " return emit(n, p); }; return 1;");
        return w;
    }
    // A missing counter or a failed script gives -1, which cannot pass for a count that has grown.
    int changes(HostWindow* w) {
        Json n = eval_async(w->web_view(), "return window.__changed");
        return n.is_number() ? n.get<int>() : -1;
    }
    Json js(HostWindow* w, const std::string& body) { return eval_async(w->web_view(), body); }
    void real_click(HostWindow* w, const std::string& selector) {
        // The pointer click goes to whatever window is on top at that spot, so this one is raised
        // and activated before its position is used.
        gtk_window_present(w->gtk_window());
        xdotool({"windowactivate", "--sync",
                 std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w->gtk_window()))))});
        // Dumping the selector as JSON quotes and escapes it for the script, which matters because
        // selectors such as [data-action="clear"] contain quotes themselves.
        Json at =
            js(w, "const b = document.querySelector(" + Json(selector).dump() +
                      ").getBoundingClientRect(); return {x: b.x + b.width / 2, y: b.y + b.height / 2};");
        ASSERT_TRUE(at.is_object()) << at.dump();
        int ox = 0, oy = 0;
        // The page's coordinates start at the web view's corner, so its place on the screen is
        // added. A button at x 20 and 40 wide has its centre at 40; with the view at 100 the click
        // lands at 140.
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w->web_view())), &ox, &oy);
        click_at(ox + int(at["x"].get<double>()), oy + int(at["y"].get<double>()));
    }
    // The ids come in document order, so one comparison checks both which tiles exist and how they
    // are sorted.
    Json tile_ids(HostWindow* w) {
        return js(w, "return [...document.querySelectorAll('.tile')].map(t => t.dataset.id)");
    }
};

TEST_F(PinLibrary, ListGivesIndexOrderWithTheOpenAndClickThroughStateOfRealWindows) {
    const std::string oldest = image_pin(30, 20);
    const std::string middle = image_pin(40, 30);
    const std::string card = text_card("plain words");
    // Closing a window leaves its record in the index. Only middle keeps a window, which gives the
    // list both closed and open entries.
    close_pin(oldest);
    close_pin(card);
    // The arguments name no pin, so the sender's label is what tells which window is meant.
    EXPECT_TRUE(from(label_of(middle), "pin_through", {{"on", true}}).first);

    Json l = list();
    ASSERT_EQ(l.size(), 3u) << l.dump();
    // The key order is checked on the reply text.
    auto [ok, text] = lib("pins_list");
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix. It stops before the time, whose value differs from run to run.
    EXPECT_EQ(
        text.rfind("[{\"id\":\"" + card + "\",\"kind\":\"text\",\"w\":0,\"h\":0,\"scale\":1.0,\"at\":", 0),
        0u)
        << text;
    EXPECT_NE(text.find("\"text\":\"plain words\",\"open\":false,\"through\":false}"), std::string::npos)
        << text;
    EXPECT_FALSE(l[0].contains("html"));
    struct Row {
        std::string id;
        bool open, through;
    } rows[] = {{card, false, false}, {middle, true, true}, {oldest, false, false}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(l[i]["id"], rows[i].id) << i;
        EXPECT_EQ(l[i]["open"], rows[i].open) << i;
        EXPECT_EQ(l[i]["through"], rows[i].through) << i;
    }
}

TEST_F(PinLibrary, OpenMovesTheEntryFirstRewritesTheFileAndOpensAWindowEachTime) {
    const std::string oldest = image_pin(30, 20);
    const std::string newer = text_card("second");
    close_pin(oldest);
    close_pin(newer);
    // The window count must start from zero, because the rounds below compare it directly with
    // their own number.
    ASSERT_TRUE(pump_until([&] { return windows() == 0; }));
    const std::uint64_t before = state().index.find(oldest)->at;

    // The first round opens a closed pin from the back of the list; the second opens one that is
    // already first and already shown, which must add a window but no second record.
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        auto [ok, text] = lib("pins_open", {{"id", oldest}});
        EXPECT_TRUE(ok) << text;
        EXPECT_EQ(text, "null");
        EXPECT_EQ(windows(), round) << "a pin already open gets another window";
        EXPECT_EQ(ids_on_disk(), (std::vector<std::string>{oldest, newer}));
        // Not strictly greater, since the clock counts milliseconds and two steps can fall within
        // the same one.
        EXPECT_GE(state().index.find(oldest)->at, before);
    }
    EXPECT_EQ(list()[0]["open"], true);
    EXPECT_EQ(list().size(), 2u);
    // The id has a valid form but no record, so the refusal comes from the lookup.
    EXPECT_EQ(lib("pins_open", {{"id", "123"}}), std::pair(false, std::string("\"gone\"")));
}

TEST_F(PinLibrary, DeleteAndClearTouchOnlyDigitIdFilesAndAlwaysRewriteTheIndex) {
    HostWindow* w = library();
    ASSERT_NE(w, nullptr);
    // Made in the order a to d, the entries stand as d, c, b, a in the index. After the two closes
    // below, b and d are still on screen.
    const std::string a = image_pin(10, 10);
    const std::string b = image_pin(11, 11);
    const std::string c = image_pin(12, 12);
    const std::string d = text_card("open card");
    close_pin(a);
    close_pin(c);
    // Files that no library id may reach.
    std::ofstream(dir() / "12a.png") << "keep";
    // If "../outside" were joined to the pins folder and given the image ending, it would name
    // this file.
    std::ofstream(dir().parent_path() / "outside.png") << "keep";

    struct Case {
        const char* name;
        std::string id;
        std::vector<std::string> left;
    } cases[] = {
        {"an id with a letter", "12a", {d, c, b, a}},
        {"an id leaving the folder", "../outside", {d, c, b, a}},
        {"an unknown id of digits", "4242", {d, c, b, a}},
        {"a closed image pin", a, {d, c, b}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // With the file gone, the ids below can be read only if the command wrote the index again,
        // even in the rows where no entry is removed.
        fs::remove(dir() / "index.json");
        // The event reaches the page some time after the command's answer, so the count is taken
        // before the command and polled after it.
        const int seen = changes(w);
        EXPECT_EQ(lib("pins_delete", {{"id", row.id}}), std::pair(true, std::string("null")));
        EXPECT_EQ(ids_on_disk(), row.left) << "the index is written again";
        EXPECT_TRUE(pump_until([&] { return changes(w) > seen; })) << "pins:changed";
    }
    EXPECT_TRUE(fs::exists(dir() / "12a.png"));
    EXPECT_TRUE(fs::exists(dir().parent_path() / "outside.png"));
    EXPECT_FALSE(fs::exists(*pin_image_path(dir(), a)));

    // Clear keeps the open ones (b, d) in their order and deletes the rest's files.
    const int seen = changes(w);
    EXPECT_EQ(lib("pins_clear"), std::pair(true, std::string("null")));
    EXPECT_EQ(ids_on_disk(), (std::vector<std::string>{d, b}));
    EXPECT_FALSE(fs::exists(*pin_image_path(dir(), c)));
    EXPECT_TRUE(fs::exists(*pin_image_path(dir(), b)));
    // Clear removes files by the records it drops and does not sweep the folder, so a file that
    // belongs to no record stays.
    EXPECT_TRUE(fs::exists(dir() / "12a.png"));
    EXPECT_TRUE(pump_until([&] { return changes(w) > seen; }));

    // Nothing open: the library empties.
    call(*app, "pin_close_all");
    EXPECT_EQ(lib("pins_clear"), std::pair(true, std::string("null")));
    // The exact text shows that an empty library is still written as a valid empty array.
    EXPECT_EQ(slurp(dir() / "index.json"), "[]");
    EXPECT_FALSE(fs::exists(*pin_image_path(dir(), b)));
}

TEST_F(PinLibrary, CopyAndSaveRejectGoneAndSaveAsksForTheNameWithTheCleanStamp) {
    const fs::path folder = fs::path(std::getenv("XDG_DATA_HOME")) / "saved";
    fs::create_directories(folder);
    ASSERT_TRUE(app->settings()->update([&](Settings& s) {
        s.shot.save_dir = folder.string();
        s.shot.prefix = "Pin ";
        s.shot.reveal = false; // no file manager on the test desktop
    }));
    const std::string image = image_pin(7, 5);
    // Both commands get the same arguments. pins_copy does not read the stamp, while pins_save
    // needs one to get past its argument checks and reach the lookup.
    for (const char* command : {"pins_copy", "pins_save"})
        EXPECT_EQ(lib(command, {{"id", "999"}, {"stamp", "x"}}), std::pair(false, std::string("\"gone\"")))
            << command;

    EXPECT_EQ(lib("pins_copy", {{"id", image}}), std::pair(true, std::string("null")));
    // xclip has to ask the clipboard's owner, this process, for the picture. The main loop must
    // turn to serve that request, so the command runs in another thread.
    auto read = std::async(std::launch::async,
                           [] { return run("xclip -selection clipboard -o -t image/png | head -c 8"); });
    pump_until([&] { return read.wait_for(0ms) == std::future_status::ready; }, 20s);
    // These eight bytes are the signature that starts every PNG file, enough to show that a
    // picture was put on the clipboard as PNG.
    EXPECT_EQ(read.get(), "\x89PNG\r\n\x1a\n");

    // The first stamp loses its slashes and colons, so 14:05:09 becomes 140509. The second is cut
    // after 32 characters, at "tail o"; the prefix and the file ending are not part of that
    // length.
    struct Case {
        bool accept;
        const char* stamp;
        std::string name;
    } cases[] = {
        {false, "2026/12/16 14:05:09", "Pin 20261216 140509.png"},
        {true, "2026-12-16 14.05.09 and a tail of far too many characters",
         "Pin 2026-12-16 14.05.09 and a tail o.png"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.stamp);
        // The command is dispatched by hand because lib() would wait for an answer that comes only
        // after this test has answered the dialog.
        auto reply = std::make_shared<std::pair<bool, std::string>>();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        app->commands().dispatch(Invoke{"pins_save", "pins", Json{{"id", image}, {"stamp", row.stamp}},
                                        Responder([reply, answered](bool ok, std::string t) {
                                            *reply = {ok, std::move(t)};
                                            answered->store(true);
                                        })});
        ASSERT_TRUE(pump_until([] { return open_chooser() != nullptr; }, 20s)) << "no save dialog";
        GtkFileChooser* chooser = open_chooser();
        ASSERT_TRUE(pump_until(
            [&] {
                // The chooser may give null until its folder is set, hence the polling. The
                // returned string belongs to the caller and is freed on each try.
                gchar* f = gtk_file_chooser_get_current_folder(chooser);
                const bool there = f && folder == f;
                g_free(f);
                return there;
            },
            20s))
            << "the dialog opens in the save folder";
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        EXPECT_EQ(std::string(name ? name : ""), row.name);
        g_free(name);
        gtk_dialog_response(GTK_DIALOG(chooser), row.accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(pump_until([&] { return answered->load(); }, 20s));
        // Cancelling is no error: both rows get the same null answer.
        EXPECT_EQ(*reply, std::pair(true, std::string("null")));
        // The cancelled row must stay first, as the folder can be empty only until the accepted
        // row has saved its file.
        if (!row.accept)
            EXPECT_TRUE(fs::is_empty(folder));
        else
            EXPECT_TRUE(pump_until([&] { return fs::exists(folder / row.name); }, 20s));
        // The old dialog has to be gone before the next round, or open_chooser could find it again
        // in place of the new one.
        pump_until([] { return open_chooser() == nullptr; }, 10s);
    }

    // A text card is saved as text, also through the dialog.
    const std::string card = text_card("card words");
    auto reply = std::make_shared<std::pair<bool, std::string>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    app->commands().dispatch(Invoke{"pins_save", "pins", Json{{"id", card}, {"stamp", "a/b:c"}},
                                    Responder([reply, answered](bool ok, std::string t) {
                                        *reply = {ok, std::move(t)};
                                        answered->store(true);
                                    })});
    ASSERT_TRUE(pump_until([] { return open_chooser() != nullptr; }, 20s)) << "no save dialog";
    gchar* name = gtk_file_chooser_get_current_name(open_chooser());
    // The slash and the colon are dropped from "a/b:c", and the item's kind decides the ending.
    EXPECT_EQ(std::string(name ? name : ""), "Pin abc.txt");
    g_free(name);
    gtk_dialog_response(GTK_DIALOG(open_chooser()), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return answered->load(); }, 20s));
    EXPECT_EQ(*reply, std::pair(true, std::string("null")));
}

TEST_F(PinLibrary, ThroughOffTakesClicksBackOnEveryPinAndTellsTheLibrary) {
    HostWindow* w = library();
    ASSERT_NE(w, nullptr);
    const std::string a = image_pin(20, 20);
    const std::string b = image_pin(20, 20);
    // Two pins are switched on so that the test fails if the command turns off only one of them.
    for (const auto& id : {a, b})
        EXPECT_TRUE(from(label_of(id), "pin_through", {{"on", true}}).first);
    EXPECT_TRUE(any_pin_through(state()));
    const int seen = changes(w);
    EXPECT_EQ(lib("pins_through_off"), std::pair(true, std::string("null")));
    EXPECT_FALSE(any_pin_through(state()));
    // The list takes the flag from the windows themselves, so this checks that the reply follows
    // their state.
    for (const auto& row : list())
        EXPECT_EQ(row["through"], false);
    EXPECT_TRUE(pump_until([&] { return changes(w) > seen; }));
    // The button is polled for because the page redraws only after the event has reached it.
    EXPECT_TRUE(pump_until(
        [&] { return js(w, "return !document.querySelector('[data-action=\"through-off\"]')") == true; }));
}

// The page in the real web view.

TEST_F(PinLibrary, ThePageShowsTheGridWithThumbnailsBadgesButtonsAndTheShortcutTip) {
    ASSERT_TRUE(app->settings()->update([](Settings& s) {
        s.shortcuts.by_action[13] = "Alt+Shift+P"; // pin
        s.shortcuts.by_action[15] = "";            // pinToggle
    }));
    // The three pins cover the three states a tile can show: closed, open with clicks passing, and
    // plainly open.
    const std::string closed = image_pin(64, 48);
    const std::string through = image_pin(32, 32);
    const std::string card = text_card("a card of words");
    close_pin(closed);
    EXPECT_TRUE(from(label_of(through), "pin_through", {{"on", true}}).first);

    HostWindow* w = library();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(tile_ids(w), Json({card, through, closed}));
    // Thumbnails come through the snip scheme, lazily, as real pictures.
    EXPECT_EQ(
        js(w, "return document.querySelector('.tile[data-id=\"" + closed + "\"] img').getAttribute('src')"),
        "snip://localhost/pin%2F" + closed + "?s=t");
    // A lazy image may not load until it is near the visible part, so the script scrolls to it on
    // each try. 64 is the pin's own width; a picture that is not yet loaded gives false or 0.
    EXPECT_TRUE(pump_until([&] {
        return js(w, "const i = document.querySelector('.tile[data-id=\"" + closed +
                         "\"] img'); i.scrollIntoView(); return i.complete && i.naturalWidth") == 64;
    })) << "the thumbnail did not load";
    EXPECT_EQ(
        js(w, "return document.querySelector('.tile[data-id=\"" + card + "\"] .thumb .text').textContent"),
        "a card of words");

    // Badges: click-through wins over pinned; delete only on closed tiles.
    const std::string badges = "return [...document.querySelectorAll('.tile')].map(t => "
                               "[...t.querySelectorAll('.badge')].map(b => b.dataset.badge).join() + '/' + "
                               "!!t.querySelector('[data-tool=\"delete\"]'))";
    // Each string holds the tile's badges, a slash and whether it has a delete button. The closed
    // tile has no badge but can be deleted, hence "/true".
    EXPECT_EQ(js(w, badges), Json({"open/false", "through/false", "/true"}));
    // Of the three items, card and through have a window, so two count as pinned.
    EXPECT_EQ(js(w, "return document.querySelector('.count').textContent.trim()"), "3 items · 2 pinned now");
    // All three buttons are due: one pin lets clicks pass, some are open, and one closed entry is
    // left to clear.
    EXPECT_EQ(js(w, "return [...document.querySelectorAll('.head button')].map(b => b.dataset.action)"),
              Json({"through-off", "close-all", "clear"}));
    EXPECT_EQ(
        js(w, "return document.querySelector('.tip').textContent.trim()"),
        "Alt+Shift+P pins from the clipboard · — shows / hides all · Kept on this computer only, up to 200");

    // Everything open: no clear button and no delete buttons.
    EXPECT_EQ(lib("pins_open", {{"id", closed}}).first, true);
    // The tile count is part of the condition because a grid with no tiles would also lack both
    // kinds of button.
    EXPECT_TRUE(pump_until([&] {
        return js(w, "return !document.querySelector('[data-action=\"clear\"]') && "
                     "!document.querySelector('[data-tool=\"delete\"]') && "
                     "document.querySelectorAll('.tile').length === 3") == true;
    }));
    // Opening moved the closed pin to the front, and the other two kept their order behind it.
    EXPECT_EQ(tile_ids(w), Json({closed, card, through}));
}

TEST_F(PinLibrary, ThePageLabelsTimesByTheClockAndReloadsOnChanges) {
    // Stored pins from two days; the page's clock is set to the afternoon of the second.
    const std::uint64_t today = local_ms(2026, 3, 4, 12, 0), yesterday = local_ms(2026, 3, 3, 9, 5);
    // The file is written before a command or the page asks for the records, so they are read from
    // disk with times chosen here, newest first.
    fs::create_directories(dir());
    std::ofstream(dir() / "index.json")
        << "[{\"id\":\"2\",\"kind\":\"text\",\"w\":0,\"h\":0,\"scale\":1.0,\"at\":" + std::to_string(today) +
               ",\"text\":\"t\"},{\"id\":\"1\",\"kind\":\"text\","
               "\"w\":0,\"h\":0,\"scale\":1.0,\"at\":" +
               std::to_string(yesterday) + ",\"text\":\"y\"}]";
    HostWindow* w = library();
    ASSERT_NE(w, nullptr);
    // The labels already on the page were drawn with the real clock. Deleting the unknown id 77
    // next changes no entry but still sends the event, which makes the page draw them again.
    js(w, "Date.now = () => " + std::to_string(local_ms(2026, 3, 4, 16, 30)) + "; return 1");
    EXPECT_EQ(lib("pins_delete", {{"id", "77"}}).first, true); // reloads through pins:changed
    // At 16:30 on 4 March the entry of the same day shows only its time, 12:00, while the one from
    // the day before also gets its date, 3/3 09:05.
    EXPECT_TRUE(pump_until([&] {
        return js(w, "return [...document.querySelectorAll('.time')].map(e => e.textContent)") ==
               Json({"12:00", "3/3 09:05"});
    })) << js(w, "return [...document.querySelectorAll('.time')].map(e => e.textContent)").dump();

    // The entries go one at a time, to show the page first with a single tile left and then with
    // its empty screen.
    EXPECT_EQ(lib("pins_delete", {{"id", "2"}}).first, true);
    EXPECT_TRUE(pump_until([&] { return tile_ids(w) == Json({"1"}); }));
    EXPECT_EQ(lib("pins_delete", {{"id", "1"}}).first, true);
    EXPECT_TRUE(pump_until(
        [&] { return js(w, "return !!document.querySelector('[data-screen=\"empty\"]')") == true; }));
}

TEST_F(PinLibrary, ThePageButtonsActAndClearAsksThroughTheNativeDialog) {
    const std::string a = image_pin(16, 16);
    const std::string b = text_card("card");
    close_pin(a);
    HostWindow* w = library();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(pump_until([&] { return tile_ids(w) == Json({b, a}); }));

    // Copy: the note shows and goes away by itself.
    js(w, "document.querySelector('.tile[data-id=\"" + a + "\"] [data-tool=\"copy\"]').click(); return 1");
    // Until the note exists the script gives null, which differs from the text, so polling goes
    // on.
    EXPECT_TRUE(pump_until([&] {
        return js(w, "const n = document.querySelector('[data-note]'); return n && n.textContent") ==
               "Copied";
    }));
    EXPECT_TRUE(pump_until([&] { return js(w, "return !document.querySelector('[data-note]')") == true; }));
    // Only the card has a window here. Had the click also reached the tile around the button, a
    // second one would have opened.
    EXPECT_EQ(windows(), 1u) << "the button's click must not reopen the pin";

    // A tile click pins it again.
    js(w, "document.querySelector('.tile[data-id=\"" + a + "\"]').click(); return 1");
    EXPECT_TRUE(pump_until([&] { return windows() == 2; }));
    // Opening from the page also puts the entry first, so the tiles change places after the
    // reload.
    EXPECT_TRUE(pump_until([&] { return tile_ids(w) == Json({a, b}); }));
    call(*app, "pin_close_all");
    // The page offers Clear only when some entry is closed. It was missing while both pins were
    // open, so the click below has to wait for it.
    EXPECT_TRUE(pump_until(
        [&] { return js(w, "return !!document.querySelector('[data-action=\"clear\"]')") == true; }));

    // Clear: declining sends nothing, accepting empties the library.
    for (bool accept : {false, true}) {
        // Declining comes first, while both entries are there to be kept; accepting then removes
        // them.
        SCOPED_TRACE(accept);
        // A real click: the page then waits in its confirm while no script of ours waits on the page.
        real_click(w, "[data-action=\"clear\"]");
        GtkMessageDialog* d = nullptr;
        ASSERT_TRUE(pump_until([&] { return (d = shown_message_dialog()) != nullptr; }, 10s));
        gchar* text = nullptr;
        // g_object_get hands out a copy of the text, which is freed after the check.
        g_object_get(d, "text", &text, nullptr);
        EXPECT_STREQ(text, "Clear the library? Pins on screen are kept.");
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(d), accept ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
        // The dialog must be gone before the next round looks for one, or it would find this one
        // again.
        ASSERT_TRUE(pump_until([&] { return shown_message_dialog() == nullptr; }, 10s));
        if (!accept) {
            // The click handler has run to its end before this script's answer comes back, and a command it
            // sent would have reached the core first.
            EXPECT_EQ(js(w, "return 1"), 1);
            // This is checked at once and not polled, as the unchanged count would pass at any
            // moment before a late command. The script's answer just above is what makes the check
            // meaningful.
            EXPECT_EQ(state().index.items().size(), 2u);
        }
    }
    // The accepted clear travels from the page to the core after the dialog closes, so its effect
    // is waited for.
    EXPECT_TRUE(pump_until([&] { return state().index.items().empty(); }));
    EXPECT_TRUE(pump_until(
        [&] { return js(w, "return !!document.querySelector('[data-screen=\"empty\"]')") == true; }));
}

} // namespace
