// Screenshot OCR and translation the way a user does it: the real shortcut, a drag in the real overlay over
// another program's window showing English text, real Tesseract, the panel beside the region; then an
// outside click and Escape.
#include "e2e/harness.h"
#include "fixtures/test_windows_client.h"
#include "lib/application.h"
#include "settings/state.h"
#include "shortcuts/shortcuts.h"
#include "shortcuts/testing/settings_fixture.h"
#include "snip/session.h"
#include "snip/snip_state.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

class OcrRoad : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        init_gtk();
        s_context = new AppContext(build_context());
    }
    void SetUp() override {
        app = std::make_unique<Application>(*s_context, platform());
        ASSERT_TRUE(app->install_commands());
        fakes::attach_settings(*app, build_default_settings(Capabilities{}));
        app->action_targets().show_lookup_panel = [](Application&, LookupFailure) {};
        auto r = register_shortcuts(*app, Shortcuts{}); // OCR Alt+O, capture and translate Alt+T
        ASSERT_TRUE(r && r->empty());
    }
    void TearDown() override {
        end_snip_session(*app);
        app->action_targets().hide_ocr_panel(*app);
        EXPECT_TRUE(pump_until([&] { return !app->states().snip.ocr_watching; }, 10s));
        pump_for(100ms);
        for (const auto& l : app->host().labels())
            app->host().destroy(l);
        pump_for(50ms);
        app.reset();
    }

    std::uint64_t session() {
        return app->states().snip.session.with(
            [](const SessionSlot& s) { return s.current ? s.current->seq : std::uint64_t{0}; });
    }
    bool mapped(const char* label) {
        HostWindow* w = app->host().find(label);
        return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()));
    }
    GdkRectangle panel_frame() {
        GdkRectangle r{};
        if (HostWindow* w = app->host().find("ocr"))
            if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w->gtk_window())))
                gdk_window_get_frame_extents(g, &r);
        return r;
    }
    Json current() {
        auto [ok, text] = call(*app, "ocr_current");
        return ok ? Json::parse(text) : Json("rejected: " + text);
    }
    void mouse(int x, int y) { xdotool({"mousemove", std::to_string(x), std::to_string(y)}); }
    void key(const std::string& k) { xdotool({"key", k}); }
    void press_at(int x, int y) {
        xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
        pump_for(200ms);
        xdotool({"mouseup", "1"});
    }

    // The first synthetic key of a fresh, loaded desktop is sometimes lost before it reaches any grab:
    // pressed again only while no capture has started.
    void press_shortcut(const std::string& shortcut) {
        mouse(150, 150);
        for (int attempt = 0; attempt < 3; ++attempt) {
            key(shortcut);
            if (pump_until([&] { return session() != 0; }, 10s))
                return;
        }
    }

    // The shortcut, the overlay with the keyboard, and a drag over the text; answers the result's seq.
    std::uint64_t capture_text(const std::string& shortcut, std::uint64_t after) {
        press_shortcut(shortcut);
        EXPECT_TRUE(pump_until([&] { return session() != 0 && mapped("snip-0"); }, 30s)) << shortcut;
        EXPECT_TRUE(pump_until(
            [&] { return gtk_window_has_toplevel_focus(app->host().find("snip-0")->gtk_window()); }));
        auto s = [](int v) { return std::to_string(v); };
        xdotool({"mousemove", s(kX0), s(kY0), "mousedown", "1", "mousemove", s(600), s(260), "mousemove",
                 s(kX1), s(kY1), "mouseup", "1"});
        EXPECT_TRUE(pump_until([&] { return session() == 0; }, 30s)) << "the selection ends the capture";
        std::uint64_t seq = 0;
        EXPECT_TRUE(pump_until(
            [&] {
                Json j = current();
                if (!j.is_object() || j["seq"].get<std::uint64_t>() <= after)
                    return false;
                seq = j["seq"];
                return true;
            },
            60s))
            << "a result arrives";
        return seq;
    }

    static std::string joined(const Json& payload) {
        std::string text;
        for (const auto& l : payload["lines"])
            text += l["text"].get<std::string>() + " ";
        return text;
    }

    static constexpr int kX0 = 205, kY0 = 205, kX1 = 955, kY1 = 315;
    std::unique_ptr<Application> app;
    static inline AppContext* s_context = nullptr;
};

TEST_F(OcrRoad, ShortcutsAndADragShowTheRecognisedTextBesideTheRegion) {
    kr::testing::TestWindows windows(
        {"pattern:text:200,200,800,120:color=ffffff:undecorated:text=Hello_brave_new_world"});
    ASSERT_TRUE(windows.ready());

    // OCR: the panel right of the region, tops aligned, with the recognised line.
    const std::uint64_t first = capture_text("alt+o", 0);
    Json j = current();
    EXPECT_EQ(j["mode"], "ocr");
    EXPECT_TRUE(j["error"].is_null()) << j.dump();
    EXPECT_NE(joined(j).find("Hello brave new world"), std::string::npos) << j.dump();
    EXPECT_EQ(j["width"], kX1 - kX0);
    EXPECT_EQ(j["height"], kY1 - kY0);
    ASSERT_TRUE(pump_until([&] {
        return mapped("ocr") && panel_frame().x == kX1 + 12 && panel_frame().y == kY0;
    })) << panel_frame().x
        << "," << panel_frame().y;

    // The page's events, through a listener in the window (reused from here on).
    HostWindow* panel = app->host().find("ocr");
    ASSERT_TRUE(wait_page(panel->web_view(), "window.__KR__"));
    ASSERT_EQ(eval_async(panel->web_view(), R"(
        window.__got = [];
        for (const event of ['ocr:show', 'ocr:hidden'])
          JSON.parse(await window.webkit.messageHandlers.kr.postMessage({host: 'event|listen', args: {event}}));
        const orig = window.__KR__.emit.bind(window.__KR__);
        window.__KR__.emit = (n, p) => { window.__got.push([n, p]); orig(n, p); };
        return true;)"),
              true);
    auto got = [&] { return eval_async(panel->web_view(), "return window.__got;"); };

    // The payload's image resource is the recognised crop.
    Json size =
        eval_async(panel->web_view(), "const r = await fetch('snip://localhost/' + " + j["image"].dump() +
                                          "); const b = await createImageBitmap(await r.blob());"
                                          " return [b.width, b.height];");
    EXPECT_EQ(size, Json::array({kX1 - kX0, kY1 - kY0})) << size.dump();

    // An outside click after the grace period hides it.
    pump_for(800ms);
    press_at(1500, 900);
    ASSERT_TRUE(pump_until([&] { return !mapped("ocr") && !app->action_targets().flags.ocr_shown; }, 20s));
    ASSERT_TRUE(pump_until([&] { return got().size() == 1; }));
    EXPECT_EQ(got()[0], Json::parse(R"(["ocr:hidden", null])"));

    // Translate: the same road in translate mode; Escape hides it.
    const std::uint64_t second = capture_text("alt+t", first);
    ASSERT_TRUE(pump_until([&] { return mapped("ocr"); }));
    ASSERT_TRUE(pump_until([&] { return got().size() == 2; }));
    Json shown = got()[1];
    EXPECT_EQ(shown[0], "ocr:show");
    EXPECT_EQ(shown[1]["seq"], second);
    EXPECT_EQ(shown[1]["mode"], "translate");
    EXPECT_NE(joined(shown[1]).find("Hello brave new world"), std::string::npos) << shown.dump();
    key("Escape");
    ASSERT_TRUE(pump_until([&] { return !mapped("ocr"); }, 20s)) << "Escape hides the panel";

    // Pinned, Escape leaves it up.
    capture_text("alt+o", second);
    ASSERT_TRUE(pump_until([&] { return mapped("ocr"); }));
    ASSERT_TRUE(call(*app, "ocr_pin", Json{{"on", true}}).first);
    key("Escape");
    pump_for(500ms);
    EXPECT_TRUE(mapped("ocr")) << "a pinned panel stays";
}

// A screenshot's toolbar keys hand the shot on: "o" recognises it, "f" translates it, "t" pins it where it
// was. Each run starts from a desktop of its own steps: the pin hand-off does not follow a translate panel.
class OcrRoadKeys : public OcrRoad {
  protected:
    void run(bool recognise, bool pin);
};

void OcrRoadKeys::run(bool recognise, bool pin) {
    kr::testing::TestWindows windows(
        {"pattern:text:200,200,800,120:color=ffffff:undecorated:text=Hello_brave_new_world"});
    ASSERT_TRUE(windows.ready());
    std::mutex lock;
    std::vector<std::optional<Rect>> pins;
    app->action_targets().pin_image = [&](Application& a, std::vector<std::uint8_t>,
                                          std::optional<Rect> box) -> Result<void> {
        std::lock_guard g(lock);
        pins.push_back(a.action_targets().flags.snip_active ? std::nullopt : box);
        return {};
    };
    auto shot = [&](const std::string& hand_on) {
        press_shortcut("alt+a");
        ASSERT_TRUE(pump_until([&] { return session() != 0 && mapped("snip-0"); }, 30s));
        HostWindow* overlay = app->host().find("snip-0");
        ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(overlay->gtk_window()); }));
        auto page_until = [&](const std::string& expr) {
            return pump_until(
                [&] { return eval_async(overlay->web_view(), "return !!(" + expr + ");") == true; }, 30s);
        };
        mouse(160, 160);
        ASSERT_TRUE(page_until("document.querySelector('.magnifier .color')"));
        auto s = [](int v) { return std::to_string(v); };
        xdotool({"mousemove", s(kX0), s(kY0), "mousedown", "1", "mousemove", s(600), s(260), "mousemove",
                 s(kX1), s(kY1), "mouseup", "1"});
        ASSERT_TRUE(page_until("document.querySelector('.snip.edit')"));
        key(hand_on);
        ASSERT_TRUE(pump_until([&] { return session() == 0 && !mapped("snip-0"); }, 30s)) << hand_on;
    };
    auto result_after = [&](std::uint64_t after) {
        Json j;
        EXPECT_TRUE(pump_until(
            [&] {
                j = current();
                return j.is_object() && j["seq"].get<std::uint64_t>() > after;
            },
            60s));
        return j;
    };

    if (recognise) {
        shot("o");
        Json j = result_after(0);
        EXPECT_EQ(j["mode"], "ocr");
        EXPECT_NE(joined(j).find("Hello brave new world"), std::string::npos) << j.dump();
        EXPECT_TRUE(pump_until([&] {
            return mapped("ocr") && panel_frame().x == kX1 + 12 && panel_frame().y == kY0;
        })) << panel_frame().x
            << "," << panel_frame().y;

        shot("f");
        Json t = result_after(j["seq"]);
        EXPECT_EQ(t["mode"], "translate");
        EXPECT_NE(joined(t).find("Hello brave new world"), std::string::npos) << t.dump();
    }
    if (!pin)
        return;
    shot("t");
    ASSERT_TRUE(pump_until(
        [&] {
            std::lock_guard g(lock);
            return !pins.empty();
        },
        30s));
    std::lock_guard g(lock);
    ASSERT_TRUE(pins[0]) << "the session ended before the pin";
    EXPECT_EQ(pins[0]->x, kX0);
    EXPECT_EQ(pins[0]->y, kY0);
    EXPECT_EQ(pins[0]->w, kX1 - kX0);
    EXPECT_EQ(pins[0]->h, kY1 - kY0);
}

TEST_F(OcrRoadKeys, TheShotKeysRecogniseAndTranslateTheRegion) {
    run(true, false);
}
TEST_F(OcrRoadKeys, TheShotKeyPinsTheRegionAfterTheSessionEnds) {
    run(false, true);
}

// The overlay's web view outlives its sessions and WebKit counts clicks per view: a session's first press
// within the double-click time of the previous session's press was a second click, and the drag's release
// a double click that saved the shot instead of handing it on. The double-click time is stretched so that
// every session's press falls within it, as it did now and then when the sessions followed quickly.
TEST_F(OcrRoadKeys, ASessionsFirstDragIsNoDoubleClickWithThePreviousSessionsPress) {
    GtkSettings* gtk = gtk_settings_get_default();
    gint before = 0;
    g_object_get(gtk, "gtk-double-click-time", &before, nullptr);
    g_object_set(gtk, "gtk-double-click-time", 600000, nullptr);
    run(true, true);
    g_object_set(gtk, "gtk-double-click-time", before, nullptr);
}

} // namespace
