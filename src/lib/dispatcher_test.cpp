/*
 * Checks the path of a page call from the command table through argument reading to its answer,
 * then compares the features' registrations with the table of known commands. The dispatcher tests
 * build a small registry of their own and send it invokes whose responder writes into a shared
 * Answer. The argument tests use Args directly on parsed JSON. Only the last test builds a whole
 * Application, and it therefore needs GTK.
 */
#include "lib/application.h"
#include "lib/args.h"
#include "lib/commands.h"

#include "base/main_thread.h"
#include "base/tasks.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

using namespace kr;

namespace {
// What a responder delivered, and how often. An async answer is written on a pool thread, so a
// test takes the mutex to read it while that task may still be running.
struct Answer {
    std::mutex m;
    int count = 0;
    bool ok = false;
    std::string text;
    std::thread::id thread;
};

// The responder shares ownership of the Answer, so it can be written even after the invoke has
// moved to another thread. The count goes up on each delivery, which lets a test tell one answer
// from two.
Invoke make_invoke(std::string name, Json args, std::shared_ptr<Answer> a) {
    return Invoke{std::move(name), "settings", std::move(args), Responder([a](bool ok, std::string text) {
                      std::lock_guard l(a->m);
                      ++a->count;
                      a->ok = ok;
                      a->text = std::move(text);
                      a->thread = std::this_thread::get_id();
                  })};
}
} // namespace

// The near misses cover different case, a trailing space, a name one letter short, one letter long
// and an empty one, so a lookup that trimmed, folded case or matched prefixes would fail here.
TEST(Dispatcher, RoutesByExactNameOnly) {
    CommandRegistry reg;
    ASSERT_TRUE(reg.add({"open_web", CommandKind::Sync, Owner::Shell}, [](Invoke&& i) { i.responder.resolve_null(); }));
    for (const char* name : {"Open_web", "open_web ", "open_we", "open_webx", ""}) {
        auto a = std::make_shared<Answer>();
        auto inv = make_invoke(name, Json::object(), a);
        EXPECT_FALSE(reg.dispatch(std::move(inv))) << name;
        // Reading inv after std::move is deliberate: the move only makes an rvalue reference, and
        // dispatch leaves the invoke alone when the name is unknown.
        EXPECT_EQ(inv.command, name) << "an unhandled invoke stays with the caller, who rejects it";
        EXPECT_EQ(command_not_found(inv.command), std::string("Command ") + name + " not found");
    }
    auto a = std::make_shared<Answer>();
    EXPECT_TRUE(reg.dispatch(make_invoke("open_web", Json::object(), a)));
    EXPECT_EQ(a->count, 1);
}

TEST(Dispatcher, RegisteringANameTwiceFails) {
    CommandRegistry reg;
    auto h = [](Invoke&& i) { i.responder.resolve_null(); };
    ASSERT_TRUE(reg.add({"platform_info", CommandKind::Sync, Owner::Shell}, h));
    auto again = reg.add({"platform_info", CommandKind::Sync, Owner::Shell}, h);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "command registered twice: platform_info");
}

// The texts are compared whole, so a change of wording, quoting or punctuation in the messages
// fails here. The "[]" row expects the same error as "{}", because a payload that is not an object
// has no keys to find.
TEST(ArgumentReading, WritesTheExactArgumentErrors) {
    struct Row {
        const char* command;
        const char* args;
        const char* key;
        const char* kind; // bool | string
        const char* error; // "" = reads fine
    } rows[] = {
        {"open_web", "{}", "page", "string",
         "invalid args `page` for command `open_web`: command open_web missing required key page"},
        {"open_web", "[]", "page", "string",
         "invalid args `page` for command `open_web`: command open_web missing required key page"},
        {"autostart_set", R"({"on":"true"})", "on", "bool",
         "invalid args `on` for command `autostart_set`: invalid type: string \"true\", expected a boolean"},
        {"autostart_set", R"({"on":1})", "on", "bool",
         "invalid args `on` for command `autostart_set`: invalid type: integer `1`, expected a boolean"},
        {"autostart_set", R"({"on":null})", "on", "bool",
         "invalid args `on` for command `autostart_set`: invalid type: null, expected a boolean"},
        {"open_web", R"({"page":5})", "page", "string",
         "invalid args `page` for command `open_web`: invalid type: integer `5`, expected a string"},
        {"open_web", R"({"page":"install"})", "page", "string", ""},
        {"autostart_set", R"({"on":false})", "on", "bool", ""},
    };
    // The type given to required is a template argument and can't come from the table, so the kind
    // column picks the branch. A successful read becomes an empty string, which matches the rows
    // that expect no error.
    for (const auto& r : rows) {
        Json args = Json::parse(r.args);
        Args reader(r.command, &args);
        std::string got;
        if (std::string(r.kind) == "bool") {
            auto v = reader.required<bool>(r.key);
            got = v ? "" : v.error();
        } else {
            auto v = reader.required<std::string>(r.key);
            got = v ? "" : v.error();
        }
        EXPECT_EQ(got, r.error) << r.command << " " << r.args;
    }
}

// The four payloads reach none in two ways: the lookup finds no key in "{}", "[1]" and the bare
// string, while the null value is found and then treated as absent.
TEST(ArgumentReading, OptionalIsNoneWhenMissingNullOrNotAnObject) {
    for (const char* text : {"{}", R"({"page":null})", "[1]", "\"x\""}) {
        Json args = Json::parse(text);
        auto v = Args("open_settings", &args).optional<std::string>("page");
        ASSERT_TRUE(v) << text;
        EXPECT_FALSE(v->has_value()) << text;
    }
    Json args = Json::parse(R"({"page":""})");
    auto v = Args("open_settings", &args).optional<std::string>("page");
    ASSERT_TRUE(v && v->has_value());
    EXPECT_EQ(**v, "") << "an empty page is a page";
}

// Covers both ends of the answer rule: later answers are ignored after the first, and an invoke
// destroyed unanswered is rejected.
TEST(Responder, AnswersExactlyOnceAndRejectsWhenDropped) {
    auto a = std::make_shared<Answer>();
    {
        // The inner block destroys the invoke before the checks, so the count of 1 also shows that
        // destruction adds no rejection once an answer was given.
        auto inv = make_invoke("x", Json::object(), a);
        inv.responder.resolve(Json(1));
        inv.responder.reject_message("late");
        inv.responder.resolve(Json(2));
    }
    EXPECT_EQ(a->count, 1);
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->text, "1");

    auto dropped = std::make_shared<Answer>();
    { auto inv = make_invoke("x", Json::object(), dropped); }
    EXPECT_EQ(dropped->count, 1);
    EXPECT_FALSE(dropped->ok) << "a handler that forgot to answer must not leave the page waiting";
}

// The first async command is held back by a flag while the second runs to its end, which proves
// that they overlap. This needs a pool that runs at least two tasks at once; otherwise the wait
// for the second answer would not end.
TEST(Dispatcher, SyncAnswersInsideTheCallAsyncFromTheTaskPool) {
    CommandRegistry reg;
    std::atomic<int> release{0};
    ASSERT_TRUE(reg.add({"update_status", CommandKind::Sync, Owner::Shell},
                        [](Invoke&& i) { i.responder.resolve(Json("sync")); }));
    // The handler captures the flag by reference, so this task has to finish before the test
    // returns.
    ASSERT_TRUE(reg.add({"update_check", CommandKind::Async, Owner::Shell}, [&](Invoke&& i) {
        // Wait until the test lets this one go: the second call must be able to finish first.
        while (release.load() == 0) std::this_thread::yield();
        i.responder.resolve(Json("first"));
    }));
    ASSERT_TRUE(reg.add({"update_install", CommandKind::Async, Owner::Shell},
                        [](Invoke&& i) { i.responder.resolve(Json("second")); }));

    auto s = std::make_shared<Answer>();
    reg.dispatch(make_invoke("update_status", Json::object(), s));
    // No lock is needed here: the handler has already run on this thread.
    EXPECT_EQ(s->count, 1) << "a sync command answers before dispatch returns";
    EXPECT_EQ(s->thread, std::this_thread::get_id());

    auto first = std::make_shared<Answer>(), second = std::make_shared<Answer>();
    reg.dispatch(make_invoke("update_check", Json::object(), first));
    reg.dispatch(make_invoke("update_install", Json::object(), second));
    // The lock is taken anew on each turn and released at its end, so the pool thread can get in
    // to write its answer.
    while (true) {
        std::lock_guard l(second->m);
        if (second->count) break;
    }
    {
        std::lock_guard l(first->m);
        EXPECT_EQ(first->count, 0) << "the later async call answered while the earlier one still ran";
    }
    // The flag must be set before draining, since the first task spins until it changes. The
    // checks below read its Answer without the lock and rely on the drain having waited for it.
    release = 1;
    tasks::drain();
    EXPECT_EQ(first->count, 1);
    EXPECT_NE(first->thread, std::this_thread::get_id());
}

TEST(Dispatcher, RawBodyCommandsReadBodyAndHeaders) {
    CommandRegistry reg;
    std::string seen;
    // The handler joins the bytes and two headers into one string, so a single comparison covers
    // them: x-action is sent and gives "save", x-stamp is not sent and gives "none".
    ASSERT_TRUE(reg.add({"shot_output", CommandKind::Sync, Owner::Capture, BodyKind::Raw}, [&](Invoke&& i) {
        const RawBody* b = i.body();
        // A fatal assertion leaves only this lambda, not the test; seen would then stay empty and
        // the comparison at the end fails too.
        ASSERT_NE(b, nullptr);
        seen = std::string(b->bytes.begin(), b->bytes.end()) + "|" + *b->header("x-action") + "|" +
               (b->header("x-stamp") ? *b->header("x-stamp") : "none");
        i.responder.resolve_null();
    }));
    auto a = std::make_shared<Answer>();
    RawBody body{{'P', 'N', 'G'}, {{"x-action", "save"}, {"x-box", "{}"}}};
    reg.dispatch(Invoke{"shot_output", "snip-0", std::move(body), Responder([a](bool, std::string) { ++a->count; })});
    EXPECT_EQ(seen, "PNG|save|none");
}

// The check runs one way: a registered command must be known with the same kind, owner and body,
// while a known command that is not registered is only printed. Adding a command or changing its
// kind means updating the two totals as well.
TEST(CommandTable, EveryRegisteredCommandIsKnownWithItsKindAndOwner) {
    auto known = known_commands();
    ASSERT_EQ(known.size(), 131u);
    EXPECT_EQ(std::count_if(known.begin(), known.end(), [](auto& c) { return c.kind == CommandKind::Sync; }), 88);

    // GTK has to be initialised before widgets are made, and the Application constructor already
    // creates the web host.
    gtk_init(nullptr, nullptr);
    // The context is a named local declared before the application, which keeps only a reference
    // to it.
    AppContext ctx = build_context();
    Application app(ctx, platform());
    ASSERT_TRUE(app.install_commands());
    std::set<std::string> registered;
    for (const auto& spec : app.commands().registered()) {
        registered.insert(std::string(spec.name));
        auto it = std::find_if(known.begin(), known.end(), [&](auto& k) { return k.name == spec.name; });
        // An unknown name ends the test at once because the iterator can't be read; mismatched
        // fields are only recorded, so one run reports them together.
        ASSERT_NE(it, known.end()) << spec.name << " is not a known command";
        EXPECT_EQ(it->kind, spec.kind) << spec.name;
        EXPECT_EQ(it->owner, spec.owner) << spec.name;
        EXPECT_EQ(it->body, spec.body) << spec.name;
    }
    std::string missing;
    for (const auto& k : known)
        if (!registered.contains(std::string(k.name))) missing += " " + std::string(k.name);
    // The subtraction can't wrap below zero, as each name in the set was found among the known
    // ones above.
    std::printf("commands not yet registered (%zu):%s\n", known.size() - registered.size(), missing.c_str());
}
