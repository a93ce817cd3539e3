// Registration, the Escape hotkey, the press handler and the pause, against a fake system side.
#include "shortcuts/shortcuts.h"

#include "actions/action_targets.h"
#include "base/main_thread.h"
#include "lib/application.h"
#include "shortcuts/hotkey_facility.h"
#include "shortcuts/testing/fake_backend.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>

using namespace kr;

namespace {

// The count shows that a command answered exactly once; the text is the reply as raw JSON, so a
// void success reads "null".
struct Answer {
    int count = 0;
    bool ok = false;
    std::string text;
};

// For texts known to parse, as the result is dereferenced unchecked. Spellings of one hotkey, such
// as "Alt+D" and "Option+KeyD", give the same id.
std::uint32_t id_of(const char* text) {
    return hotkey_id(*parse_accelerator(text));
}

Shortcuts none() {
    Shortcuts s;
    for (auto& t : s.by_action)
        t.clear();
    return s;
}

// Starts from all-empty texts, so a test registers exactly the fields it lists.
Shortcuts with(std::initializer_list<std::pair<ShortcutAction, const char*>> texts) {
    Shortcuts s = none();
    for (auto [a, t] : texts)
        s.by_action[std::size_t(a)] = t;
    return s;
}

// Runs everything on one thread without pumping the main loop: the fake system side answers at
// once, and each test can compare what it grabbed with what the application recorded.
class ShortcutsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        gtk_init(nullptr, nullptr); // the window host of an Application needs a display
        // The tests never run the loop, so work meant for the main thread has to run in place;
        // this marks the present thread as that one.
        mark_main_thread();
        s_context = new AppContext(build_context());
    }
    void SetUp() override {
        app = std::make_unique<Application>(*s_context, platform());
        // Installed before the first registration, so that no key is grabbed on the real display.
        // The shared record stays readable through this pointer.
        fake = fakes::install_fake_hotkeys(app->hotkeys());
        ActionTargets& t = app->action_targets();
        // Reads `current` anew at each call, so a test decides what a resume will register by
        // assigning it beforehand.
        t.current_settings = [this](Application&) {
            Settings s = build_default_settings(Capabilities{});
            s.shortcuts = current;
            return s;
        };
        // Every cancel records its name and ends its mode, as the real ones do.
        auto cancel = [this](const char* name, std::atomic<bool>* flag) {
            // The closure keeps a pointer into the flags of this Application's action targets, so
            // it may not outlive `app`.
            return [this, name, flag](Application& a) {
                calls.push_back(name);
                if (flag)
                    flag->store(false);
                // Comes after the flag is cleared: the sync looks at the modes left in front and
                // would otherwise keep Escape.
                sync_escape_hotkey(a);
            };
        };
        ModeFlags& f = t.flags;
        t.cancel_countdown = cancel("cancel_countdown", &f.countdown);
        // Set-up and bar end together, so a recording counts as one layer for Escape whichever of
        // the two flags is set.
        t.cancel_recording_ui = [this](Application& a) {
            calls.push_back("cancel_recording_ui");
            a.action_targets().flags.rec_setup = false;
            a.action_targets().flags.rec_bar = false;
            sync_escape_hotkey(a);
        };
        t.end_snip_session = cancel("end_snip_session", &f.snip_active);
        t.hide_lookup_panel = cancel("hide_lookup_panel", &f.panel_visible);
        t.hide_ocr_panel = cancel("hide_ocr_panel", &f.ocr_shown);
        // A scrolling capture has no mode flag here; the program asks this function, hence the
        // separate long_active.
        t.long_session_active = [this](Application&) { return long_active; };
        t.cancel_long_shot = [this](Application& a) {
            calls.push_back("cancel_long_shot");
            long_active = false;
            sync_escape_hotkey(a);
        };
        // Records the argument too, so that a look-up started by a shortcut can be told from an
        // automatic one.
        t.spawn_selection_lookup = [this](Application&, bool automatic) {
            calls.push_back(automatic ? "lookup automatic" : "lookup");
        };
        t.toggle_pins_visible = [this](Application&) { calls.push_back("toggle_pins_visible"); };
    }

    // Looks at the system side, while registered() below copies the application's own table. The
    // two must agree for user shortcuts, but Escape appears only in the first.
    bool escape_held() const { return fake->grabbed.contains(kEscapeId); }
    std::map<std::uint32_t, ShortcutAction> registered() {
        return app->states().registered.with([](const RegisteredHotkeys& r) {
            return std::map<std::uint32_t, ShortcutAction>(r.by_id.begin(), r.by_id.end());
        });
    }
    // Calls the handler directly, whether or not the key is grabbed, so it also tests what the
    // handler does with an id it doesn't know.
    void press(std::uint32_t id) { on_shortcut(*app, id, true); }

    std::shared_ptr<Answer> pause(Json args);

    static inline AppContext* s_context = nullptr;
    std::unique_ptr<Application> app;
    std::shared_ptr<fakes::FakeHotkeys::Shared> fake;
    Shortcuts current = none();
    bool long_active = false;
    std::vector<std::string> calls;
};

} // namespace

TEST_F(ShortcutsTest, AllTextsEmptyRegistersNothing) {
    auto r = register_shortcuts(*app, none());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(fake->grabbed.empty());
    EXPECT_TRUE(registered().empty());
}

TEST_F(ShortcutsTest, RegistersEveryFieldUnderItsActionNumber) {
    auto r = register_shortcuts(*app, default_shortcuts());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    auto reg = registered();
    // Nineteen fields with one empty text leave eighteen hotkeys, and an empty text is no error.
    EXPECT_EQ(reg.size(), 18u); // `multi` has no default shortcut
    EXPECT_EQ(reg.at(id_of("Alt+D")), ShortcutAction::Lookup);
    EXPECT_EQ(reg.at(id_of("Alt+E")), ShortcutAction::Audio);
    EXPECT_EQ(fake->grabbed.size(), 18u);
}

TEST_F(ShortcutsTest, AnUnreadableOrDuplicateTextFailsAndKeepsThePreviousRegistrations) {
    // Each row names the one error expected. For a duplicate it is the later field: Lookup has
    // "Alt+D", so Capture's "alt + d" is at fault. In the last row Snip's duplicate comes before
    // Perf's unreadable text and hides it.
    const struct {
        Shortcuts shortcuts;
        ShortcutError error;
    } rows[] = {
        {with({{ShortcutAction::Snip, "Alt+"}}), {ShortcutAction::Snip, "invalid"}},
        {with({{ShortcutAction::Snip, "D+Alt"}}), {ShortcutAction::Snip, "invalid"}},
        {with({{ShortcutAction::Snip, "Alt+Shift"}}), {ShortcutAction::Snip, "invalid"}},
        {with({{ShortcutAction::Lookup, "Alt+D"}, {ShortcutAction::Capture, "alt + d"}}),
         {ShortcutAction::Capture, "duplicate"}},
        {with({{ShortcutAction::Lookup, "Option+KeyD"}, {ShortcutAction::Audio, "ALT+D"}}),
         {ShortcutAction::Audio, "duplicate"}},
        // The first problem in field order is the one reported.
        {with({{ShortcutAction::Input, "Alt+X"},
               {ShortcutAction::Snip, "Alt+X"},
               {ShortcutAction::Perf, "Bad"}}),
         {ShortcutAction::Snip, "duplicate"}},
    };
    // The registration that must survive every row below. All texts are checked before anything is
    // unregistered, so Alt+F stays both grabbed and recorded.
    ASSERT_TRUE(register_shortcuts(*app, with({{ShortcutAction::Pins, "Alt+F"}})));
    for (const auto& row : rows) {
        auto r = register_shortcuts(*app, row.shortcuts);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error) << action_name(row.error.which) << " " << row.error.reason;
        EXPECT_EQ(fake->grabbed, std::set<std::uint32_t>{id_of("Alt+F")});
        EXPECT_EQ(registered().size(), 1u);
    }
}

TEST_F(ShortcutsTest, AnActionBoundToBareEscapeIsRefusedAsInvalid) {
    for (const char* text : {"Escape", "Esc", "escape"}) {
        auto r = register_shortcuts(*app, with({{ShortcutAction::Ocr, text}}));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), (ShortcutError{ShortcutAction::Ocr, "invalid"}));
    }
    // With a modifier Escape is an ordinary hotkey.
    EXPECT_TRUE(register_shortcuts(*app, with({{ShortcutAction::Ocr, "Shift+Escape"}})));
}

TEST_F(ShortcutsTest, ACombinationHeldElsewhereIsTakenAndTheOthersStillWork) {
    // Marked before the registration, so the fake refuses this one grab of the eighteen and
    // seventeen remain.
    fake->held_elsewhere.insert(id_of("Alt+A"));
    auto r = register_shortcuts(*app, default_shortcuts());
    ASSERT_TRUE(r);
    // A refused grab is no failure of the whole pass: the call succeeds and lists the action as
    // "taken".
    EXPECT_EQ(*r, (std::vector<ShortcutError>{{ShortcutAction::Snip, "taken"}}));
    EXPECT_FALSE(registered().contains(id_of("Alt+A")));
    EXPECT_EQ(registered().size(), 17u);
    press(id_of("Alt+D"));
    EXPECT_EQ(calls, (std::vector<std::string>{"lookup"}));
}

TEST_F(ShortcutsTest, ASecondPassReplacesTheFirstOne) {
    ASSERT_TRUE(register_shortcuts(*app, with({{ShortcutAction::Lookup, "Alt+D"}})));
    ASSERT_TRUE(register_shortcuts(*app, with({{ShortcutAction::Lookup, "Alt+K"}})));
    EXPECT_EQ(fake->grabbed, std::set<std::uint32_t>{id_of("Alt+K")});
    // The old key is gone from the application's table as well, so even a late press of it runs
    // nothing.
    press(id_of("Alt+D"));
    EXPECT_TRUE(calls.empty());
}

TEST_F(ShortcutsTest, EscapeIsHeldOnlyWhileACancellableModeIsInFront) {
    ModeFlags& f = app->action_targets().flags;
    const struct {
        const char* mode;
        std::function<void(bool)> set;
        bool wanted_when_set;
    } rows[] = {
        {"capture overlay", [&](bool on) { f.snip_active = on; }, true},
        {"countdown", [&](bool on) { f.countdown = on; }, true},
        {"recording set-up", [&](bool on) { f.rec_setup = on; }, true},
        {"recording bar", [&](bool on) { f.rec_bar = on; }, true},
        {"look-up panel", [&](bool on) { f.panel_visible = on; }, true},
        {"pinned look-up panel",
         [&](bool on) {
             // Both flags are set, so the row describes a visible panel that is pinned. Being
             // pinned takes it out of the modes Escape cancels.
             f.panel_visible = on;
             f.panel_pinned = on;
         },
         false},
        {"OCR card", [&](bool on) { f.ocr_shown = on; }, true},
        {"pinned OCR card",
         [&](bool on) {
             f.ocr_shown = on;
             f.ocr_pinned = on;
         },
         false},
        {"scrolling capture", [&](bool on) { long_active = on; }, true},
        {"clipboard popup", [&](bool on) { f.clip_visible = on; }, false},
    };
    for (const auto& row : rows) {
        // Every row starts and ends with no mode set, so the grab seen in between comes from that
        // row's mode alone.
        sync_escape_hotkey(*app);
        EXPECT_FALSE(escape_held()) << row.mode;
        row.set(true);
        sync_escape_hotkey(*app);
        EXPECT_EQ(escape_held(), row.wanted_when_set) << row.mode;
        // Escape is kept out of the table of user shortcuts, so a settings change can't mistake it
        // for an action.
        EXPECT_FALSE(registered().contains(kEscapeId)) << "Escape is never a user shortcut";
        row.set(false);
        sync_escape_hotkey(*app);
        EXPECT_FALSE(escape_held()) << row.mode;
    }
}

TEST_F(ShortcutsTest, ARegistrationPassDuringACaptureKeepsEscape) {
    ASSERT_TRUE(register_shortcuts(*app, default_shortcuts()));
    app->action_targets().flags.snip_active = true;
    sync_escape_hotkey(*app);
    ASSERT_TRUE(escape_held());
    // A settings save while the overlay is open unregisters everything and registers again.
    ASSERT_TRUE(register_shortcuts(*app, with({{ShortcutAction::Snip, "Alt+B"}})));
    // The pass dropped Escape with all other hotkeys, then took it again because snip_active was
    // still set.
    EXPECT_TRUE(escape_held());
    press(kEscapeId);
    EXPECT_EQ(calls, (std::vector<std::string>{"end_snip_session"}));
    EXPECT_FALSE(escape_held());
}

TEST_F(ShortcutsTest, EscapeCancelsTheFrontModeFirstAndOneLayerPerPress) {
    ModeFlags& f = app->action_targets().flags;
    // All six layers are up at once, so the order of the recorded names is the handler's order of
    // precedence and not the order in which the flags were set.
    f.countdown = true;
    f.rec_bar = true;
    f.snip_active = true;
    f.panel_visible = true;
    f.ocr_shown = true;
    long_active = true;
    sync_escape_hotkey(*app);
    const std::vector<std::string> order = {"cancel_countdown",  "cancel_recording_ui", "end_snip_session",
                                            "hide_lookup_panel", "hide_ocr_panel",      "cancel_long_shot"};
    // Each press may run one cancel only: after press i there must be i + 1 names, the last being
    // order[i]. The cancel ends its own layer, which brings the next to the front.
    for (std::size_t i = 0; i < order.size(); ++i) {
        ASSERT_TRUE(escape_held()) << "Escape stays while a layer remains: " << order[i];
        press(kEscapeId);
        ASSERT_EQ(calls.size(), i + 1);
        EXPECT_EQ(calls.back(), order[i]);
    }
    EXPECT_FALSE(escape_held());
}

TEST_F(ShortcutsTest, EscapeWithOnlyAPinnedPanelLetsTheKeyGo) {
    ModeFlags& f = app->action_targets().flags;
    f.panel_visible = true;
    sync_escape_hotkey(*app);
    ASSERT_TRUE(escape_held());
    // Set without a sync, so Escape is still held though nothing can be cancelled any more. The
    // press itself must then release the key, or it would stay taken from other programs.
    f.panel_pinned = true; // pinned after Escape was taken
    press(kEscapeId);
    EXPECT_TRUE(calls.empty()) << "the pinned panel stays";
    EXPECT_FALSE(escape_held());
}

TEST_F(ShortcutsTest, APressRunsItsActionAndAReleaseRunsNothing) {
    ASSERT_TRUE(register_shortcuts(
        *app, with({{ShortcutAction::Lookup, "Alt+D"}, {ShortcutAction::PinToggle, "Alt+H"}})));
    on_shortcut(*app, id_of("Alt+D"), false);
    EXPECT_TRUE(calls.empty());
    // Goes through the handler the facility gave its backend, which checks the link from there to
    // on_shortcut; press() skips it.
    fake->handler(id_of("Alt+D"), true); // through the facility's handler, as the system delivers it
    fake->handler(id_of("Alt+D"), false);
    press(id_of("Alt+H"));
    press(id_of("Alt+Q")); // not registered
    EXPECT_EQ(calls, (std::vector<std::string>{"lookup", "toggle_pins_visible"}));
}

// The answer is shared with the responder, so it stays valid however long the command keeps that.
// Callers read it at once, without running the loop.
std::shared_ptr<Answer> ShortcutsTest::pause(Json args) {
    auto a = std::make_shared<Answer>();
    Invoke inv{"pause_shortcuts", "settings", std::move(args), Responder([a](bool ok, std::string text) {
                   ++a->count;
                   a->ok = ok;
                   a->text = std::move(text);
               })};
    EXPECT_TRUE(app->commands().dispatch(std::move(inv)));
    return a;
}

TEST_F(ShortcutsTest, PauseDropsEveryHotkeyAndResumeRegistersTheCurrentOnes) {
    // This fixture doesn't install the application's commands, so a test that dispatches
    // `pause_shortcuts` registers it first.
    ASSERT_TRUE(register_shortcut_commands(*app));
    current = with({{ShortcutAction::Lookup, "Alt+D"}});
    ASSERT_TRUE(register_shortcuts(*app, current));
    app->action_targets().flags.countdown = true;
    sync_escape_hotkey(*app);

    auto a = pause(Json{{"paused", true}});
    EXPECT_EQ(a->count, 1);
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->text, "null");
    EXPECT_TRUE(fake->grabbed.empty()) << "not even Escape";
    EXPECT_TRUE(registered().empty());
    // The press is handed in although nothing is grabbed: the pause must also empty the table, or
    // the handler would still find Lookup.
    press(id_of("Alt+D"));
    EXPECT_TRUE(calls.empty());

    a = pause(Json{{"paused", false}});
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(registered().size(), 1u);
    // Nothing cleared the countdown during the pause, so the registration pass of the resume ends
    // by taking Escape again.
    EXPECT_TRUE(escape_held()) << "the countdown is still up";
    press(id_of("Alt+D"));
    EXPECT_EQ(calls, (std::vector<std::string>{"lookup"}));
}

TEST_F(ShortcutsTest, PauseWithoutABooleanIsRejectedByTheArgumentReader) {
    ASSERT_TRUE(register_shortcut_commands(*app));
    // No `paused` key at all. The error comes back as a JSON string, which is why the expected
    // text is passed through dump() and compared with its quotes.
    auto a = pause(Json::object());
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->text,
              Json("invalid args `paused` for command `pause_shortcuts`: command pause_shortcuts missing "
                   "required key paused")
                  .dump());
    // A string isn't converted to a boolean; the command is refused with a single answer.
    a = pause(Json{{"paused", "yes"}});
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->count, 1);
}

TEST_F(ShortcutsTest, DestroyingTheSettingsWindowEndsAPause) {
    ASSERT_TRUE(register_shortcut_commands(*app));
    current = with({{ShortcutAction::Lookup, "Alt+D"}});
    ASSERT_TRUE(register_shortcuts(*app, current));
    pause(Json{{"paused", true}});
    ASSERT_TRUE(fake->grabbed.empty());
    // Closing may only have been requested and focus comes and goes while the page still records,
    // so none of these events may end the pause.
    for (WindowEvent e : {WindowEvent::CloseRequested, WindowEvent::FocusIn, WindowEvent::FocusOut}) {
        on_app_window_event(*app, e);
        EXPECT_TRUE(fake->grabbed.empty()) << "only the destruction counts";
    }
    // The pause ends without a resume command, and the shortcuts come from the current settings:
    // exactly Alt+D, with no Escape since no mode is in front.
    on_app_window_event(*app, WindowEvent::Destroyed);
    EXPECT_EQ(fake->grabbed, std::set<std::uint32_t>{id_of("Alt+D")});
}
