// libcvbridge as the program uses it: loaded with dlopen, driven through its four exports, translating with the
// real Apertium pairs of the system (en→es, fr→es) and, for what must fail, a fixture data folder.
#include <nlohmann/json.hpp>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Holds the library's four entry points as typed function pointers. Each stays null when the
// library did not load or lacks that symbol, so nothing may be called before the handle has been
// checked.
struct Bridge {
    void* handle = nullptr;
    char* (*translate)(const char*, const char*, const char*, const char*) = nullptr;
    int (*status)(const char*, const char*) = nullptr;
    char* (*prepare)(const char*, const char*, const char*, const char*) = nullptr;
    void (*free)(char*) = nullptr;
};

// Loads the library once, on first use, and hands every test the same instance. The handle is
// never closed, so the function pointers stay valid until the process ends. A failed load returns
// early with everything null, and SetUp turns that into a test failure.
Bridge& bridge() {
    static Bridge b = [] {
        Bridge b;
        // RTLD_NOW makes an unresolved symbol fail here instead of at some later call, and
        // RTLD_LOCAL keeps the library's symbols from serving libraries loaded afterwards.
        b.handle = dlopen(KR_BRIDGE_FILE, RTLD_NOW | RTLD_LOCAL);
        if (!b.handle) return b;
        b.translate = reinterpret_cast<decltype(b.translate)>(dlsym(b.handle, "cv_translate"));
        b.status = reinterpret_cast<decltype(b.status)>(dlsym(b.handle, "cv_translate_status"));
        b.prepare = reinterpret_cast<decltype(b.prepare)>(dlsym(b.handle, "cv_translate_prepare"));
        b.free = reinterpret_cast<decltype(b.free)>(dlsym(b.handle, "cv_free"));
        return b;
    }();
    return b;
}

// Takes ownership of a reply: the text is parsed into a json value of its own and then returned to
// the library through cv_free, so callers never hold the raw pointer. A null reply records a
// failure and yields a null json, which makes later comparisons fail instead of crashing.
json take(char* reply) {
    EXPECT_NE(reply, nullptr);
    if (!reply) return {};
    json j = json::parse(reply);
    bridge().free(reply);
    return j;
}

json translate(const char* text, const char* from, const char* to, const char* alt = "") {
    return take(bridge().translate(text, from, to, alt));
}

class BridgeLibrary : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, which is why the tests call the
    // function pointers without checking them.
    void SetUp() override {
        ASSERT_NE(bridge().handle, nullptr) << dlerror();
        // The process id keeps simultaneous runs apart, but all tests of one process share this
        // folder. A test that puts a mode file in it must take it out again.
        m_home = fs::temp_directory_path() / ("kr-bridge-lib-" + std::to_string(::getpid()));
        fs::create_directories(m_home / "apertium" / "modes");
        setenv("XDG_DATA_HOME", m_home.c_str(), 1);
        setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    }
    fs::path m_home;
};

TEST_F(BridgeLibrary, ExportsExactlyTheFourEntryPoints) {
    // The pipe is owned with pclose as its deleter, so it is closed on every way out, including a
    // failed assertion.
    std::unique_ptr<FILE, int (*)(FILE*)> nm(popen("nm -D --defined-only " KR_BRIDGE_FILE, "r"), pclose);
    ASSERT_TRUE(nm);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, nm.get())) {
        std::string l(line);
        while (!l.empty() && l.back() == '\n') l.pop_back();
        // The symbol name is what follows the last space: "0000000000001139 T cv_free" gives
        // "cv_free".
        names.insert(l.substr(l.rfind(' ') + 1));
    }
    // Comparing whole sets catches a missing export as well as an extra symbol that leaked out of
    // the library.
    EXPECT_EQ(names, (std::set<std::string>{"cv_free", "cv_translate", "cv_translate_prepare", "cv_translate_status"}));
}

TEST_F(BridgeLibrary, NullArgumentsAreEmptyTextsAndNeverANullReply) {
    // A null source counts as "", which asks for detection, and the empty text then gives nothing
    // to detect. The whole object is compared, so the reply must not carry a "from" key either.
    auto reply = translate(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(reply, (json{{"ok", false}, {"code", "unableToIdentifyLanguage"}, {"to", ""}}));
    bridge().free(nullptr);
    EXPECT_EQ(bridge().status(nullptr, nullptr), 0);
}

TEST_F(BridgeLibrary, TranslatesWithTheInstalledPairs) {
    auto reply = translate("Hello world.", "en", "es");
    EXPECT_EQ(reply, (json{{"ok", true}, {"text", "Hola Mundo."}, {"from", "en"}, {"to", "es"}})) << reply.dump();
    auto fr = translate("Bonjour le monde.", "fr", "es");
    EXPECT_EQ(fr["ok"], true) << fr.dump();
    // 2 stands for a pair that is installed, 0 for one that is not.
    EXPECT_EQ(bridge().status("en", "es"), 2);
    EXPECT_EQ(bridge().status("fr", "es"), 2);
    EXPECT_EQ(bridge().status("en", "ja"), 0);
}

TEST_F(BridgeLibrary, LanguageRulesDecideSourceAndTarget) {
    const struct {
        const char *text, *from, *to, *alt;
        json expected; // the keys that must match
    } rows[] = {
        // Detection: "auto" and "" ask for it; "AUTO" is an identifier.
        {"The weather is lovely today and we are going for a walk in the park.", "auto", "es", "",
         {{"ok", true}, {"from", "en"}, {"to", "es"}}},
        {"The weather is lovely today and we are going for a walk in the park.", "", "es", "",
         {{"ok", true}, {"from", "en"}}},
        {"Hello", "AUTO", "es", "", {{"ok", false}, {"code", "unsupportedSourceLanguage"}, {"from", "AUTO"}}},
        // Too short for the statistics to be sure: its words tell.
        {"I like coffee.", "auto", "es", "", {{"ok", true}, {"from", "en"}, {"to", "es"}}},
        // Same language: regions ignored, altTo takes over; "to" stays the requested one on refusal.
        {"The weather is lovely today and we are going for a walk in the park.", "auto", "en-GB", "es",
         {{"ok", true}, {"to", "es"}}},
        {"Hello", "en", "en", "en-US", {{"ok", false}, {"code", "sameLanguage"}, {"from", "en"}, {"to", "en"}}},
        {"Hello", "en-US", "en-GB", "", {{"ok", false}, {"code", "sameLanguage"}}},
        {"你好", "zh", "zh-Hans", "", {{"ok", false}, {"code", "sameLanguage"}}},
        {"你好", "zh-Hans", "zh-Hant", "", {{"ok", false}, {"code", "unsupportedSourceLanguage"}, {"to", "zh-Hant"}}},
        {"Hello", "en", "ja", "", {{"ok", false}, {"code", "unsupportedTargetLanguage"}}},
        {"   ", "en", "es", "", {{"ok", false}, {"code", "nothingToTranslate"}}},
    };
    for (const auto& r : rows) {
        auto reply = translate(r.text, r.from, r.to, r.alt);
        // Indexing a non-const json with an absent key adds a null value, so a missing key shows
        // up as a mismatch and not as an exception.
        for (auto& [k, v] : r.expected.items()) EXPECT_EQ(reply[k], v) << r.text << " " << r.to << ": " << reply.dump();
    }
}

TEST_F(BridgeLibrary, UnidentifiableTextHasNoSource) {
    auto reply = translate("12345 67890", "auto", "es");
    EXPECT_EQ(reply, (json{{"ok", false}, {"code", "unableToIdentifyLanguage"}, {"to", "es"}}));
}

TEST_F(BridgeLibrary, InvalidUtf8ArgumentsAreRepaired) {
    auto reply = translate("Hello", "en", "e\xFFs");
    // The byte FF cannot occur in UTF-8, so it comes back as U+FFFD, the three bytes EF BF BD,
    // with the letters around it kept. Unrepaired, it would make the reply invalid JSON.
    EXPECT_EQ(reply["to"], "e\xEF\xBF\xBDs");
}

TEST_F(BridgeLibrary, TwoThreadsGetTheirOwnReplies) {
    json a, b;
    std::thread t1([&] { a = translate("Hello world.", "en", "es"); });
    std::thread t2([&] { b = translate("Bonjour le monde.", "fr", "es"); });
    t1.join();
    t2.join();
    EXPECT_EQ(a["text"], "Hola Mundo.");
    EXPECT_EQ(b["from"], "fr");
    EXPECT_EQ(b["ok"], true);
}

TEST_F(BridgeLibrary, PrepareRefusesTheMainThreadAndOtherwiseReportsThePair) {
    // GoogleTest runs the test body on the main thread, so this direct call has to be refused at
    // once instead of waiting for a loop that it blocks itself.
    EXPECT_EQ(take(bridge().prepare("en", "es", "t", "m")),
              (json{{"ok", false}, {"code", "failed"}, {"detail", "called on main thread"}}));
    // From another thread, with the host's main loop running (the window's work is done there).
    json installed, missing;
    std::atomic<bool> finished{false};
    std::thread caller([&] {
        installed = take(bridge().prepare("en", "es", "t", "m"));
        missing = take(bridge().prepare("en", "ja", nullptr, nullptr));
        finished = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each pass runs pending main-loop work without blocking and sleeps 2 ms only when there was
    // none. A blocking iteration could miss the end of the caller, since setting the flag does not
    // wake the loop.
    while (!finished && std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, FALSE) || (std::this_thread::sleep_for(std::chrono::milliseconds(2)), true);
    caller.join();
    EXPECT_EQ(installed, (json{{"ok", true}}));
    EXPECT_EQ(missing, (json{{"ok", false}, {"code", "unsupportedTargetLanguage"}}));
}

// A mode file nobody can read to its end (a FIFO without a writer) stalls the status check: the caller is
// released with -2 at the 10-second limit.
TEST_F(BridgeLibrary, StatusGivesUpAtTenSeconds) {
    const fs::path fifo = m_home / "apertium" / "modes" / "en-de.mode";
    // A leftover of the same name would make mkfifo fail.
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bridge().status("en", "de"), -2);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that -2 came from the time limit and not from an early refusal; half a
    // second is left for timer slack.
    EXPECT_GE(waited, std::chrono::milliseconds(9500));
    // Let the stalled reader go.
    std::ofstream(fifo) << "x";
    fs::remove(fifo);
}

} // namespace
