// The window host end to end: real windows under Xvfb, the embedded page bundle, the command bridge, raw
// bodies, events, the navigation lock.
#include "e2e/harness.h"
#include "lib/setup.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <set>
#include <fstream>

using namespace kr;
using namespace kr::e2e;
namespace fs = std::filesystem;

namespace {

class Host : public ::testing::Test {
protected:
    // GTK has to be running before the application is built. The echo command is added once here
    // because the application, and so its command table, is shared by the tests.
    static void SetUpTestSuite() {
        init_gtk();
        s_context = new AppContext(build_context());
        s_app = new Application(*s_context, platform());
        ASSERT_TRUE(s_app->install_commands());
        load_settings(*s_app);
        // A raw-body command that echoes what the host delivered.
        ASSERT_TRUE(s_app->commands().add({"test_raw_echo", CommandKind::Async, Owner::Capture, BodyKind::Raw},
                                          [](Invoke&& inv) {
                                              // The empty check also guards the `bytes[0]` read
                                              // below. Its message, "no image", is what the
                                              // raw-body test expects for a zero-length body.
                                              const RawBody* b = inv.body();
                                              if (!b || b->bytes.empty()) return inv.responder.reject_message("no image");
                                              Json headers = Json::object();
                                              for (const auto& [k, v] : b->headers) headers[k] = v;
                                              // Only the size and the first byte go back, so a
                                              // body of many megabytes can be checked without
                                              // echoing it.
                                              inv.responder.resolve(Json{{"size", b->bytes.size()},
                                                                         {"first", b->bytes[0]},
                                                                         {"headers", headers},
                                                                         {"window", inv.window}});
                                          }));
    }
    // Deletes in reverse order of construction, because the application was built on the context.
    static void TearDownTestSuite() {
        delete s_app;
        delete s_context;
    }
    void TearDown() override {
        // Closes whatever a test left open, so the next one can use the same labels again. The
        // short pump lets the main loop handle work that the destruction queued.
        for (const auto& l : s_app->host().labels()) s_app->host().destroy(l);
        pump_for(std::chrono::milliseconds(50));
    }

    // Opens a 640 by 480 window on one page of the bundle, with `view` choosing the page through
    // the query string. By default it returns only after `#app` has children, so callers can run
    // script at once. The painting test relies on this exact size when it samples the screen.
    static HostWindow* open(const std::string& label, const std::string& view, bool wait_render = true) {
        WindowOptions o;
        o.label = label;
        o.url = "index.html?view=" + view;
        o.title = label;
        o.width = 640;
        o.height = 480;
        HostWindow* w = s_app->host().create_window(o);
        EXPECT_NE(w, nullptr);
        if (wait_render)
            EXPECT_TRUE(wait_page(w->web_view(), "window.__KR__ && document.querySelector('#app') && "
                                                 "document.querySelector('#app').children.length > 0"));
        return w;
    }

    // Owned by the fixture from SetUpTestSuite to TearDownTestSuite. They are static because gtest
    // makes a new fixture object for each test.
    static inline AppContext* s_context = nullptr;
    static inline Application* s_app = nullptr;
};

// The `%s` takes a JavaScript object literal, not JSON, so unquoted keys and expressions are
// allowed. The host answers with JSON text, which is parsed in the page so that the test gets an
// object back.
const char* kInvoke = "return JSON.parse(await window.webkit.messageHandlers.kr.postMessage(%s));";

// The finished script must fit in 4095 characters, since snprintf cuts off anything longer. Large
// payloads are therefore written as expressions that the page expands, such as `'x'.repeat(40 <<
// 20)`.
std::string invoke_js(const std::string& message) {
    char buf[4096];
    std::snprintf(buf, sizeof buf, kInvoke, message.c_str());
    return buf;
}

} // namespace

TEST_F(Host, PageComesFromTheEmbeddedTableAndIsRenderedOnScreen) {
    HostWindow* w = open("settings", "settings");
    EXPECT_EQ(std::string(webkit_web_view_get_uri(w->web_view())), "app://localhost/index.html?view=settings");
    Json view = eval_async(w->web_view(), "return document.documentElement.dataset.view;");
    EXPECT_EQ(view, "settings");
    // The page asked the host for the version and shows it.
    EXPECT_TRUE(wait_page(w->web_view(), "document.body.textContent.includes('0.1.18')"));

    // load-finished is not enough on a cold machine: wait for real pixels inside the window.
    int x = 0, y = 0;
    // The origin is in root window coordinates, the same ones grab_screen() uses for its pixels.
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())), &x, &y);
    Screen shot;
    bool painted = pump_until(
        [&] {
            // Assigned to the outer variable so that the last grab, painted or not, is still there
            // to be saved below.
            shot = grab_screen();
            if (shot.rgba.empty()) return false;
            std::set<std::uint32_t> colours;
            // Every fourth pixel in both directions is enough: 160 by 120 samples when the window
            // is fully on the screen. The bounds against the screen size keep the index inside the
            // buffer when the window hangs over the right or bottom edge.
            for (int yy = y; yy < y + 480 && yy < shot.height; yy += 4)
                for (int xx = x; xx < x + 640 && xx < shot.width; xx += 4) {
                    // Rows lie one after another at four bytes a pixel. On a screen 1000 wide, the
                    // pixel at x 3, y 2 starts at byte (2 * 1000 + 3) * 4 = 8012.
                    const auto* p = &shot.rgba[(std::size_t(yy) * shot.width + xx) * 4];
                    // Packs red, green and blue into one number and leaves alpha out, so pixels
                    // that differ only in alpha count as one colour.
                    colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
                }
            return colours.size() > 3; // text and background, not one flat colour
        },
        std::chrono::seconds(20));
    const char* dir = std::getenv("KR_ARTIFACTS");
    // Saved before the expectation, so a failed run leaves a picture of what was on the screen.
    save_png(shot, std::string(dir ? dir : KR_BINARY_DIR) + "/host-settings-window.png");
    EXPECT_TRUE(painted) << "the page never painted its window";
}

TEST_F(Host, CommandsResolveWithTheirJsonAndRejectWithTheirErrorValue) {
    HostWindow* w = open("settings", "settings");
    // The value is turned back into text in the page so that the order of its members can be
    // checked too, and `ok` is appended after a bar.
    Json info = eval_async(w->web_view(), "const t = await window.webkit.messageHandlers.kr.postMessage("
                                          "{cmd:'platform_info',args:{}}); const r = JSON.parse(t);"
                                          "return JSON.stringify(r.value) + '|' + r.ok;");
    ASSERT_TRUE(info.is_string()) << info.dump();
    std::string text = info.get<std::string>();
    // Stops at the `osVersion` key, so the test does not depend on the system it runs on.
    EXPECT_TRUE(text.starts_with("{\"os\":\"linux\",\"osVersion\":")) << text;
    EXPECT_NE(text.find("\"keyStyle\":\"pc\",\"capabilities\":{\"localTranslate\":"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("|true")) << text;

    Json missing = eval_async(w->web_view(), invoke_js("{cmd:'no_such_command',args:{}}"));
    EXPECT_EQ(missing, (Json{{"ok", false}, {"error", "Command no_such_command not found"}}));

    // A wrong argument type is reported as a plain string naming the argument and the command.
    Json bad_args = eval_async(w->web_view(), invoke_js("{cmd:'open_permission_settings',args:{id:7}}"));
    EXPECT_EQ(bad_args["error"],
              "invalid args `id` for command `open_permission_settings`: invalid type: integer `7`, expected a string");

    // With a string `id` the arguments are accepted, and the error is now an object with a code
    // and a detail. The page must receive it as an object, not flattened to text.
    Json object_error = eval_async(w->web_view(), invoke_js("{cmd:'open_permission_settings',args:{id:'x'}}"));
    EXPECT_EQ(object_error["error"], (Json{{"code", "failed"}, {"detail", "unknown permission x"}}));

    // Messages with `host` instead of `cmd` ask for the host's own operations, named as area and
    // operation. This page is refused `window|close` but is answered for `app|version`, so the
    // permission depends on the operation.
    Json acl = eval_async(w->web_view(), invoke_js("{host:'window|close',args:{}}"));
    EXPECT_EQ(acl["error"], "Command window|close not allowed by ACL");
    Json version = eval_async(w->web_view(), invoke_js("{host:'app|version',args:{}}"));
    EXPECT_EQ(version["value"], "0.1.18");
}

// A member of the wrong kind used to throw inside the script-message callback and end the program.
TEST_F(Host, AMenuPopupWithMalformedItemsIsRejectedNotACrash) {
    HostWindow* w = open("settings", "settings");
    struct Case {
        const char* items;
        const char* error;
    };
    // The items are JavaScript source, pasted into the message as they stand. An explicit
    // `enabled:null` is an error, not the same as leaving it out, and the submenu cases show that
    // nested items are checked as well. The last case builds 200 nested levels in the page to
    // reach the depth limit.
    const Case cases[] = {
        {"[{type:'item',id:'1',text:5}]", "menu item `text` must be a string"},
        {"[{type:7,text:'Copy'}]", "menu item `type` must be a string"},
        {"[{type:'check',text:'On',checked:'yes'}]", "menu item `checked` must be a boolean"},
        {"[{type:'item',text:'Copy',enabled:null}]", "menu item `enabled` must be a boolean"},
        {"[{type:'submenu',text:'More',items:[{text:{}}]}]", "menu item `text` must be a string"},
        {"[{type:'submenu',text:'More',items:'x'}]", "menu items must be an array"},
        {"[3]", "menu item must be an object"},
        {"'x'", "menu items must be an array"},
        {"(() => { let a = []; for (let i = 0; i < 200; ++i) a = [{type:'submenu',text:'s',items:a}]; return a; })()",
         "menu nested too deeply"},
    };
    for (const auto& c : cases) {
        Json r = eval_async(w->web_view(), invoke_js(std::string("{host:'menu|popup',args:{items:") + c.items + "}}"));
        EXPECT_EQ(r, (Json{{"ok", false}, {"error", c.error}})) << c.items;
    }
}

// The context menus attached to this view that still exist.
std::vector<GtkMenu*> menus_of(WebKitWebView* view) {
    // GTK puts each menu in a popup toplevel of its own, so menus are found by looking at the
    // child of every toplevel. The attach widget then tells this view's menus from those of other
    // views.
    std::vector<GtkMenu*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWidget* child = GTK_IS_WINDOW(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
        if (child && GTK_IS_MENU(child) && gtk_menu_get_attach_widget(GTK_MENU(child)) == GTK_WIDGET(view))
            out.push_back(GTK_MENU(child));
    }
    // Frees only the list cells. The windows in the list still belong to GTK.
    g_list_free(all);
    return out;
}

// Every right-click builds a menu: once it is chosen from or dismissed it must be gone, not kept for the
// life of the window.
TEST_F(Host, AContextMenuAnswersOnceAndIsGoneAfterAChoiceOrADismissal) {
    HostWindow* w = open("settings", "settings");
    struct Case {
        bool choose;
        Json answer;
    };
    // Both rounds use the same window, so the second also shows that a menu can be opened again
    // after the first has gone. The answer is the chosen item's id as a string, or null on
    // dismissal.
    for (const auto& c : {Case{true, "2"}, Case{false, nullptr}}) {
        // The promise is stored and not awaited, because it settles only once the menu is
        // answered. Awaiting it here would hold the script until its timeout, before the test
        // could touch the menu.
        eval_async(w->web_view(), R"(
            window.__menuReply = window.webkit.messageHandlers.kr.postMessage({host: 'menu|popup', args: {items: [
                {type: 'item', id: '1', text: 'Copy'}, {type: 'separator'}, {type: 'item', id: '2', text: 'Close'}]}});
            return null;)");
        ASSERT_TRUE(pump_until([&] { return menus_of(w->web_view()).size() == 1; }));
        GtkMenu* menu = menus_of(w->web_view())[0];
        if (c.choose) {
            GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
            // The separator is a child too, so Copy is 0, the separator 1 and Close 2. The
            // expected "2" is Close's id, not this position.
            gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), GTK_WIDGET(g_list_nth_data(items, 2)), TRUE);
            g_list_free(items);
        } else {
            // Closes the menu without activating an item, as a dismissal does.
            gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
        }
        Json r = eval_async(w->web_view(), "return JSON.parse(await window.__menuReply);");
        EXPECT_EQ(r, (Json{{"ok", true}, {"value", c.answer}})) << c.choose;
        // The menu may go a little after its answer arrives, so this polls instead of checking
        // once.
        EXPECT_TRUE(pump_until([&] { return menus_of(w->web_view()).empty(); }, std::chrono::seconds(20)))
            << "the menu outlived its answer";
    }
}

// A hidden window has nowhere to show a menu: the page hears "nothing chosen" at once instead of waiting
// for a dismissal that can never come.
TEST_F(Host, AContextMenuThatCannotBeShownAnswersNothingChosen) {
    WindowOptions o;
    o.label = "panel";
    o.url = "index.html?view=panel";
    o.visible = false;
    HostWindow* w = s_app->host().create_window(o);
    ASSERT_NE(w, nullptr);
    // Waits only for the bridge object, since nothing has to be drawn in a window that stays
    // hidden.
    ASSERT_TRUE(wait_page(w->web_view(), "window.__KR__ !== undefined"));
    Json r = eval_async(w->web_view(), invoke_js("{host:'menu|popup',args:{items:[{type:'item',id:'1',text:'Copy'}]}}"),
                        std::chrono::seconds(5));
    // The same reply as for a dismissed menu, so a page needs no separate case for it.
    EXPECT_EQ(r, (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(menus_of(w->web_view()).empty());
}

TEST_F(Host, RawBodyCommandsReceiveTheirBytesAndHeaders) {
    HostWindow* w = open("snip-0", "snip");
    // The last part of the address is the command name. `x-box` holds JSON, but it travels as
    // plain header text and must arrive character for character.
    Json r = eval_async(w->web_view(), R"(
        const res = await fetch('kr-ipc://localhost/test_raw_echo', {method: 'POST',
            body: new Uint8Array([137, 80, 78, 71, 1, 2]),
            headers: {'x-action': 'save', 'x-box': '{"i":0,"seq":3,"x":1,"y":2,"w":3,"h":4}', 'x-stamp': '2026-05-01 09.30.05'}});
        return await res.json();)");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["value"]["size"], 6);
    EXPECT_EQ(r["value"]["first"], 137);
    // The page sent no label, so this one comes from the host, which knows the window the request
    // came from.
    EXPECT_EQ(r["value"]["window"], "snip-0");
    EXPECT_EQ(r["value"]["headers"]["x-action"], "save");
    EXPECT_EQ(r["value"]["headers"]["x-box"], "{\"i\":0,\"seq\":3,\"x\":1,\"y\":2,\"w\":3,\"h\":4}");
    EXPECT_EQ(r["value"]["headers"]["x-stamp"], "2026-05-01 09.30.05");

    // A rejected raw command still answers with a readable JSON body, in the same `ok` and `error`
    // form as the message path.
    Json empty = eval_async(w->web_view(), R"(
        const res = await fetch('kr-ipc://localhost/test_raw_echo', {method: 'POST', body: new Uint8Array([])});
        return await res.json();)");
    EXPECT_EQ(empty, (Json{{"ok", false}, {"error", "no image"}}));
}

// A reloaded document used to go on calling commands (saving settings) for minutes: every message now
// carries the number of the load that made its document, and only the current one is answered.
TEST_F(Host, ADocumentThatWasReloadedCanNoLongerCallCommands) {
    HostWindow* w = open("snip-0", "snip");
    const Json first = eval_async(w->web_view(), "return window.__KR_LOAD__;");
    ASSERT_TRUE(first.is_number_unsigned()) << first.dump();
    webkit_web_view_reload(w->web_view());
    // The load number must differ first: just after the reload the old document may still be
    // there, and it would meet the other two conditions.
    ASSERT_TRUE(wait_page(w->web_view(), "window.__KR_LOAD__ !== " + first.dump() +
                                             " && window.__KR__ && document.querySelector('#app')"));
    const Json second = eval_async(w->web_view(), "return window.__KR_LOAD__;");
    // Later loads get higher numbers, so a stale number is never equal to the current one.
    EXPECT_GT(second.get<std::uint64_t>(), first.get<std::uint64_t>());

    struct Case {
        const char* name;
        std::string script;
        Json expected;
    };
    // Pasted into the scripts as a number. A message carries it in its `load` field and a raw
    // request in the `x-load` header, and both paths must refuse it with the same text. The case
    // for the current document names no number itself.
    const std::string stale = first.dump();
    const Case cases[] = {
        {"a message of the earlier document",
         invoke_js("{cmd:'platform_info',args:{},load:" + stale + "}"),
         Json{{"ok", false}, {"error", "refused: the page has been reloaded or left"}}},
        {"a host operation of the earlier document",
         invoke_js("{host:'app|version',args:{},load:" + stale + "}"),
         Json{{"ok", false}, {"error", "refused: the page has been reloaded or left"}}},
        {"a message of the current document", invoke_js("{host:'app|version',args:{}}"),
         Json{{"ok", true}, {"value", "0.1.18"}}},
        {"a raw body of the earlier document",
         "const res = await fetch('kr-ipc://localhost/test_raw_echo', {method: 'POST', body: new Uint8Array([1]),"
         " headers: {'x-load': '" + stale + "'}}); return await res.json();",
         Json{{"ok", false}, {"error", "refused: the page has been reloaded or left"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eval_async(w->web_view(), c.script), c.expected) << c.name;
}

TEST_F(Host, ACommandMessageOfTensOfMegabytesIsRefusedClearly) {
    HostWindow* w = open("settings", "settings");
    // 40 << 20 is 41,943,040 characters, built inside the page so that the script itself stays
    // short. The longer timeout leaves room for moving that much text.
    Json r = eval_async(w->web_view(), invoke_js("{cmd:'platform_info',args:{pad:'x'.repeat(40 << 20)}}"),
                        std::chrono::seconds(60));
    EXPECT_EQ(r, (Json{{"ok", false}, {"error", "refused: the command message is too large"}}));
    // The bridge still answers afterwards.
    EXPECT_EQ(eval_async(w->web_view(), invoke_js("{host:'app|version',args:{}}"))["value"], "0.1.18");
}

// Raw bodies are now read away from the main thread: a large one must still arrive whole and in order.
TEST_F(Host, ALargeRawBodyArrivesWhole) {
    HostWindow* w = open("snip-0", "snip");
    // 48 << 20 is 50,331,648 bytes, zero except for the first. The echo returns the length and
    // that byte, so a shortened body or a wrong start shows up.
    Json r = eval_async(w->web_view(), R"(
        const body = new Uint8Array(48 << 20);
        body[0] = 211;
        const res = await fetch('kr-ipc://localhost/test_raw_echo', {method: 'POST', body});
        return await res.json();)",
                        std::chrono::seconds(120));
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["value"]["size"], 48 << 20);
    EXPECT_EQ(r["value"]["first"], 211);
}

TEST_F(Host, EventsReachTheTargetWindowOnlyOrEveryListeningWindow) {
    HostWindow* a = open("settings", "settings");
    HostWindow* b = open("pins", "pins");
    HostWindow* c = open("feedback", "feedback");
    // Registers for the event with the host, then wraps the page's emit to record each call before
    // passing it on. The bind keeps `this` right when the original is called through a plain
    // variable.
    const std::string listen = R"(
        window.__got = [];
        JSON.parse(await window.webkit.messageHandlers.kr.postMessage({host: 'event|listen', args: {event: 't:ping'}}));
        const orig = window.__KR__.emit.bind(window.__KR__);
        window.__KR__.emit = (n, p) => { window.__got.push([n, p]); orig(n, p); };
        return true;)";
    ASSERT_EQ(eval_async(a->web_view(), listen), true);
    ASSERT_EQ(eval_async(b->web_view(), listen), true);
    // c listens to nothing.
    ASSERT_EQ(eval_async(c->web_view(), "window.__got = []; const o = window.__KR__.emit.bind(window.__KR__);"
                                        "window.__KR__.emit = (n, p) => { window.__got.push([n, p]); o(n, p); };"
                                        "return true;"),
              true);

    // One targeted event, then one for everybody: `settings` should see 1 and then 2, `pins` only
    // 2, and `feedback` nothing.
    s_app->events().emit_to("settings", "t:ping", Json{{"n", 1}});
    s_app->events().emit_all("t:ping", Json{{"n", 2}});
    auto got = [&](HostWindow* w) { return eval_async(w->web_view(), "return window.__got;"); };
    // Waits for both listeners, since events arrive in the pages some time after the emit calls
    // return.
    ASSERT_TRUE(pump_until([&] { return got(b).size() == 1 && got(a).size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(got(a), Json::parse(R"([["t:ping",{"n":1}],["t:ping",{"n":2}]])"));
    EXPECT_EQ(got(b), Json::parse(R"([["t:ping",{"n":2}]])"));
    EXPECT_EQ(got(c), Json::array());
}

TEST_F(Host, NavigationStaysOnTheProgramsOwnPages) {
    HostWindow* w = open("settings", "settings");
    eval_async(w->web_view(), "location.href = 'https://example.com/'; return true;");
    // A blocked navigation gives no signal to wait for, so the test allows a fixed time in which a
    // wrong one could take effect.
    pump_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(is_local_page(webkit_web_view_get_uri(w->web_view())));

    // A document from any other origin cannot reach the core.
    webkit_web_view_load_html(w->web_view(), "<html><body>other</body></html>", "https://evil.example/");
    pump_until([&] { return !webkit_web_view_is_loading(w->web_view()); });
    const char* uri = webkit_web_view_get_uri(w->web_view());
    // The load may leave the view without an address or on a local page. The bridge is tested only
    // when the foreign address really took hold.
    if (uri && !is_local_page(uri)) {
        Json r = eval_async(w->web_view(), invoke_js("{cmd:'platform_info',args:{}}"));
        EXPECT_EQ(r["ok"], false) << r.dump();
    }
}

TEST_F(Host, AClickedLinkOpensInTheDefaultBrowserNotInTheView) {
    // A stand-in browser registered for https through the XDG rules writes what it was asked to open.
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    fs::path out = fs::path(home) / "opened-url.txt";
    // A file left by an earlier run would otherwise pass for this click's result.
    fs::remove(out);
    fs::path apps = fs::path(g_get_user_data_dir()) / "applications";
    fs::create_directories(apps);
    // `%u` is replaced by the address, which the inner shell sees as `$1` because the `sh` before
    // it fills `$0`. The stream is a temporary, closed at the end of the statement, so the entry
    // is fully written before the click.
    std::ofstream(apps / "kr-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=sh -c 'printf %s \"$1\" > " << out.string()
        << "' sh %u\nMimeType=x-scheme-handler/https;\n";
    fs::create_directories(g_get_user_config_dir());
    std::ofstream(fs::path(g_get_user_config_dir()) / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=kr-test-browser.desktop\n";

    HostWindow* w = open("settings", "settings");
    // The link covers 200 by 100 pixels in the top left corner, above the rest of the page, so the
    // returned point (50, 50) lies well inside it.
    Json rect = eval_async(w->web_view(), R"(
        const a = document.createElement('a');
        a.href = 'https://example.com/docs';
        a.textContent = 'docs';
        a.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:100px;display:block;z-index:99;background:#f00';
        document.body.appendChild(a);
        const r = a.getBoundingClientRect();
        return {x: r.x + 50, y: r.y + 50};)");
    ASSERT_TRUE(rect.is_object()) << rect.dump();
    ASSERT_TRUE(wait_shown(w->gtk_window(), w->web_view())) << "the window never showed on the screen";
    int ox = 0, oy = 0;
    // Takes the web view's own window, not the toplevel, because the rectangle is measured from
    // the page's corner. With the view at (100, 80) the click goes to (150, 130). This holds while
    // one CSS pixel is one screen pixel.
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w->web_view())), &ox, &oy);
    click_at(ox + rect["x"].get<int>(), oy + rect["y"].get<int>());
    // The shell creates the file before the address is written to it, so existing is not enough.
    bool opened = pump_until([&] { return fs::exists(out) && fs::file_size(out) > 0; }, std::chrono::seconds(15));
    ASSERT_TRUE(opened) << "the link did not reach the default browser";
    std::ifstream in(out);
    std::string url((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(url, "https://example.com/docs");
    EXPECT_TRUE(is_local_page(webkit_web_view_get_uri(w->web_view())));
}


// WebKitGTK keeps part of every view it makes for good, so a closed window's view waits for the next window.
// Nothing of the closed window may come with it: its document, its load number, its file-drop handlers.
TEST_F(Host, AClosedWindowsViewServesTheNextWindowWithNothingOfTheOldOne) {
    // Drops views kept from earlier tests, so the count of one below can only come from this
    // test's window.
    s_app->host().release_spare_views();
    HostWindow* first = open("settings", "settings");
    WebKitWebView* view = first->web_view();
    // Read before the window closes, because afterwards it serves as a search key: the lambda
    // compares it with the handlers' user data and does not follow the pointer. Finding no handler
    // gives 0.
    gpointer drop_site = g_object_get_data(G_OBJECT(view), "kr-file-drop");
    auto drop_handlers = [&] {
        return g_signal_handler_find(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, drop_site);
    };
    ASSERT_NE(drop_site, nullptr);
    // Shows that there is a handler to lose, without which the zero at the end would prove
    // nothing.
    ASSERT_NE(drop_handlers(), 0u);
    const Json old_load = eval_async(view, "return window.__KR_LOAD__;");
    ASSERT_TRUE(old_load.is_number_unsigned()) << old_load.dump();
    s_app->host().destroy("settings");
    // The view was kept and not destroyed, so `view` can still be used below.
    ASSERT_EQ(s_app->host().spare_views(), 1u);
    // Emptied while it waits, so the next window shows nothing of it before its own page.
    EXPECT_TRUE(wait_page(view, "!document.querySelector('#app')"));

    WindowOptions o;
    o.label = "pins";
    o.url = "index.html?view=pins";
    o.title = "pins";
    // With file drop off, any handler or data found at the end must be left over from the first
    // window.
    o.file_drop = false;
    HostWindow* next = s_app->host().create_window(o);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(next->web_view(), view) << "the kept view was not taken";
    EXPECT_EQ(s_app->host().spare_views(), 0u);
    ASSERT_TRUE(wait_page(view, "window.__KR__ && document.querySelector('#app') && "
                                "document.querySelector('#app').children.length > 0"));
    EXPECT_NE(std::string(webkit_web_view_get_uri(view)).find("view=pins"), std::string::npos);
    // The same widget now sits inside the new window.
    EXPECT_EQ(gtk_widget_get_toplevel(GTK_WIDGET(view)), GTK_WIDGET(next->gtk_window()));

    struct Case {
        const char* name;
        std::string script;
        Json expected;
    };
    // Load numbers are not started afresh for a reused view, so the old document's number stays
    // refused. The raw request must name the new label, not the one the view first served.
    const Case cases[] = {
        {"a message stamped by the closed window's document",
         invoke_js("{host:'app|version',args:{},load:" + old_load.dump() + "}"),
         Json{{"ok", false}, {"error", "refused: the page has been reloaded or left"}}},
        {"a message of the new document", invoke_js("{host:'app|version',args:{}}"),
         Json{{"ok", true}, {"value", "0.1.18"}}},
        {"a raw body goes to the new window",
         "const res = await fetch('kr-ipc://localhost/test_raw_echo', {method: 'POST', body: new Uint8Array([7])});"
         " const r = await res.json(); return r.value.window;",
         Json("pins")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eval_async(view, c.script), c.expected) << c.name;
    // The closed window's drop handler went with it; this window asked for none.
    EXPECT_EQ(drop_handlers(), 0u);
    EXPECT_EQ(g_object_get_data(G_OBJECT(view), "kr-file-drop"), nullptr);
}

// Sound may start on its own only in a window that asks for it (the video player); its view, kept after it
// closes, serves only such a window again.
TEST_F(Host, OnlyAWindowThatAsksForItPlaysSoundOnItsOwn) {
    s_app->host().release_spare_views();
    // Reads the setting from the view itself. WebKitGTK fixes a view's website policies when it is
    // constructed, so a kept view cannot be switched to the other policy.
    auto policy = [](HostWindow* w) {
        return webkit_website_policies_get_autoplay_policy(webkit_web_view_get_website_policies(w->web_view()));
    };
    auto make = [](const char* label, bool autoplay) {
        WindowOptions o;
        o.label = label;
        o.url = std::string("index.html?view=") + label;
        o.title = label;
        o.autoplay = autoplay;
        HostWindow* w = s_app->host().create_window(o);
        EXPECT_NE(w, nullptr);
        return w;
    };
    HostWindow* player = make("video", true);
    EXPECT_EQ(policy(player), WEBKIT_AUTOPLAY_ALLOW);
    WebKitWebView* player_view = player->web_view();
    // Stays open while the player closes, so the only spare view is the player's.
    HostWindow* other = make("settings", false);
    EXPECT_EQ(policy(other), WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND);
    s_app->host().destroy("video");
    ASSERT_EQ(s_app->host().spare_views(), 1u);
    // A spare view is waiting at this point, yet this window must get another one, because the
    // spare one would let it start sound by itself.
    HostWindow* pins = make("pins", false);
    EXPECT_NE(pins->web_view(), player_view) << "the player's kept view is not given to another window";
    EXPECT_EQ(policy(pins), WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND);
    HostWindow* again = make("video", true);
    EXPECT_EQ(again->web_view(), player_view) << "the next player takes it";
    EXPECT_EQ(policy(again), WEBKIT_AUTOPLAY_ALLOW);
    for (const char* label : {"video", "settings", "pins"})
        s_app->host().destroy(label);
    // Leaves no view with the player's policy for the tests that follow.
    s_app->host().release_spare_views();
}

TEST_F(Host, OnlyAFewClosedWindowsViewsAreKept) {
    s_app->host().release_spare_views();
    // All three are open at once, so they hold three different views. Opened and closed in turn,
    // they could share one and the limit would not be reached.
    for (const char* label : {"settings", "pins", "feedback"})
        open(label, label);
    for (const char* label : {"settings", "pins", "feedback"})
        s_app->host().destroy(label);
    // Two of the three are kept, and the view beyond the limit is let go.
    EXPECT_EQ(s_app->host().spare_views(), 2u);
    s_app->host().release_spare_views();
    EXPECT_EQ(s_app->host().spare_views(), 0u);
}
