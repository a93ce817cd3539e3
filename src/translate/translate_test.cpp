// The program's side of the translation bridge: replies read into values, the failure table, and the three
// commands through the real command table with the real bridge of the build.
#include "translate/bridge_binding.h"

#include "base/main_thread.h"
#include "base/tasks.h"
#include "context/app_context.h"
#include "lib/application.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstring>
#include <dlfcn.h>
#include <future>
#include <thread>

namespace kr {
namespace {

// A bridge whose answers the test chooses.
struct Script {
    // Handed out as a fresh heap copy on each call, so a string literal can serve as the reply.
    const char* translate = nullptr; // reply text; null answers null
    const char* prepare = nullptr;
    // The bridge's own number for an installed pair, not the PairStatus value.
    int status = 2;
    // Holds a copy, because the pointer given to the bridge refers to a local string of
    // translate_with_bridge that is gone when that returns.
    std::string last_text;
    // Counts calls of the free entry, which shows whether a reply was released exactly once.
    int frees = 0;
};
// The scripted entries capture nothing and find their answers here. A test assigns {} before
// setting its own answers, so that counts and texts do not carry over from an earlier row.
Script g_script;

// Allocates with strdup to match the free() in the scripted free entry; returning a literal
// directly would make that call invalid.
char* dup(const char* s) { return s ? strdup(s) : nullptr; }
BridgeApi scripted_bridge() {
    BridgeApi api{};
    api.translate = [](const char* text, const char*, const char*, const char*) {
        g_script.last_text = text;
        return dup(g_script.translate);
    };
    api.translate_status = [](const char*, const char*) { return static_cast<std::int32_t>(g_script.status); };
    api.translate_prepare = [](const char*, const char*, const char*, const char*) { return dup(g_script.prepare); };
    api.free = [](char* r) {
        ++g_script.frees;
        free(r);
    };
    return api;
}

TEST(TranslateBinding, RepliesAreReadAsThePartSaysAndFreedOnce) {
    const BridgeApi api = scripted_bridge();
    const struct {
        const char* reply;
        // True also for replies with ok false: a refusal that is well formed resolves, and so do
        // null and text that is not JSON.
        bool resolves;
        OrderedJson page; // what translate_local resolves with, or the rejection
    } rows[] = {
        {R"({"ok":true,"text":"Hola","from":"en","to":"es","detail":"x"})", true,
         {{"ok", true}, {"text", "Hola"}, {"from", "en"}, {"to", "es"}, {"code", nullptr}}},
        {R"({"ok":false,"code":"sameLanguage","from":"en","to":"en"})", true,
         {{"ok", false}, {"text", nullptr}, {"from", "en"}, {"to", "en"}, {"code", "sameLanguage"}}},
        {nullptr, true, {{"ok", false}, {"text", nullptr}, {"from", nullptr}, {"to", nullptr}, {"code", "failed"}}},
        {"not json", true, {{"ok", false}, {"text", nullptr}, {"from", nullptr}, {"to", nullptr}, {"code", "failed"}}},
        {"{}", false, {{"code", "failed"}, {"detail", "missing field `ok`"}}},
        {R"({"ok":"yes"})", false, {{"code", "failed"}, {"detail", "invalid type: string, expected a boolean for key `ok`"}}},
        {R"({"ok":true,"text":5})", false,
         {{"code", "failed"}, {"detail", "invalid type: number, expected a string for key `text`"}}},
        {"[1]", false, {{"code", "failed"}, {"detail", "invalid type: array, expected an object"}}},
    };
    for (const auto& r : rows) {
        g_script = {};
        g_script.translate = r.reply;
        auto got = translate_with_bridge(&api, "hi", "en", "es", "");
        // Must be an ASSERT, since the next line reads either the value or the error depending on
        // this outcome. The streamed reply names the failing row.
        ASSERT_EQ(got.has_value(), r.resolves) << (r.reply ? r.reply : "null");
        // One column covers both outcomes: the JSON the command would resolve with, or the JSON of
        // the error it would reject with.
        EXPECT_EQ(got ? local_translation_json(*got) : got.error().to_json(), r.page) << (r.reply ? r.reply : "null");
        // A null reply has nothing to release, so the free entry must not be called for it.
        EXPECT_EQ(g_script.frees, r.reply ? 1 : 0);
    }
}

TEST(TranslateBinding, StatusNumbersBecomePageWords) {
    const BridgeApi api = scripted_bridge();
    const struct {
        int bridge;
        const char* word;
    } rows[] = {{2, "installed"}, {1, "supported"}, {0, "unsupported"}, {-2, "unavailable"}, {7, "unavailable"}};
    // Runs through both conversions: a bridge value of 0 becomes PairStatus 2, which
    // pair_status_word names "unsupported".
    for (const auto& r : rows) {
        g_script = {};
        g_script.status = r.bridge;
        EXPECT_EQ(pair_status_word(pair_status_with_bridge(&api, "en", "es")), r.word) << r.bridge;
    }
    // No bridge gives a word here, not an error, unlike translation and preparation.
    EXPECT_EQ(pair_status_word(pair_status_with_bridge(nullptr, "en", "es")), "unavailable");
}

TEST(TranslateBinding, PrepareSucceedsOnlyOnOkTrue) {
    const BridgeApi api = scripted_bridge();
    const struct {
        const char* reply;
        const char* detail; // null: success
    } rows[] = {{R"({"ok":true})", nullptr},
                {R"({"ok":false,"code":"userCancelled"})", "userCancelled"},
                {R"({"ok":false,"code":"busy"})", "busy"},
                {R"({"ok":false,"code":7})", "failed"},
                {nullptr, "failed"},
                {"garbage", "failed"}};
    // The row with the number 7 as its code shows that a code of the wrong type falls back to
    // "failed", as do null and garbage.
    for (const auto& r : rows) {
        g_script = {};
        g_script.prepare = r.reply;
        auto got = prepare_with_bridge(&api, "en", "es", "t", "m");
        if (!r.detail) {
            EXPECT_TRUE(got.has_value());
        } else {
            ASSERT_FALSE(got.has_value());
            // The code is "failed" in every refused row; the bridge's own reason travels in the
            // detail.
            EXPECT_EQ(got.error().to_json(), (OrderedJson{{"code", "failed"}, {"detail", r.detail}}));
        }
    }
}

TEST(TranslateBinding, WithoutTheBridgeEverythingAnswersUnsupported) {
    const OrderedJson unsupported{{"code", "unsupported"}, {"detail", "macOS 26"}};
    EXPECT_EQ(translate_with_bridge(nullptr, "hi", "en", "es", "").error().to_json(), unsupported);
    EXPECT_EQ(prepare_with_bridge(nullptr, "en", "es", "", "").error().to_json(), unsupported);
}

TEST(TranslateBinding, InteriorNulBytesNeverReachTheBridge) {
    const BridgeApi api = scripted_bridge();
    g_script = {};
    g_script.translate = R"({"ok":true})";
    // The explicit length of 5 keeps the NUL bytes in the string; built from the literal alone, it
    // would end after "a".
    ASSERT_TRUE(translate_with_bridge(&api, std::string("a\0b\0c", 5), "en", "es", ""));
    EXPECT_EQ(g_script.last_text, "abc");
}

// The commands through the command table, with the real bridge of this build.
struct Answer {
    std::promise<std::pair<bool, std::string>> done;
};
// Sends one command through the table and waits for its answer, returned as a success flag and the
// JSON text. The wait has no time limit, so a handler has to answer on every path.
std::pair<bool, std::string> call(Application& app, const char* name, Json args) {
    // Shared with the responder's lambda, so the promise lives as long as either side needs it,
    // whichever thread answers. A second answer would make set_value throw.
    auto a = std::make_shared<Answer>();
    auto f = a->done.get_future();
    Invoke inv{name, "settings", std::move(args), Responder([a](bool ok, std::string text) {
                   a->done.set_value({ok, std::move(text)});
               })};
    EXPECT_TRUE(app.commands().dispatch(std::move(inv)));
    // The main loop runs meanwhile: preparing a pair does its window work there.
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return f.get();
}

TEST(TranslateCommands, AnswerThroughTheCommandTable) {
    // Set before the context is built, so that whatever is built afterwards sees this value.
    setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    AppContext ctx = build_context();
    Application app(ctx, platform());
    ASSERT_TRUE(app.install_commands());
    // The expectations below depend on the real bridge and its installed languages, so a build
    // without it skips them.
    if (!load_translation_bridge()) GTEST_SKIP() << "the bridge of this build was not found";

    auto hello = call(app, "translate_local", {{"text", "Hello world."}, {"from", "en"}, {"to", "es"}, {"alt", ""}});
    EXPECT_TRUE(hello.first);
    // Compared as text, so the member order set by local_translation_json and the explicit null
    // for code are checked too.
    EXPECT_EQ(hello.second, R"({"ok":true,"text":"Hola Mundo.","from":"en","to":"es","code":null})");

    // Two regional forms of one language count as the same language. The command still resolves,
    // and the refusal shows in ok and code.
    auto same = call(app, "translate_local", {{"text", "Hello"}, {"from", "en-US"}, {"to", "en-GB"}, {"alt", ""}});
    EXPECT_EQ(same, (std::pair<bool, std::string>{true, R"({"ok":false,"text":null,"from":"en-US","to":"en-GB","code":"sameLanguage"})"}));

    EXPECT_EQ(call(app, "translate_status", {{"pairs", Json::parse(R"([["en","es"],["en","zh-Hans"]])")}}),
              (std::pair<bool, std::string>{true, R"(["installed","unsupported"])"}));
    EXPECT_EQ(call(app, "translate_status", {{"pairs", Json::array()}}), (std::pair<bool, std::string>{true, "[]"}));
    // The inner list has one side only, so read_pairs refuses it before the bridge is asked. The
    // rejected message is itself a JSON string, hence the quotes in the expected text.
    auto bad = call(app, "translate_status", {{"pairs", Json::parse(R"([["en"]])")}});
    EXPECT_FALSE(bad.first);
    EXPECT_EQ(bad.second, R"("invalid args `pairs` for command `translate_status`: invalid length 1, expected a tuple of size 2")");

    // Resolves with null for en to es, the pair reported as installed above.
    EXPECT_EQ(call(app, "translate_prepare", {{"from", "en"}, {"to", "es"}, {"title", ""}, {"message", ""}}),
              (std::pair<bool, std::string>{true, "null"}));
    auto missing = call(app, "translate_prepare", {{"from", "en"}, {"to", "ja"}, {"title", ""}, {"message", ""}});
    EXPECT_EQ(missing, (std::pair<bool, std::string>{false, R"({"code":"failed","detail":"unsupportedTargetLanguage"})"}));
    // Called while app and ctx still exist, as both are destroyed at the end of this test.
    tasks::drain();
}

// copy_text owns CLIPBOARD through GTK; another X client reads the text back while our loop serves it.
TEST(TranslateCommands, CopyTextPutsPlainTextOnTheClipboard) {
    mark_main_thread(); // synchronous commands run on the main thread, as the host delivers them
    // The program's toolkit is up before any command; nothing else here starts it.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    AppContext ctx = build_context();
    Application app(ctx, platform());
    ASSERT_TRUE(app.install_commands());
    // Characters outside ASCII check that the text survives as UTF-8 on its way to the other
    // client.
    const std::string text = "Hola Mundo — ¿qué tal?";
    EXPECT_EQ(call(app, "copy_text", {{"text", text}}), (std::pair<bool, std::string>{true, "null"}));
    // Needs its own thread: xclip waits until this process serves the selection, which happens in
    // the main loop below. Reading on the main thread would leave both waiting for each other.
    auto read = std::async(std::launch::async, [] {
        std::string out;
        // If xclip cannot run or prints nothing, the result is an empty string and the comparison
        // below fails.
        if (FILE* p = popen("xclip -selection clipboard -t UTF8_STRING -o 2>/dev/null", "r")) {
            char buf[256];
            std::size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            pclose(p);
        }
        return out;
    });
    // Up to 500 rounds with a pause of 10 ms give the reader at least 5 seconds before the test
    // stops serving it.
    for (int i = 0; i < 500 && read.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
        // Handles all pending events without blocking, so the loop gets back to checking the
        // reader.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(read.get(), text);
    // A number is not converted to text; the argument reader refuses it.
    auto bad = call(app, "copy_text", {{"text", 5}});
    EXPECT_FALSE(bad.first);
}

} // namespace
} // namespace kr
