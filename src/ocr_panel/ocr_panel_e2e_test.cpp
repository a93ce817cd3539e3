// The OCR result panel on the test desktop: the real window, real X presses through xdotool, the real Escape
// hotkey; the recogniser is a double so every payload is known.
#include "e2e/app_fixture.h"
#include "image/encode.h"
#include "ocr_panel/ocr_panel.h"
#include "settings/state.h"
#include "shortcuts/accelerator.h"
#include "shortcuts/hotkey_facility.h"
#include "snip/snip_state.h"
#include "windows/panels.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

// The reply of one raw command, filled in by its responder, which may run on another thread. The
// lock guards ok and text; done is atomic so that a test can poll it without the lock.
struct RawReply {
    std::atomic<bool> done{false};
    std::mutex lock;
    bool ok = false;
    std::string text;
};

// A gate the recogniser double waits at, so a test can tell "answered before recognition".
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // Starts open, so a test that never closes the gate runs its recognitions straight through.
    bool open = true;
    void close() {
        std::lock_guard g(m);
        open = false;
    }
    void release() {
        {
            std::lock_guard g(m);
            open = true;
        }
        // Notified after the inner scope has dropped the lock, so a woken waiter does not block on
        // it at once.
        cv.notify_all();
    }
    void wait() {
        std::unique_lock g(m);
        // The predicate covers a gate that is already open and spurious wake-ups. After 60 s the
        // wait gives up and the caller goes on, so a gate left closed delays a worker but does not
        // hang it.
        cv.wait_for(g, 60s, [&] { return open; });
    }
};

std::vector<std::uint8_t> solid_png(std::uint32_t w, std::uint32_t h) {
    // Four bytes per pixel, all 255: opaque white. Widening w first keeps the product out of
    // 32-bit arithmetic; 8 x 4 gives 128 bytes.
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4, 255);
    return *encode_png_rgba(px, w, h);
}

// Runs the application with its commands installed and the recogniser replaced by a double that
// hands back `answer`. Tests call commands or show_ocr_result, then pump the main loop until the
// window, flags or page reach the expected state, because windows, page and watcher all change
// asynchronously.
class OcrPanel : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(app->install_commands());
        settings = app->settings();
        app->states().snip.recognize = [this](const std::vector<std::uint8_t>& bytes) {
            // The gate comes before the lock: a recognition held here must not keep the test from
            // taking the lock to read or set the shared fields.
            gate.wait();
            std::lock_guard g(lock);
            seen_image = bytes;
            ++recognitions;
            return answer;
        };
    }
    void TearDown() override {
        // The order matters. A recognition still held at the gate is let go first, then hiding the
        // panel makes the watcher finish, and only when ocr_watching is false does the base
        // fixture take the application down under them.
        gate.release();
        hide_ocr_panel(*app);
        EXPECT_TRUE(pump_until([&] { return !app->states().snip.ocr_watching; }, 10s)) << "the watcher ends";
        AppFixture::TearDown();
    }

    // show_ocr_result on a worker thread (it waits on the main thread), served until it returns.
    void show(OcrHandOff h) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            show_ocr_result(*app, std::move(h));
            done = true;
        });
        // The main loop has to run while the worker is inside show_ocr_result, so the join comes
        // only after done is set; joining first would block the thread the worker is waiting for.
        EXPECT_TRUE(pump_until([&] { return done.load(); }, 60s));
        t.join();
    }
    void show_at(double x, double y, double w, double h, bool ocr = true) {
        // The picture is 8 x 4 whatever the anchor's size: the recogniser is a double, and
        // placement depends on the anchor alone.
        show(OcrHandOff{solid_png(8, 4), 8, 4, x, y, w, h, ocr});
    }

    // Null until a result has built the window; hiding the panel keeps the window, so the pointer
    // stays usable across results.
    HostWindow* panel() { return app->host().find("ocr"); }
    bool mapped(const char* label) {
        HostWindow* w = app->host().find(label);
        return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()));
    }
    // The outer frame in root-window coordinates. Without a window, or before it has a GdkWindow,
    // the rectangle stays all zero, so a poll simply fails to match instead of crashing.
    GdkRectangle frame() {
        GdkRectangle r{};
        if (HostWindow* w = panel())
            if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w->gtk_window())))
                gdk_window_get_frame_extents(g, &r);
        return r;
    }
    bool panel_at(int x, int y) {
        // Mapped state and position are tested in the same poll, since a panel can be mapped
        // before it has reached its place.
        return pump_until([&] { return mapped("ocr") && frame().x == x && frame().y == y; }, 20s);
    }
    // The panel has `h` points on the X server and in GTK's own record, which the placement reads: GTK
    // learns of a resize only when it handles the server's configure event.
    bool sized(int h) {
        return pump_until(
            [&] {
                // These stay 0 while there is no window, which no expected height equals.
                int width = 0, height = 0;
                if (HostWindow* w = panel())
                    gtk_window_get_size(w->gtk_window(), &width, &height);
                return frame().height == h && height == h;
            },
            10s);
    }
    // Asks the hotkey facility itself, so the tests see whether Escape is really held and not
    // merely what the panel's flags suggest.
    bool escape_registered() { return app->hotkeys().is_registered(kEscapeId); }
    ModeFlags& flags() { return app->action_targets().flags; }
    // What the page would read for itself: the payload of the latest result, or JSON null when
    // there is none.
    Json current() {
        auto [ok, text] = call(*app, "ocr_current");
        EXPECT_TRUE(ok) << text;
        return Json::parse(text);
    }

    // The page's events, recorded by a listener installed in the real window.
    void listen() {
        ASSERT_TRUE(panel());
        ASSERT_TRUE(wait_page(panel()->web_view(), "window.__KR__"));
        // Both events are subscribed through the page's own message handler first, then emit is
        // wrapped so that each delivery is stored as a [name, payload] pair before the page's own
        // handling runs. Recording starts empty: results shown before listen() are not in the
        // list.
        ASSERT_EQ(eval_async(panel()->web_view(), R"(
            window.__got = [];
            for (const event of ['ocr:show', 'ocr:hidden'])
              JSON.parse(await window.webkit.messageHandlers.kr.postMessage({host: 'event|listen', args: {event}}));
            const orig = window.__KR__.emit.bind(window.__KR__);
            window.__KR__.emit = (n, p) => { window.__got.push([n, p]); orig(n, p); };
            return true;)"),
                  true);
    }
    // Replaces the card page by an empty one. Once it has loaded, the host refuses whatever the card page
    // still sends (its height reports).
    void quiet_page() {
        WebKitWebView* view = panel()->web_view();
        webkit_web_view_load_html(view, "<!doctype html><title>ocr</title>", "app://localhost/");
        // Waits until the card is gone from the document, because loading is asynchronous and a
        // height report sent before that could still resize the panel.
        ASSERT_TRUE(wait_page(view, "!document.querySelector('.ocr-card')"));
    }
    // Needs listen() first, and the same page still loaded: the list lives in that document's
    // window object.
    Json got() { return eval_async(panel()->web_view(), "return window.__got;"); }
    bool got_until(std::size_t n) {
        // n is the total recorded since listen(), not the number of new events, so callers add to
        // a count they took earlier.
        return pump_until([&] { return got().size() >= n; }, 20s);
    }

    // Dispatches a command whose argument is a byte body with headers, as a page in the window
    // "snip-0" would send it. It returns at once; answer_of does the waiting. With no body the
    // payload is left at its default, which is how the "no image" replies are provoked.
    std::shared_ptr<RawReply> invoke_raw(const std::string& command, std::optional<std::vector<std::uint8_t>> body,
                                         std::map<std::string, std::string> headers = {}) {
        // Shared with the responder, so the reply stays valid however late the answer arrives,
        // even if the test has already given up on it.
        auto reply = std::make_shared<RawReply>();
        Responder responder([reply](bool ok, std::string text) {
            std::lock_guard g(reply->lock);
            reply->ok = ok;
            reply->text = std::move(text);
            // Set last, after ok and text, so whoever sees done true and then takes the lock finds
            // the whole answer.
            reply->done = true;
        });
        Invoke inv{command, "snip-0", Json::object(), std::move(responder)};
        if (body)
            inv.payload = RawBody{std::move(*body), std::move(headers)};
        EXPECT_TRUE(app->commands().dispatch(std::move(inv)));
        return reply;
    }
    std::pair<bool, std::string> answer_of(const std::shared_ptr<RawReply>& r) {
        // Pumps instead of blocking, since a command may need the main loop before it can answer.
        EXPECT_TRUE(pump_until([&] { return r->done.load(); }, 30s));
        std::lock_guard g(r->lock);
        return {r->ok, r->text};
    }

    // A press held long enough for the 50 ms polls to see it.
    void press_at(int x, int y) {
        xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
        // 200 ms spans about four polls of 50 ms. The second pause, after the release, lets the
        // watcher see the button up, without which the next press would not count as a new one.
        pump_for(200ms);
        xdotool({"mouseup", "1"});
        pump_for(200ms);
    }
    // Past the watcher's grace period (it starts with the first shown result).
    void past_grace() {
        ASSERT_TRUE(pump_until([&] { return app->states().snip.ocr_watching.load(); }, 10s));
        // The flag shows that a watcher is running, not when it started; 800 ms leaves a wide
        // margin over the 300 ms grace period.
        pump_for(800ms);
    }

    SettingsState* settings = nullptr;
    Gate gate;
    // Guards the fields that the worker threads touch: the answer and the image here, and the
    // recorded hand-offs in the derived fixture.
    std::mutex lock;
    // What the recogniser double returns, either lines or a platform error. By default it is an
    // empty list: a recognition that succeeded and found nothing.
    PResult<std::vector<OcrLine>> answer = std::vector<OcrLine>{};
    // The bytes given to the latest recognition, kept to prove which picture was read.
    std::vector<std::uint8_t> seen_image;
    int recognitions = 0;
};

const std::vector<OcrLine> kTwoLines{OcrLine{"Hello", Rect{0.1, 0.1, 0.5, 0.3}},
                                     OcrLine{"World", Rect{0.1, 0.5, 0.6, 0.3}}};

TEST_F(OcrPanel, NothingIsCurrentBeforeTheFirstResult) {
    EXPECT_EQ(current(), Json(nullptr));
}

TEST_F(OcrPanel, TheFirstResultBuildsAnUnfocusedKeyPanelRightOfTheRegion) {
    answer = kTwoLines;
    // The counter is shared, so the test measures from its present value and does not assume that
    // it starts at zero.
    const auto before = app->states().snip.seq_counter.load();
    const auto png = solid_png(8, 4);
    show(OcrHandOff{png, 8, 4, 100, 100, 200, 50, true});
    // The panel opens 12 points right of the region and level with its top: 100 + 200 + 12 = 312.
    ASSERT_TRUE(panel_at(312, 100)) << frame().x << "," << frame().y;
    EXPECT_EQ(frame().width, 420);
    EXPECT_EQ(panel_kind_of(panel()->gtk_window(), "ocr"), PanelKind::KeyPanel);
    // The window manager sets the state some time after the window is mapped, hence the poll.
    EXPECT_TRUE(pump_until([&] {
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(panel()->gtk_window()));
        return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ABOVE);
    })) << "always on top";
    EXPECT_FALSE(gtk_window_get_decorated(panel()->gtk_window()));
    EXPECT_FALSE(gtk_window_has_toplevel_focus(panel()->gtk_window())) << "shown without the focus";
    EXPECT_TRUE(flags().ocr_shown);
    EXPECT_FALSE(flags().ocr_pinned);
    EXPECT_TRUE(escape_registered());

    const std::uint64_t seq = before + 1;
    EXPECT_EQ(app->states().snip.seq_counter.load(), seq) << "one number from the shared counter";
    Json j = current();
    EXPECT_EQ(j["seq"], seq);
    EXPECT_EQ(j["mode"], "ocr");
    EXPECT_EQ(j["silent"], false);
    // The image name carries the result's number, so each result has a different address although
    // the picture behind it is always the "last" one.
    EXPECT_EQ(j["image"], "last?s=" + std::to_string(seq));
    EXPECT_EQ(j["lines"].size(), 2u);
    EXPECT_EQ(j["width"], 8);
    EXPECT_EQ(j["height"], 4);
    EXPECT_TRUE(j["error"].is_null());
    auto last = app->states().snip.last_ocr_image.with([](const SharedBytes& b) { return b; });
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, png) << "the image the scheme serves as \"last\"";

    // A second result reuses the window and replaces the image before recognition.
    listen();
    // With the gate closed the second recognition cannot finish, so finding png2 stored below
    // proves that the image is replaced before the recogniser answers.
    gate.close();
    const auto png2 = solid_png(3, 3);
    std::atomic<bool> done{false};
    // A thread by hand, because show() pumps until the call has returned, and that cannot happen
    // before the gate is released.
    std::thread t([&] {
        show_ocr_result(*app, OcrHandOff{png2, 3, 3, 900, 100, 200, 50, false});
        done = true;
    });
    EXPECT_TRUE(pump_until([&] {
        return app->states().snip.last_ocr_image.with([&](const SharedBytes& b) { return b && *b == png2; });
    }));
    gate.release();
    EXPECT_TRUE(pump_until([&] { return done.load(); }, 30s));
    t.join();
    ASSERT_TRUE(panel_at(900 + 200 + 12, 100));
    ASSERT_TRUE(got_until(1));
    Json e = got()[0];
    EXPECT_EQ(e[0], "ocr:show");
    EXPECT_EQ(e[1]["seq"], seq + 1);
    EXPECT_EQ(e[1]["mode"], "translate");
    // The event carries the same payload as ocr_current, so a page that missed the event can fetch
    // it and end up in the same state.
    EXPECT_EQ(e[1], current());
}

TEST_F(OcrPanel, PayloadKeysKeepTheirOrderInTheReply) {
    answer = kTwoLines;
    show_at(100, 100, 200, 50);
    auto [ok, text] = call(*app, "ocr_current");
    ASSERT_TRUE(ok);
    const char* keys[] = {"\"seq\"", "\"source\"", "\"mode\"", "\"silent\"", "\"lines\"",
                          "\"image\"", "\"width\"", "\"height\"", "\"error\""};
    std::size_t at = 0;
    for (const char* k : keys) {
        // Each search starts where the previous key was found, so a key that comes too early is
        // not found again. The raw text is searched because comparing parsed objects need not
        // reveal the order.
        auto found = text.find(k, at);
        ASSERT_NE(found, std::string::npos) << k << " in " << text;
        at = found;
    }
}

// Silent only in ocr mode with lines and ocrCopy on: the event still reaches the hidden page.
TEST_F(OcrPanel, SilentResultsReachThePageButLeaveThePanelAndFlagsAlone) {
    answer = kTwoLines;
    show_at(100, 100, 200, 50); // builds the window
    listen();
    ASSERT_TRUE(call(*app, "ocr_hide").first);
    ASSERT_TRUE(pump_until([&] { return !mapped("ocr"); }));
    // Switched on only after the first result: with ocrCopy on, an ocr result with lines is silent
    // and would not have shown the panel.
    ASSERT_TRUE(settings->update([](Settings& s) { s.shot.ocr_copy = true; }));

    struct Row {
        const char* what;
        bool ocr;
        bool lines;
        bool silent;
    };
    // The first row meets all the conditions for silence; each of the others drops one of them,
    // which must be enough to show the panel.
    const Row rows[] = {
        {"ocr mode with lines", true, true, true},
        {"ocr mode without lines", true, false, false},
        {"translate mode", false, true, false},
    };
    // Not assumed to be zero: the ocr_hide above came after listen() and sends an event of its
    // own.
    std::size_t events = got().size();
    for (const Row& r : rows) {
        answer = r.lines ? kTwoLines : std::vector<OcrLine>{};
        show_at(100, 100, 200, 50, r.ocr);
        ASSERT_TRUE(got_until(events + 1)) << r.what;
        Json e = got().back();
        events = got().size();
        EXPECT_EQ(e[0], "ocr:show") << r.what;
        EXPECT_EQ(e[1]["silent"], r.silent) << r.what;
        if (r.silent) {
            // That nothing appears cannot be polled for, so the panel gets time to show itself
            // wrongly before the checks.
            pump_for(300ms);
            EXPECT_FALSE(mapped("ocr")) << r.what;
            EXPECT_FALSE(flags().ocr_shown) << r.what;
        } else {
            EXPECT_TRUE(panel_at(312, 100)) << r.what;
            EXPECT_TRUE(flags().ocr_shown) << r.what;
            ASSERT_TRUE(call(*app, "ocr_hide").first);
            // Hiding adds an "ocr:hidden" event. It must have arrived and been counted before the
            // next row, or that row would take it for its own "ocr:show".
            ASSERT_TRUE(got_until(events + 1));
            events = got().size();
        }
    }
}

TEST_F(OcrPanel, ARecognitionFailureIsShownWithEmptyLinesAndTheErrorInDebugForm) {
    // The failure reaches the payload as text in debug form, with an empty array for the lines and
    // not null, so a page can walk them without a special case.
    answer = std::unexpected(PlatformError::no_permission("screen"));
    show_at(100, 100, 200, 50);
    Json j = current();
    EXPECT_EQ(j["lines"], Json::array());
    EXPECT_EQ(j["error"], "NoPermission(\"screen\")");
    EXPECT_EQ(j["silent"], false);
    EXPECT_TRUE(panel_at(312, 100)) << "the page shows the error";
}

TEST_F(OcrPanel, HideSendsHiddenClearsTheFlagsAndLetsEscapeGo) {
    show_at(100, 100, 200, 50);
    listen();
    ASSERT_TRUE(call(*app, "ocr_pin", Json{{"on", true}}).first);
    EXPECT_TRUE(flags().ocr_pinned);
    // Pinning gives Escape back to other programs and unpinning takes it again; both happen before
    // the command's reply, so no poll is needed.
    EXPECT_FALSE(escape_registered()) << "a pinned panel does not hold Escape";
    ASSERT_TRUE(call(*app, "ocr_pin", Json{{"on", false}}).first);
    EXPECT_TRUE(escape_registered());

    auto [ok, text] = call(*app, "ocr_hide");
    EXPECT_TRUE(ok);
    // A command without a result answers with the JSON text null.
    EXPECT_EQ(text, "null");
    EXPECT_TRUE(pump_until([&] { return !mapped("ocr"); }));
    EXPECT_FALSE(flags().ocr_shown);
    EXPECT_FALSE(escape_registered());
    // One event is enough: the panel was shown before listen(), and pinning sends neither of the
    // two recorded events.
    ASSERT_TRUE(got_until(1));
    EXPECT_EQ(got().back(), Json::parse(R"(["ocr:hidden", null])"));
    EXPECT_FALSE(call(*app, "ocr_pin", Json::object()).first) << "a missing argument is the shell's error";
}

TEST_F(OcrPanel, ResizeKeepsTheHeightIn120To640AndThePanelOnScreen) {
    EXPECT_EQ(call(*app, "ocr_resize", Json{{"height", 200}}), std::pair(true, std::string("null")))
        << "no window yet";
    show_at(100, 100, 200, 50);
    ASSERT_TRUE(panel_at(312, 100));
    // The card page asks for its own height; an empty page leaves the panel to the calls below.
    quiet_page();
    auto height = [&] { return frame().height; };
    struct Row {
        double asked;
        int height;
    };
    // 50 is raised to 120, 1000 is cut to 640 and 333 is kept. Even the tallest ends at 100 + 640
    // = 740 on the 1080-point screen, so the panel has no reason to move.
    for (Row r : {Row{50, 120}, Row{1000, 640}, Row{333, 333}}) {
        ASSERT_TRUE(call(*app, "ocr_resize", Json{{"height", r.asked}}).first);
        EXPECT_TRUE(pump_until([&] { return height() == r.height; }, 10s)) << r.asked << " gave " << height();
        EXPECT_EQ(frame().y, 100) << "a panel that fits stays";
    }
    // A result low on the 1080-point screen, then taller: moved up to 8 points above the bottom.
    ASSERT_TRUE(call(*app, "ocr_resize", Json{{"height", 240}}).first);
    // The next placement reads GTK's recorded height, so it must have settled first: at 240 the
    // panel ends at 800 + 240 = 1040 and may open level with the anchor.
    ASSERT_TRUE(sized(240)) << height();
    show_at(100, 800, 200, 50);
    ASSERT_TRUE(panel_at(312, 800)) << frame().x << "," << frame().y;
    ASSERT_TRUE(call(*app, "ocr_resize", Json{{"height", 600}}).first);
    // At 600 it would end at 1400, so its top moves up to 1080 - 8 - 600 = 472.
    EXPECT_TRUE(pump_until([&] { return frame().y == 1080 - 8 - 600 && height() == 600; }, 10s))
        << frame().y << " " << height();
    EXPECT_FALSE(call(*app, "ocr_resize", Json{{"height", "tall"}}).first);
}

// The page side of a shown result: the card gets it, reports its height, pins the panel, reads the shown
// picture again and, in text-only mode, copies and closes.
TEST_F(OcrPanel, TheCardShowsTheResultPinsSizesReadsAgainAndCopyAndCloseHidesThePanel) {
    // The three lines are evenly spaced, 0.12 apart, so spacing cannot explain the expected text:
    // the first two join with a space, and the break follows the line that ends in a full stop.
    answer = {OcrLine{"The quick brown", Rect{0.05, 0.1, 0.8, 0.08}},
              OcrLine{"fox jumps.", Rect{0.05, 0.22, 0.8, 0.08}},
              OcrLine{"Second paragraph", Rect{0.05, 0.34, 0.8, 0.08}}};
    const std::string joined = "The quick brown fox jumps.\nSecond paragraph";
    show_at(100, 100, 200, 50, true);
    ASSERT_TRUE(panel_at(312, 100));
    WebKitWebView* view = panel()->web_view();
    auto page = [&](const std::string& body) { return eval_async(view, body); };
    ASSERT_TRUE(pump_until(
        [&] { return page("return document.querySelector('textarea')?.value ?? null;") == joined; }, 30s))
        << page("return document.body.innerText;").dump();

    // The panel takes the card's height, within 120 to 640.
    auto card_height = [&] {
        Json h =
            page("return Math.ceil(document.querySelector('.ocr-card').getBoundingClientRect().height);");
        // The same limits as ocr_resize applies, so a short card still compares equal to a
        // 120-point panel. -1 stands for no measurement and matches no frame height.
        return h.is_number() ? std::clamp(h.get<int>(), 120, 640) : -1;
    };
    // The card is measured afresh in each poll, since it may lay itself out again when the panel
    // changes size.
    EXPECT_TRUE(pump_until([&] { return frame().height == card_height(); }, 20s))
        << frame().height << " vs the card's " << card_height();

    // The same button is clicked twice: the first click pins, the second unpins.
    for (bool on : {true, false}) {
        ASSERT_EQ(page("document.querySelector('[data-testid=\"pin\"]').click(); return true;"), true);
        EXPECT_TRUE(pump_until([&] { return flags().ocr_pinned == on; }, 10s)) << "pinned " << on;
    }

    // Reading again fetches the shown picture from the page's "snip" resource and sends it back as it was.
    {
        std::lock_guard g(lock);
        answer = std::vector<OcrLine>{OcrLine{"Read once more.", Rect{0.05, 0.1, 0.8, 0.08}}};
        // Cleared because the second reading is expected to bring the same bytes as the first; a
        // leftover would make the comparison below pass without any new recognition.
        seen_image.clear();
    }
    ASSERT_EQ(page("document.querySelector('[data-testid=\"again\"]').click(); return true;"), true);
    ASSERT_TRUE(pump_until(
        [&] {
            return page("return document.querySelector('textarea')?.value ?? null;") == "Read once more.";
        },
        30s))
        << page("return document.body.innerText;").dump();
    {
        std::lock_guard g(lock);
        EXPECT_EQ(seen_image, solid_png(8, 4));
    }

    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // A known other text, so the check below can only succeed through the page's copy.
    gtk_clipboard_set_text(board, "before", -1);
    ASSERT_EQ(page("document.querySelector('[data-testid=\"copy\"]').click(); return true;"), true);
    std::string copied;
    EXPECT_TRUE(pump_until([&] {
        // Returns null when the clipboard holds no text; otherwise the string belongs to the
        // caller, and g_free accepts both.
        gchar* text = gtk_clipboard_wait_for_text(board);
        copied = text ? text : "";
        g_free(text);
        return copied == "Read once more.";
    })) << copied;
    EXPECT_TRUE(pump_until([&] { return !mapped("ocr") && !flags().ocr_shown; }, 10s))
        << "Copy & Close hides the panel";
}

TEST_F(OcrPanel, ResizedSmallThePlacementCountsAtLeast240) {
    show_at(100, 100, 200, 50);
    ASSERT_TRUE(panel_at(312, 100));
    // The card page reports its own height whenever it lays out, and a late report would undo the size set
    // here: an empty page leaves the panel to the call below.
    quiet_page();
    ASSERT_TRUE(call(*app, "ocr_resize", Json{{"height", 150}}).first);
    ASSERT_TRUE(sized(150)) << frame().height;
    // Below the anchor when there is no room beside it: 240 points must fit under it, not 150.
    show_at(0, 1080 - 12 - 50 - 200, 1920, 50); // 200 points below: 240 do not fit
    EXPECT_TRUE(panel_at(8, 1080 - 12 - 50 - 200))
        << "level with the anchor; at " << frame().x << "," << frame().y << " " << frame().width << "x"
        << frame().height;
}

TEST_F(OcrPanel, OcrImageAnswersLinesOrTheErrorObject) {
    answer = kTwoLines;
    auto [ok, text] = answer_of(invoke_raw("ocr_image", solid_png(4, 4)));
    EXPECT_TRUE(ok);
    // Each line's box is flattened into the same object as its text, in this key order.
    EXPECT_EQ(text, R"([{"text":"Hello","x":0.1,"y":0.1,"w":0.5,"h":0.3},{"text":"World","x":0.1,"y":0.5,"w":0.6,"h":0.3}])");

    auto [ok2, text2] = answer_of(invoke_raw("ocr_image", std::nullopt));
    EXPECT_FALSE(ok2);
    // ocr_image rejects with an object of code and detail, unlike the shot commands, which reject
    // with a plain string.
    EXPECT_EQ(text2, R"({"code":"failed","detail":"no image"})");

    answer = std::unexpected(PlatformError::unsupported("no models"));
    auto [ok3, text3] = answer_of(invoke_raw("ocr_image", solid_png(4, 4)));
    EXPECT_FALSE(ok3);
    EXPECT_EQ(text3, R"({"code":"unsupported","detail":"no models"})");
    EXPECT_EQ(current(), Json(nullptr)) << "nothing stored";
    EXPECT_EQ(app->host().find("ocr"), nullptr) << "no panel";
}

// The watcher with real presses: grace, inside the panel or the visible look-up panel, pinned, outside.
TEST_F(OcrPanel, OutsidePressesHideThePanelInsidePressesKeepIt) {
    // Covers 1200 to 1500 across and 600 to 800 down, so a press at 1300, 700 is inside it and
    // well clear of the OCR panel.
    HostWindow* lookup = host_window("panel", 1200, 600, 300, 200);
    ASSERT_TRUE(lookup);
    show_at(100, 100, 200, 50); // the panel at 312,100 420x300
    ASSERT_TRUE(panel_at(312, 100));
    listen();
    past_grace();

    // Inside the OCR panel, wherever its page has sized it meanwhile.
    const GdkRectangle at = frame();
    press_at(at.x + at.width / 2, at.y + at.height / 2);
    press_at(1300, 700); // inside the visible look-up panel
    EXPECT_TRUE(flags().ocr_shown);
    EXPECT_TRUE(mapped("ocr"));

    ASSERT_TRUE(call(*app, "ocr_pin", Json{{"on", true}}).first);
    press_at(1000, 900); // outside, pinned
    EXPECT_TRUE(flags().ocr_shown) << "a pinned panel stays";
    ASSERT_TRUE(call(*app, "ocr_pin", Json{{"on", false}}).first);

    // The same point is pressed again once the window is hidden: what protects a press is a
    // visible look-up panel, not one that merely exists.
    gtk_widget_hide(GTK_WIDGET(lookup->gtk_window()));
    ASSERT_TRUE(pump_until([&] { return !mapped("panel"); }));
    press_at(1300, 700); // where the hidden look-up panel was
    EXPECT_TRUE(pump_until([&] { return !flags().ocr_shown && !mapped("ocr"); }, 10s));
    EXPECT_TRUE(pump_until([&] { return got().size() >= 1 && got().back()[0] == "ocr:hidden"; }));
    EXPECT_TRUE(pump_until([&] { return !app->states().snip.ocr_watching; }, 10s)) << "the watcher ends with it";
}

// Quick clicks and touchpad taps: a press of any length outside the panel closes it.
TEST_F(OcrPanel, OutsideClicksOfAnyLengthHideThePanel) {
    // The two shortest presses begin and end within one 50 ms poll interval, so a watcher that
    // only sampled the button's state could miss them.
    for (const char* held : {"0.005", "0.02", "0.06", "0.2"}) {
        SCOPED_TRACE(std::string("held ") + held + " s");
        show_at(100, 100, 200, 50);
        ASSERT_TRUE(panel_at(312, 100));
        past_grace();
        // One xdotool run does press, pause and release, so starting a second process does not
        // lengthen the shortest clicks.
        xdotool({"mousemove", "1000", "900", "mousedown", "1", "sleep", held, "mouseup", "1"});
        EXPECT_TRUE(pump_until([&] { return !flags().ocr_shown && !mapped("ocr"); }, 10s));
        // The old watcher must be gone before the next round; otherwise past_grace() could take
        // its flag for that of the new one, whose grace period starts later.
        ASSERT_TRUE(pump_until([&] { return !app->states().snip.ocr_watching; }, 10s));
    }
}

// Counts this process's threads by the name the kernel reports for each. A thread that ends during
// the walk gives an empty name and is not counted; if the directory cannot be opened the result is
// 0.
int watcher_threads() {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "ocr-watch";
    }
    return n;
}

TEST_F(OcrPanel, OneWatcherServesEveryShownResult) {
    for (int i = 0; i < 3; ++i)
        show_at(100 + 10 * i, 100, 200, 50);
    ASSERT_TRUE(pump_until([&] { return watcher_threads() == 1; }, 10s));
    // A surplus watcher might start a little late, so the count is taken again after a pause.
    pump_for(300ms);
    EXPECT_EQ(watcher_threads(), 1);
    ASSERT_TRUE(call(*app, "ocr_hide").first);
    EXPECT_TRUE(pump_until([&] { return watcher_threads() == 0 && !app->states().snip.ocr_watching; }, 10s));
    show_at(100, 100, 200, 50);
    EXPECT_TRUE(pump_until([&] { return watcher_threads() == 1; }, 10s)) << "a new one after the panel was hidden";
}

TEST_F(OcrPanel, APressHeldWhenTheWatcherStartsNeverCounts) {
    // The button goes down before the watcher exists and stays down beyond the grace period, so
    // only the rule that it counts as down before the first poll can keep the panel open.
    xdotool({"mousemove", "1000", "900", "mousedown", "1"});
    show_at(100, 100, 200, 50);
    past_grace();
    xdotool({"mouseup", "1"});
    pump_for(300ms);
    EXPECT_TRUE(flags().ocr_shown) << "the held press was not a new one";
    press_at(1000, 900);
    EXPECT_TRUE(pump_until([&] { return !flags().ocr_shown; }, 10s)) << "the next press counts";
}

TEST_F(OcrPanel, EscapeHidesThePanelUnlessPinned) {
    show_at(100, 100, 200, 50);
    ASSERT_TRUE(panel_at(312, 100));
    ASSERT_TRUE(call(*app, "ocr_pin", Json{{"on", true}}).first);
    xdotool({"key", "Escape"});
    pump_for(400ms);
    EXPECT_TRUE(flags().ocr_shown) << "Escape is not held for a pinned panel";
    ASSERT_TRUE(call(*app, "ocr_pin", Json{{"on", false}}).first);
    // The key must not be sent before Escape is held again, or it would go elsewhere and the panel
    // would stay.
    ASSERT_TRUE(pump_until([&] { return escape_registered(); }));
    xdotool({"key", "Escape"});
    EXPECT_TRUE(pump_until([&] { return !flags().ocr_shown && !mapped("ocr"); }, 10s));
}

// The shot's pin, OCR and translate commands against a session put in place by hand (display 0 at 100, 50).
class ShotHandOff : public OcrPanel {
protected:
    void SetUp() override {
        OcrPanel::SetUp();
        // Set after the base SetUp, which installs the commands, so the recorders are the last
        // targets put in place.
        app->action_targets().pin_image = [this](Application& a, std::vector<std::uint8_t> bytes,
                                                 std::optional<Rect> box) -> Result<void> {
            std::lock_guard g(lock);
            // The session's state is noted at the moment of the call; that is how a test can tell
            // that the session ended before the pin and not after it.
            pinned.push_back({bytes.size(), box, a.action_targets().flags.snip_active.load(), session_open()});
            if (!pin_error.empty())
                return fail(pin_error);
            return {};
        };
        app->action_targets().show_ocr_result = [this](Application&, OcrHandOff h) {
            // As in the recogniser double, the wait comes before the lock, so a test can look at
            // `handed` while the hand-off is still held.
            gate.wait();
            std::lock_guard g(lock);
            handed.push_back(std::move(h));
        };
    }
    // Replaces whatever session is current and sets the flag with it, so each row of a test starts
    // from the same state, even after the previous command has ended the session.
    void open_session(std::uint64_t seq) {
        app->states().snip.session.with([&](SessionSlot& s) {
            SnipSession session;
            session.seq = seq;
            SnipDisplay d;
            d.rect = Rect{100, 50, 1920, 1080};
            session.displays.push_back(std::move(d));
            s.current = std::move(session);
        });
        flags().snip_active = true;
    }
    bool session_open() {
        return app->states().snip.session.with([](const SessionSlot& s) { return s.current.has_value(); });
    }
    // The header that says where the shot was taken, in points relative to its display. Only the
    // session number varies: it decides whether the box is matched to the open session.
    static std::map<std::string, std::string> box(std::uint64_t seq) {
        return {{"x-box", R"({"i":0,"seq":)" + std::to_string(seq) + R"(,"x":10,"y":20,"w":30,"h":40})"}};
    }

    struct Pinned {
        std::size_t bytes;
        std::optional<Rect> box;
        bool snip_active;
        bool session_open;
    };
    std::vector<Pinned> pinned;
    std::vector<OcrHandOff> handed;
    // When not empty, the pin recorder fails with this text after it has recorded the call.
    std::string pin_error;
};

TEST_F(ShotHandOff, PinEndsTheSessionFirstAndPinsAtTheShotsPlace) {
    struct Row {
        const char* what;
        std::uint64_t box_seq;
        Rect at;
        bool session_after;
    };
    // For session 7 the display's origin is added: 100 + 10 = 110 and 50 + 20 = 70. Number 6 is
    // not the open session, so its offset cannot be resolved: the pin goes to 200, 200, keeps its
    // 30 x 40 size and leaves session 7 open.
    const Row rows[] = {
        {"the open session's box: on its display", 7, {110, 70, 30, 40}, false},
        {"a box of another session: at 200, 200 with its size; the newer session stays", 6, {200, 200, 30, 40}, true},
    };
    for (const Row& r : rows) {
        open_session(7);
        pinned.clear();
        auto [ok, text] = answer_of(invoke_raw("shot_pin", solid_png(30, 40), box(r.box_seq)));
        EXPECT_TRUE(ok) << r.what << ": " << text;
        EXPECT_EQ(text, "null");
        ASSERT_EQ(pinned.size(), 1u) << r.what;
        ASSERT_TRUE(pinned[0].box);
        EXPECT_EQ(pinned[0].box->x, r.at.x) << r.what;
        EXPECT_EQ(pinned[0].box->y, r.at.y) << r.what;
        EXPECT_EQ(pinned[0].box->w, r.at.w) << r.what;
        EXPECT_EQ(pinned[0].box->h, r.at.h) << r.what;
        EXPECT_EQ(pinned[0].session_open, r.session_after) << r.what << ": ended before the pin";
        EXPECT_EQ(session_open(), r.session_after) << r.what;
    }
}

TEST_F(ShotHandOff, UnreadableRequestsAreRejectedAndKeepTheSession) {
    struct Row {
        const char* command;
        std::optional<std::vector<std::uint8_t>> body;
        std::map<std::string, std::string> headers;
        const char* error;
    };
    // The last row has an image but a box without its position and size. Its null error asks for a
    // search in the text, since the message comes from the parser and is not fixed here.
    const Row rows[] = {
        {"shot_pin", std::nullopt, {}, "\"no image\""},
        {"shot_ocr", std::nullopt, {}, "\"no image\""},
        {"shot_translate", std::nullopt, {}, "\"no image\""},
        {"shot_ocr", solid_png(2, 2), {{"x-box", R"({"i":0,"seq":7})"}}, nullptr},
    };
    for (const Row& r : rows) {
        open_session(7);
        auto [ok, text] = answer_of(invoke_raw(r.command, r.body, r.headers));
        EXPECT_FALSE(ok) << r.command;
        if (r.error)
            EXPECT_EQ(text, r.error) << r.command;
        else
            EXPECT_NE(text.find("missing field"), std::string::npos) << text;
        EXPECT_TRUE(session_open()) << r.command << ": the user can try again";
    }
    // A rejected request must not reach the pin or the recognition at all.
    EXPECT_TRUE(pinned.empty());
    EXPECT_TRUE(handed.empty());
}

TEST_F(ShotHandOff, PinRejectsWithThePinsOwnText) {
    open_session(7);
    pin_error = "not available";
    auto [ok, text] = answer_of(invoke_raw("shot_pin", solid_png(30, 40), box(7)));
    EXPECT_FALSE(ok);
    // The pin's message comes back as a JSON string, hence the inner quotes.
    EXPECT_EQ(text, "\"not available\"");
    EXPECT_FALSE(session_open()) << "the session had already ended";
}

TEST_F(ShotHandOff, OcrAndTranslateReplyBeforeRecognitionWithTheShotsSizeAndPlace) {
    struct Row {
        const char* command;
        bool ocr;
        std::optional<std::vector<std::uint8_t>> image;
        std::uint32_t w, h;
    };
    // The pixel size comes from the bytes and not from the box: three bytes that are no image
    // count as 1 x 1, yet they are handed on unchanged and keep the box's 30 x 40 place.
    const Row rows[] = {
        {"shot_ocr", true, solid_png(30, 40), 30, 40},
        {"shot_translate", false, solid_png(30, 40), 30, 40},
        {"shot_ocr", true, std::vector<std::uint8_t>{'n', 'o', 't'}, 1, 1},
    };
    for (const Row& r : rows) {
        open_session(7);
        handed.clear();
        // Closed before the command is sent, so a reply that waited for the recognition could not
        // arrive while the gate is shut.
        gate.close();
        auto [ok, text] = answer_of(invoke_raw(r.command, r.image, box(7)));
        EXPECT_TRUE(ok) << text;
        EXPECT_EQ(text, "null");
        EXPECT_FALSE(session_open()) << "the session ends before the work";
        {
            std::lock_guard g(lock);
            EXPECT_TRUE(handed.empty()) << "answered while the recognition waits";
        }
        gate.release();
        ASSERT_TRUE(pump_until([&] {
            // Taken anew for each poll and dropped in between, so the worker gets its chance to
            // add the hand-off.
            std::lock_guard g(lock);
            return !handed.empty();
        }));
        std::lock_guard g(lock);
        EXPECT_EQ(handed[0].ocr, r.ocr) << r.command;
        EXPECT_EQ(handed[0].width, r.w);
        EXPECT_EQ(handed[0].height, r.h);
        EXPECT_EQ(handed[0].x, 110);
        EXPECT_EQ(handed[0].y, 70);
        EXPECT_EQ(handed[0].w, 30);
        EXPECT_EQ(handed[0].h, 40);
        EXPECT_EQ(handed[0].png, *r.image);
    }
}

// The real flow behind shot_ocr: a recognition failure shows in the panel, not in the reply.
TEST_F(OcrPanel, ShotOcrFailureShowsInThePanelNotTheReply) {
    answer = std::unexpected(PlatformError::failed("engine broke"));
    // No session is open, so number 99 matches nothing: the box's 1, 2 is ignored and the anchor
    // becomes 200, 200 with the size 30 x 40. That puts the panel at 200 + 30 + 12 = 242.
    auto [ok, text] = answer_of(invoke_raw("shot_ocr", solid_png(30, 40), {{"x-box", R"({"i":0,"seq":99,"x":1,"y":2,"w":30,"h":40})"}}));
    EXPECT_TRUE(ok) << text;
    ASSERT_TRUE(panel_at(200 + 30 + 12, 200)) << "at 200, 200: the box names no session";
    ASSERT_TRUE(pump_until([&] { return app->states().snip.ocr_watching.load(); })) << "the pool job has finished";
    Json j = current();
    EXPECT_EQ(j["error"], "Failed(\"engine broke\")");
    EXPECT_EQ(j["width"], 30);
    EXPECT_EQ(j["height"], 40);
}

} // namespace
