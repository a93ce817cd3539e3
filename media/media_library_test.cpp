// libcvmedia as the program uses it: opened with dlopen and driven only through its C exports.
#include "testing/media_fixtures.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <set>
#include <thread>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Listing /proc/self/fd opens a descriptor of its own, which is part of the count. It is there in
// the first count and in the later one, so comparing the two still holds.
std::size_t entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++n;
    return n;
}

// Counted before anything of the library is loaded: the first test to run takes them.
struct Before {
    std::size_t threads = entries("/proc/self/task");
    std::size_t fds = entries("/proc/self/fd");
};
// The static local is filled by the first caller, and that caller is g_before below, initialized
// before main. The counts are therefore taken before media() can reach dlopen, whatever test asks
// for them later.
Before& before() {
    static Before b;
    return b;
}
const Before& g_before = before();

// A name the library does not export gives a null pointer here, which shows only when it is
// called.
template <class F> F sym(void* handle, const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
}

// The handle has to stay the first member: members are initialized in declaration order and each
// later one looks its symbol up through it. RTLD_NOW makes an unresolved function fail the load
// itself instead of a later call, and RTLD_LOCAL keeps the library's symbols from serving other
// lookups in the program.
struct Media {
    void* handle = dlopen(KR_MEDIA_FILE, RTLD_NOW | RTLD_LOCAL);
    char* (*probe)(const char*) = sym<decltype(probe)>(handle, "cv_media_probe");
    char* (*convert)(const char*, std::int32_t (*)(void*, double),
                     void*) = sym<decltype(convert)>(handle, "cv_media_convert");
    void (*free)(char*) = sym<decltype(free)>(handle, "cv_media_free");
    void (*bar_apply)(std::int32_t, std::int32_t, double, void (*)(void*, std::int32_t),
                      void*) = sym<decltype(bar_apply)>(handle, "cv_bar_apply");
    std::int32_t (*bar_collapsed)() = sym<decltype(bar_collapsed)>(handle, "cv_bar_collapsed");
    char* (*rec_start)(const char*) = sym<decltype(rec_start)>(handle, "cv_rec_start");
    char* (*rec_status)() = sym<decltype(rec_status)>(handle, "cv_rec_status");
    char* (*rec_stop)() = sym<decltype(rec_stop)>(handle, "cv_rec_stop");
    char* (*cam_show)(const char*) = sym<decltype(cam_show)>(handle, "cv_cam_show");
    char* (*cam_devices)() = sym<decltype(cam_devices)>(handle, "cv_cam_devices");
    void (*cam_listen)(void (*)(void*, const char*), void*) = sym<decltype(cam_listen)>(handle,
                                                                                        "cv_cam_listen");
    std::int32_t (*login_get)() = sym<decltype(login_get)>(handle, "cv_login_get");
    char* (*login_set)(std::int32_t) = sym<decltype(login_set)>(handle, "cv_login_set");
};

// Loads the library on first use and shares the one handle among the tests. It is not closed
// again.
Media& media() {
    static Media m;
    return m;
}

// Copies the reply before giving it back through the library's own cv_media_free. Plain free would
// be wrong here, because a reply may be a static text that only the library can tell apart.
std::string text(char* reply) {
    EXPECT_NE(reply, nullptr) << "a reply is never null";
    if (!reply)
        return {};
    std::string s = reply;
    media().free(reply);
    return s;
}

// Has to run before the tests that do real work: threads or descriptors they leave behind would be
// counted here as if loading had made them. Listening is switched on and off again, since both
// must be free of side effects.
TEST(MediaLibrary, LoadingAndListeningStartNothing) {
    ASSERT_NE(media().handle, nullptr) << dlerror();
    media().cam_listen(
        +[](void*, const char*) {}, nullptr);
    media().cam_listen(nullptr, nullptr);
    EXPECT_EQ(entries("/proc/self/task"), g_before.threads) << "no thread at load";
    EXPECT_EQ(entries("/proc/self/fd"), g_before.fds) << "no descriptor at load";
}

TEST(MediaLibrary, ExportsExactlyTheSeventeenEntryPoints) {
    std::unique_ptr<FILE, int (*)(FILE*)> nm(popen("nm -D --defined-only '" KR_MEDIA_FILE "'", "r"), pclose);
    ASSERT_TRUE(nm);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, nm.get())) {
        std::string l(line);
        while (!l.empty() && l.back() == '\n')
            l.pop_back();
        // The name is what follows the last space, so "0000000000001130 T cv_bar_apply" gives
        // "cv_bar_apply". On a line without a space rfind returns npos, and adding 1 wraps to 0,
        // which keeps the whole line.
        names.insert(l.substr(l.rfind(' ') + 1));
    }
    // Comparing whole sets fails on a surplus symbol as well as on a missing one, so a new export
    // has to be added here too.
    EXPECT_EQ(names, (std::set<std::string>{
                         "cv_media_probe", "cv_media_convert", "cv_media_free", "cv_bar_apply",
                         "cv_bar_collapsed", "cv_rec_start", "cv_rec_pause", "cv_rec_status", "cv_rec_stop",
                         "cv_rec_mic_status", "cv_rec_mix", "cv_cam_show", "cv_cam_hide", "cv_cam_devices",
                         "cv_cam_listen", "cv_login_get", "cv_login_set"}));
}

TEST(MediaLibrary, NeverLinksTheCoreOrTheDeviceLibrary) {
    // Collects a command's whole output; it is empty when the command cannot be started.
    auto lines = [](const char* cmd) {
        std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd, "r"), pclose);
        std::string out;
        char line[4096];
        while (p && fgets(line, sizeof line, p.get()))
            out += line;
        return out;
    };
    std::string needed = lines("objdump -p '" KR_MEDIA_FILE "' | grep NEEDED");
    // Finding libavformat also proves that objdump ran, as an empty output would satisfy the next
    // check by itself.
    EXPECT_NE(needed.find("libavformat"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libavdevice"), std::string::npos) << needed;
    // The core is a static library: had it been linked in, its classes would be among the local symbols.
    std::string core =
        lines("nm -C '" KR_MEDIA_FILE "' | grep -E 'kr::(WebHost|Application|CommandRegistry)' | head -3");
    EXPECT_TRUE(core.empty()) << core;
}

TEST(MediaLibrary, RepliesAndTheirFallbacks) {
    // Each call is wrapped in a function so that it runs inside the loop, where its row's name can
    // be reported.
    struct Row {
        std::string name;
        std::function<char*()> call;
        json expected;
    } rows[] = {
        {"rec_start(null)", [] { return media().rec_start(nullptr); }, {{"ok", false}, {"code", "badJob"}}},
        {"rec_start(text)",
         [] { return media().rec_start("not json"); },
         {{"ok", false}, {"code", "badJob"}}},
        {"rec_status idle", [] { return media().rec_status(); }, {{"ok", false}}},
        {"rec_stop idle", [] { return media().rec_stop(); }, {{"ok", false}, {"code", "idle"}}},
        {"cam_devices", [] { return media().cam_devices(); }, json::array()},
        {"convert(null)",
         [] {
             return media().convert(
                 nullptr, +[](void*, double) { return 1; }, nullptr);
         },
         {{"ok", false}, {"code", "badJob"}}},
        {"convert(missing key)",
         [] { return media().convert(R"({"input":"a"})", +[](void*, double) { return 1; }, nullptr); },
         {{"ok", false}, {"code", "badJob"}}},
    };
    for (const auto& r : rows) {
        std::string t = text(r.call());
        EXPECT_EQ(json::parse(t), r.expected) << r.name;
        // Parsing and dumping again gives the compact form with sorted keys, so equality rules out
        // stray spaces or another key order in the raw text.
        EXPECT_EQ(json::parse(t).dump(), t) << r.name << ": compact";
    }
    media().free(nullptr);
}

// Both replies are alive at once for the same question. Releasing the first must leave the second
// readable, which a shared buffer would not survive.
TEST(MediaLibrary, RepliesAreIndependentBlocks) {
    char* a = media().probe("/nonexistent");
    char* b = media().probe("/nonexistent");
    ASSERT_NE(a, b);
    media().free(a);
    EXPECT_EQ(json::parse(b)["ok"], false);
    media().free(b);
}

TEST(MediaLibrary, ProbesThroughTheExport) {
    auto f = media_fixtures::make(fs::temp_directory_path() / ("kr-media-lib-" + std::to_string(::getpid())));
    json portrait = json::parse(text(media().probe(f.portrait_mp4.c_str())));
    EXPECT_EQ(portrait["width"], 1080);
    EXPECT_EQ(portrait["height"], 1920);
    EXPECT_EQ(portrait["codec"], "avc1");
    json none = json::parse(text(media().probe(nullptr)));
    // A null path is read as empty text, the open fails and the default record is answered with
    // its nine keys all present. The integer zeros match floating-point ones because json compares
    // numbers by value.
    EXPECT_EQ(none, (json{{"ok", false},
                          {"duration", 0},
                          {"width", 0},
                          {"height", 0},
                          {"fps", 0},
                          {"hasVideo", false},
                          {"hasAudio", false},
                          {"playable", false},
                          {"codec", ""}}));
    // A path with invalid UTF-8 is read, replaced and answered, never a crash.
    EXPECT_EQ(json::parse(text(media().probe("/tmp/\xff\xfe.mp4")))["ok"], false);

    // The vector has its full size before the threads start, so each thread writes its own element
    // without a lock and nothing is reallocated. It is read only after the joins.
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { got[i] = text(media().probe(f.av_mp4.c_str())); });
    for (auto& t : threads)
        t.join();
    for (const auto& g : got)
        EXPECT_EQ(g, got[0]);
    EXPECT_EQ(json::parse(got[0])["hasAudio"], true);
    fs::remove_all(f.dir);
}

TEST(MediaLibrary, BarIsInertAndLoginFollowsTheEntry) {
    // Static, because a lambda that becomes a plain C function pointer cannot capture a local
    // variable.
    static bool called = false;
    media().bar_apply(
        1, 1, 0, +[](void*, std::int32_t) { called = true; }, nullptr);
    EXPECT_EQ(media().bar_collapsed(), 0);
    EXPECT_FALSE(called);

    fs::path home = fs::temp_directory_path() / ("kr-media-lib-login-" + std::to_string(::getpid()));
    fs::remove_all(home);
    // The library shares this process's environment, so the switch works on a private folder and
    // leaves the user's real autostart entry alone. The folder does not exist yet: turning the
    // switch on has to create the whole path.
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    EXPECT_EQ(media().login_get(), 0);
    EXPECT_EQ(json::parse(text(media().login_set(1))), (json{{"ok", true}, {"on", true}}));
    EXPECT_EQ(media().login_get(), 1);
    EXPECT_TRUE(fs::exists(home / "autostart" / "Corvane Tools.desktop"));
    EXPECT_EQ(json::parse(text(media().login_set(0))), (json{{"ok", true}, {"on", false}}));
    EXPECT_EQ(media().login_get(), 0);
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home);
}

} // namespace
