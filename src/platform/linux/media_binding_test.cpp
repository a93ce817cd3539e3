// The media library binding against a scriptable stand-in library: what goes in, what each reply means, and
// that every reply is released exactly once.
#include "platform/linux/linux_platform.h"
#include "platform/linux/media_binding.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

using namespace kr;

namespace {

// Runs the media binding against a scripted library loaded from the test folders, then checks the
// build's own library through the process-wide platform. A typical fixture test scripts the raw
// reply of an entry point, calls the matching operation through the table, and compares the typed
// result or error with a row of expected values. The scripted library's state is shared by the
// whole suite, so it is reset before each fixture test, and afterwards its freed replies are
// compared with those it handed out. The last test points the configuration folder at a temporary
// one while it runs.
std::filesystem::path lib_in(const std::string& leaf) {
    return std::filesystem::path(KR_TESTLIB_DIR) / leaf / "libcvmedia.so";
}

// The stand-in's test handles, from the same loaded copy the table points into.
struct Script {
    // Takes the entry point's name, the reply text and a flag that is 1 when the answer is to be a
    // null pointer; answer() derives the flag from the reply.
    void (*script)(const char*, const char*, int);
    // The caller owns the returned text and must release it with std::free, as last() does.
    char* (*last)(const char*);
    int (*frees)();
    int (*replies)();
    int (*last_pause)();
    void (*reset)();
    void (*emit)(const char*);
};

// The table and the handles are static because the tests of the suite share one loaded library.
// Tests stay independent only through the reset in SetUp.
class Binding : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Static, so that the loader is still alive while the tests use the table pointer taken
        // from it.
        static LibraryLoader<MediaApi> loader("libcvmedia.so", {lib_in("full").parent_path()});
        s_api = loader.get();
        ASSERT_NE(s_api, nullptr);
        // RTLD_NOLOAD yields a handle only if this file is already loaded. The handles therefore
        // act on the very copy that the table calls; a second copy would have counters and scripts
        // of its own.
        void* h = dlopen(lib_in("full").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(h, nullptr);
        s.script = reinterpret_cast<decltype(s.script)>(dlsym(h, "fake_media_script"));
        s.last = reinterpret_cast<decltype(s.last)>(dlsym(h, "fake_media_last"));
        s.frees = reinterpret_cast<decltype(s.frees)>(dlsym(h, "fake_media_frees"));
        s.replies = reinterpret_cast<decltype(s.replies)>(dlsym(h, "fake_media_replies"));
        s.last_pause = reinterpret_cast<decltype(s.last_pause)>(dlsym(h, "fake_media_last_pause"));
        s.reset = reinterpret_cast<decltype(s.reset)>(dlsym(h, "fake_media_reset"));
        s.emit = reinterpret_cast<decltype(s.emit)>(dlsym(h, "fake_media_emit"));
        // dlsym answers null for a name it cannot find, and the tests call these pointers without
        // looking, so they are all checked here.
        ASSERT_TRUE(s.script && s.last && s.frees && s.replies && s.last_pause && s.reset && s.emit);
    }
    void SetUp() override { s.reset(); }
    // Catches a leaked reply as well as a double release in any fixture test, whatever else that
    // test looks at. A null answer is never freed, so the equality needs it left out of the
    // replies count too.
    void TearDown() override { EXPECT_EQ(s.frees(), s.replies()) << "every reply is freed exactly once"; }

    // Scripts `name` to answer `reply`, or a null pointer when reply is null.
    static void answer(const char* name, const char* reply) { s.script(name, reply, reply ? 0 : 1); }
    static std::string last(const char* name) {
        char* t = s.last(name);
        std::string out = t ? t : "<none>";
        std::free(t);
        return out;
    }

    static inline const MediaApi* s_api = nullptr;
    static inline Script s{};
};

PlatformError failed(const char* t) {
    return PlatformError::failed(t);
}

TEST(BindingLoad, ALibraryLackingAnyOneEntryPointIsNotUsed) {
    // One folder per entry point, "without-0" to "without-12". A new entry point in the table
    // needs its own folder and a higher bound here.
    for (int i = 0; i < 13; ++i) {
        LibraryLoader<MediaApi> loader("libcvmedia.so",
                                       {lib_in("without-" + std::to_string(i)).parent_path()});
        EXPECT_EQ(loader.get(), nullptr) << "entry point " << i << " missing";
    }
}

TEST(BindingLoad, WithoutTheLibraryEveryOperationAnswersAsAbsent) {
    const MediaApi* none = nullptr;
    auto unsupported = PlatformError::unsupported("media");
    EXPECT_EQ(media::recorder_start(none, {}).error(), unsupported);
    EXPECT_EQ(media::recorder_stop(none).error(), unsupported);
    EXPECT_EQ(media::show_camera_bubble(none, {}, {}, {}).error(), unsupported);
    EXPECT_EQ(media::probe_media(none, "/tmp/a.mp4").error(), unsupported);
    // Status has no error channel for a missing library, so absence has to look like an idle
    // recorder: no error and level 0.
    auto st = media::recorder_status(none);
    EXPECT_FALSE(st.error);
    EXPECT_EQ(st.level, 0);
    EXPECT_TRUE(media::list_camera_devices(none).empty());
    // These three return nothing, so the check is just that a null table is not dereferenced.
    media::recorder_pause(none, true);
    media::hide_camera_bubble(none);
    media::listen_camera_events(none, [](const CameraEvent&) {});
}

// Compares the whole text, so key order and number form count as well as values. The geometry
// fields are floating point and keep a fraction, 20 becoming 20.0, while fps and segment are
// integers and stay 60 and 300.
TEST(BindingRequest, RecordingRequestIsTheGoldenText) {
    RecordingRequest r;
    r.kind = "audio";
    r.path = "/tmp/rec \"1\".m4a";
    r.x = 10.5;
    r.y = 20;
    r.w = 1280;
    r.h = 720.25;
    r.fps = 60;
    r.segment = 300;
    r.sys = true;
    r.mic = false;
    r.clicks = true;
    r.cursor = false;
    r.hevc = true;
    r.camera = false;
    EXPECT_EQ(
        media::recording_request_json(r),
        R"({"kind":"audio","path":"/tmp/rec \"1\".m4a","x":10.5,"y":20.0,"w":1280.0,"h":720.25,"sys":true,)"
        R"("mic":false,"clicks":true,"cursor":false,"hevc":true,"fps":60,"segment":300,"camera":false})");
}

TEST(BindingRequest, CameraShowRequestHasSortedKeysAndTheWholeLook) {
    CameraLabels labels;
    // Given out of order on purpose: "close" goes in first, yet "circle" must come out first. The
    // rectangle 1, 2, 3, 4 has to arrive as bx 1, by 2, bw 3 and bh 4.
    labels.texts = {{"close", "Close"}, {"circle", "Circle"}};
    EXPECT_EQ(media::camera_show_json(CameraLook{}, Rect{1, 2, 3, 4}, labels),
              R"({"bh":4.0,"bw":3.0,"bx":1.0,"by":2.0,"labels":{"circle":"Circle","close":"Close"},)"
              R"("look":{"border":true,"device":"","key":false,"keyColor":"#00b140","keyStrength":0.5,)"
              R"("mirror":true,"shape":"circle","size":200.0,"x":0.86,"y":0.8}})");
}

TEST(BindingRequest, TextArgumentsLoseTheirNulBytes) {
    // The explicit length 4 keeps both NULs in the input; built from the bare literal, the string
    // would end after "a" and the test would prove nothing.
    EXPECT_EQ(media::to_c_string(std::string("a\0b\0", 4)), "ab");
    EXPECT_EQ(media::to_c_string(""), "");
}

TEST_F(Binding, StartSendsTheRequestWithoutNulBytes) {
    RecordingRequest r;
    // Twelve bytes: six before the NUL, the NUL itself and five after it. The escaped form must be
    // found in what the library received, so the path is neither cut at the NUL nor stripped of
    // it.
    r.path = std::string("/tmp/a\0b.mov", 12);
    answer("rec_start", R"({"ok":true})");
    ASSERT_TRUE(media::recorder_start(s_api, r));
    EXPECT_NE(last("rec_start").find(R"("path":"/tmp/a\u0000b.mov")"), std::string::npos)
        << "JSON escapes the NUL, so no raw NUL reaches the library: " << last("rec_start");
}

TEST_F(Binding, ReplyReaderTurnsNullAndGarbageIntoFailed) {
    // The expected value is what the reader returns for any valid JSON, be it an object, an array
    // or a bare number. Only null and text that does not parse become the failure object, and an
    // invalid UTF-8 byte such as 0xFF is replaced by U+FFFD instead of failing the whole reply.
    struct Row {
        const char* reply; // null: the library answers a null pointer
        Json expected;
    } rows[] = {
        {nullptr, {{"ok", false}, {"code", "failed"}}},
        {"not json", {{"ok", false}, {"code", "failed"}}},
        {"", {{"ok", false}, {"code", "failed"}}},
        {"{}", Json::object()},
        {"[1,2]", {1, 2}},
        {"7", 7},
        {"{\"code\":\"a\xff\"}", {{"code", "a\xEF\xBF\xBD"}}},
    };
    for (const auto& r : rows) {
        answer("rec_status", r.reply);
        // The rows share one running count, so each row is judged by the difference. The empty
        // reply is not JSON but is still a real pointer, so it must be freed like the others.
        int before = s.frees();
        Json got = media::read_media_reply(*s_api, s_api->rec_status());
        EXPECT_EQ(got, r.expected) << (r.reply ? r.reply : "null");
        EXPECT_EQ(s.frees() - before, r.reply ? 1 : 0) << "a reply is freed once, a null one never";
    }
}

// The same reply goes through both operations because each knows only its own permission codes:
// noMic and noScreen mean a missing permission to start but a plain failure to show, and noCamera
// the other way round. Success needs the boolean true, so 1 and "true" fail, while a code beside a
// true "ok" is ignored. An empty code is kept as it is, but a missing one or one that is not a
// string becomes "failed".
TEST_F(Binding, StartAndShowMapTheirCodes) {
    auto micro = PlatformError::no_permission("microphone");
    auto screen = PlatformError::no_permission("screen");
    auto camera = PlatformError::no_permission("camera");
    struct Row {
        const char* reply;
        std::optional<PlatformError> start, show; // none = success
    } rows[] = {
        {R"({"ok":true})", std::nullopt, std::nullopt},
        {R"({"ok":true,"code":"noMic"})", std::nullopt, std::nullopt},
        {R"({"ok":false,"code":"noMic"})", micro, failed("noMic")},
        {R"({"ok":false,"code":"noScreen"})", screen, failed("noScreen")},
        {R"({"ok":false,"code":"noCamera"})", failed("noCamera"), camera},
        {R"({"ok":false,"code":"busy"})", failed("busy"), failed("busy")},
        {R"({"ok":false,"code":""})", failed(""), failed("")},
        {R"({"ok":false,"code":7})", failed("failed"), failed("failed")},
        {R"({"ok":false})", failed("failed"), failed("failed")},
        {R"({"ok":"true"})", failed("failed"), failed("failed")},
        {R"({"ok":1})", failed("failed"), failed("failed")},
        {"{}", failed("failed"), failed("failed")},
        {"[]", failed("failed"), failed("failed")},
        {"garbage", failed("failed"), failed("failed")},
        {nullptr, failed("failed"), failed("failed")},
    };
    for (const auto& r : rows) {
        // Names the reply in each failure message, since the rows share the same checks.
        SCOPED_TRACE(r.reply ? r.reply : "null");
        answer("rec_start", r.reply);
        answer("cam_show", r.reply);
        auto start = media::recorder_start(s_api, {});
        auto show = media::show_camera_bubble(s_api, {}, {}, {});
        if (r.start)
            EXPECT_EQ(start.error(), *r.start);
        else
            EXPECT_TRUE(start);
        if (r.show)
            EXPECT_EQ(show.error(), *r.show);
        else
            EXPECT_TRUE(show);
    }
}

// A successful stop tolerates odd fields. Entries of "paths" that are not strings are skipped, and
// when none is left the list falls back to the single path, even an empty one; a duration that is
// not a number reads as 0. An "error" beside a true "ok" becomes the note and does not fail the
// stop. On failure the text is the code, followed by a colon and the detail when that is a
// non-empty string, as in "write: disk full".
TEST_F(Binding, StopReadsPathsDurationAndFailureText) {
    struct Row {
        const char* reply;
        std::optional<RecordingResult> result;
        std::optional<PlatformError> error;
    } rows[] = {
        {R"({"ok":true,"path":"/a.mov","paths":["/a.mov","/b.mov"],"duration":12.5})",
         RecordingResult{"/a.mov", {"/a.mov", "/b.mov"}, 12.5, ""}, std::nullopt},
        {R"({"ok":true,"path":"/a.mov","paths":[],"duration":3})", RecordingResult{"/a.mov", {"/a.mov"}, 3, ""},
         std::nullopt},
        {R"({"ok":true,"path":"/a.mov","paths":[1,"/c.mov",null]})", RecordingResult{"/a.mov", {"/c.mov"}, 0, ""},
         std::nullopt},
        {R"({"ok":true,"path":"/a.mov","paths":"x","duration":"9"})",
         RecordingResult{"/a.mov", {"/a.mov"}, 0, ""}, std::nullopt},
        {R"({"ok":true,"error":"late"})", RecordingResult{"", {""}, 0, ""}, std::nullopt},
        {R"({"ok":true,"path":"/a.mp4","duration":2,"error":"full"})", RecordingResult{"/a.mp4", {"/a.mp4"}, 2, "full"},
         std::nullopt},
        {R"({"ok":true,"path":"/v/a.mp4","duration":2,"error":"moved"})",
         RecordingResult{"/v/a.mp4", {"/v/a.mp4"}, 2, "moved"}, std::nullopt},
        {R"({"ok":false,"code":"write","detail":"full"})", std::nullopt, failed("write: full")},
        {R"({"ok":false,"code":"write","detail":""})", std::nullopt, failed("write")},
        {R"({"ok":false,"code":"write","detail":"disk full"})", std::nullopt, failed("write: disk full")},
        {R"({"ok":false,"code":"idle","detail":5})", std::nullopt, failed("idle")},
        {R"({"ok":false,"detail":"x"})", std::nullopt, failed("failed: x")},
        {"{}", std::nullopt, failed("failed")},
        {nullptr, std::nullopt, failed("failed")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.reply ? r.reply : "null");
        answer("rec_stop", r.reply);
        auto got = media::recorder_stop(s_api);
        if (r.result) {
            // Fatal, because the lines below dereference the result.
            ASSERT_TRUE(got);
            EXPECT_EQ(got->path, r.result->path);
            EXPECT_EQ(got->paths, r.result->paths);
            EXPECT_EQ(got->duration, r.result->duration);
            EXPECT_EQ(got->note, r.result->note);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *r.error);
        }
    }
}

TEST_F(Binding, StatusReadsLevelAndError) {
    // Any non-empty error text sets the error flag, and "full" sets the second flag too. The level
    // passes through a float, so the row for 0.4 expects the nearest float widened to double,
    // which is not equal to the double 0.4. Progress above the range is clamped, 7 becoming 1.0,
    // and stays empty when it is missing or not a number.
    struct Row {
        const char* reply;
        bool error;
        double level;
        bool full = false;
        bool finishing = false;
        std::optional<double> progress = std::nullopt;
    } rows[] = {
        {R"({"ok":true,"level":0.4,"error":""})", false, static_cast<float>(0.4)},
        {R"({"ok":true,"level":1,"error":"stopped"})", true, 1.0},
        {R"({"ok":true,"level":0,"error":"full"})", true, 0, true},
        {R"({"ok":false})", false, 0},
        {R"({"level":"0.5","error":7})", false, 0},
        {R"({"level":0.25,"error":null})", false, 0.25},
        {"[]", false, 0},
        {nullptr, false, 0},
        {R"({"ok":false,"finishing":true})", false, 0, false, true},
        {R"({"ok":false,"finishing":true,"progress":0.25})", false, 0, false, true, 0.25},
        {R"({"ok":false,"finishing":true,"progress":7})", false, 0, false, true, 1.0},
        {R"({"ok":false,"finishing":"yes","progress":"half"})", false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.reply ? r.reply : "null");
        answer("rec_status", r.reply);
        auto st = media::recorder_status(s_api);
        EXPECT_EQ(st.error, r.error);
        EXPECT_EQ(st.full, r.full);
        EXPECT_EQ(st.level, r.level);
        EXPECT_EQ(st.finishing, r.finishing);
        EXPECT_EQ(st.progress, r.progress);
    }
}

TEST_F(Binding, PauseSendsOneOrZero) {
    // The library's function takes an int, so the bool has to arrive as exactly 1 or 0.
    media::recorder_pause(s_api, true);
    EXPECT_EQ(s.last_pause(), 1);
    media::recorder_pause(s_api, false);
    EXPECT_EQ(s.last_pause(), 0);
}

// One bad entry empties the whole list, even when a good one precedes it. An entry may be an
// object, whose extra keys are ignored, or an array of exactly id and name; three elements are
// refused.
TEST_F(Binding, DeviceListIsAllOrNothing) {
    using D = std::vector<CameraDevice>;
    // Compares size first, then id and name pair by pair, so the order of the devices matters as
    // well.
    auto same = [](const D& a, const D& b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].id != b[i].id || a[i].name != b[i].name)
                return false;
        return true;
    };
    struct Row {
        const char* reply;
        D expected;
    } rows[] = {
        {R"([{"id":"v0","name":"Cam","extra":1},["v1","Other"]])", {{"v0", "Cam"}, {"v1", "Other"}}},
        {R"([{"id":"v0","name":"Cam"},{"id":"v1"}])", {}},
        {R"([{"id":"v0","name":"Cam"},{"id":5,"name":"x"}])", {}},
        {R"([["a","b","c"]])", {}},
        {R"([])", {}},
        {R"({"id":"v0","name":"Cam"})", {}},
        {nullptr, {}},
    };
    for (const auto& r : rows) {
        answer("cam_devices", r.reply);
        EXPECT_TRUE(same(media::list_camera_devices(s_api), r.expected)) << (r.reply ? r.reply : "null");
    }
}

// Keys missing from "look" take the defaults of CameraLook, so a look with just shape and size
// equals the default one with those two changed. A value of the wrong type drops the whole event
// instead of falling back to a default, and a null "error" counts as none.
TEST_F(Binding, CameraEventsReachTheListenerWithDefaultsOrAreDropped) {
    std::vector<CameraEvent> got;
    // The handler writes to a local vector by reference, so it must be unregistered before the
    // test ends.
    media::listen_camera_events(s_api, [&](const CameraEvent& e) { got.push_back(e); });
    CameraLook defaults;
    CameraLook square = defaults;
    square.shape = "square";
    square.size = 300;
    struct Row {
        const char* text;
        std::optional<CameraEvent> expected;
    } rows[] = {
        {R"({"look":{"shape":"square","size":300}})", CameraEvent{square, false, std::nullopt}},
        {R"({"look":{},"closed":true,"error":"gone"})", CameraEvent{defaults, true, "gone"}},
        {R"({"look":{},"error":null,"other":[1]})", CameraEvent{defaults, false, std::nullopt}},
        {R"({"closed":true})", std::nullopt},
        {R"({"look":{},"closed":1})", std::nullopt},
        {R"({"look":{"size":"big"}})", std::nullopt},
        {R"({"look":{},"error":5})", std::nullopt},
        {R"({"look":[]})", std::nullopt},
        {"nonsense", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text ? r.text : "null");
        // Emptied for each row, so that a dropped event shows as an empty list and not as the one
        // before it.
        got.clear();
        s.emit(r.text);
        if (r.expected) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], *r.expected);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
    // A later listener replaces the first.
    int second = 0;
    media::listen_camera_events(s_api, [&](const CameraEvent&) { ++second; });
    got.clear();
    s.emit(R"({"look":{}})");
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(second, 1);
    // Takes the listener away while its captured counter still exists; a later event would
    // otherwise write to a dead local.
    media::listen_camera_events(s_api, nullptr);
}

// Unlike the stop and status readers, this one is strict: a missing or mistyped key fails the
// probe and the message names it. "ok" is looked at first, so a reply without it is "unreadable"
// even when the other keys are all good. An integral float such as 1080.0 is accepted for height,
// and unknown keys are ignored.
TEST_F(Binding, ProbeReadsTheEightKeys) {
    VideoInfo full{12.5, 1920, 1080, 29.97, true, true, true, "avc1"};
    struct Row {
        const char* reply;
        std::optional<VideoInfo> info;
        std::optional<PlatformError> error;
    } rows[] = {
        {R"({"ok":true,"duration":12.5,"width":1920,"height":1080.0,"fps":29.97,"hasVideo":true,"hasAudio":true,)"
         R"("playable":true,"codec":"avc1","extra":1})",
         full, std::nullopt},
        {R"({"ok":false,"duration":1,"width":1,"height":1,"fps":1,"hasVideo":false,"hasAudio":false,"playable":false,"codec":""})",
         std::nullopt, failed("unreadable")},
        {R"({"duration":1,"width":1,"height":1,"fps":1,"hasVideo":true,"hasAudio":false,"playable":false,"codec":""})",
         std::nullopt, failed("unreadable")},
        {"{}", std::nullopt, failed("unreadable")},
        {nullptr, std::nullopt, failed("unreadable")},
        {R"({"ok":true,"width":1,"height":1,"fps":1,"hasVideo":true,"hasAudio":false,"playable":false,"codec":""})",
         std::nullopt, failed("missing field `duration`")},
        {R"({"ok":true,"duration":1,"width":1,"height":1,"fps":1,"hasVideo":true,"hasAudio":false,"playable":false})",
         std::nullopt, failed("missing field `codec`")},
        {R"({"ok":true,"duration":1,"width":"1","height":1,"fps":1,"hasVideo":true,"hasAudio":false,"playable":false,"codec":""})",
         std::nullopt, failed("invalid type: string \"1\", expected f64 at key `width`")},
        {R"({"ok":true,"duration":1,"width":1,"height":1,"fps":1,"hasVideo":1,"hasAudio":false,"playable":false,"codec":""})",
         std::nullopt, failed("invalid type: integer `1`, expected a boolean at key `hasVideo`")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.reply ? r.reply : "null");
        answer("probe", r.reply);
        auto got = media::probe_media(s_api, "/tmp/x.mp4");
        // Checked for failing replies too, since the path must reach the library unchanged
        // whatever the answer is.
        EXPECT_EQ(last("probe"), "/tmp/x.mp4");
        if (r.info) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(*got, *r.info);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *r.error);
        }
    }
}

TEST_F(Binding, APathWithANulNamesNoFileAndNeverReachesTheLibrary) {
    // Scripts a success, so that the failure expected below can only come from the binding itself.
    answer("probe",
           R"({"ok":true,"duration":1,"width":1,"height":1,"fps":1,"hasVideo":true,"hasAudio":false,)"
           R"("playable":true,"codec":""})");
    // The length 15 covers the NUL and the ".txt" after it. As a C string the path would end at
    // "/tmp/a.mp4" and name a different file from the one asked for.
    auto got = media::probe_media(s_api, std::string("/tmp/a.mp4\0.txt", 15));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), failed("unreadable"));
    // Relies on the reset in SetUp to forget the path that an earlier test probed.
    EXPECT_EQ(last("probe"), "<none>");
}

} // namespace

namespace {

// The program's own process-wide binding, which finds the build tree's real library.
TEST(BuiltLibrary, TurnsTheMediaFeaturesOnButNeverTheHider) {
    ASSERT_NE(load_media_library(), nullptr) << "the loader finds " KR_BINARY_DIR "/lib/libcvmedia.so";
    Capabilities caps = platform().platform_capabilities();
    EXPECT_TRUE(caps.record);
    EXPECT_TRUE(caps.record_camera);
    EXPECT_TRUE(caps.video_convert);
    EXPECT_FALSE(caps.menubar_divider);
    // The counterpart of the checks above: with both flags false, none of the three media features
    // may be offered.
    Capabilities without = capabilities_for("12", false, false);
    EXPECT_FALSE(without.record || without.record_camera || without.video_convert);
}

TEST(BuiltLibrary, LoginSwitchWritesTheAutostartEntryOfThisProgram) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's folder, and
    // the removal below clears what an earlier process with the same id may have left.
    fs::path home = fs::temp_directory_path() / ("kr-login-item-" + std::to_string(::getpid()));
    fs::remove_all(home);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    fs::path entry = home / "autostart" / "Corvane Tools.desktop";
    EXPECT_FALSE(platform().login_item_enabled());
    // The result carries the state after the call, so the false expected from switching off is a
    // success holding false, not an error.
    EXPECT_EQ(platform().set_login_item(true), PResult<bool>(true));
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(platform().login_item_enabled());
    EXPECT_EQ(platform().set_login_item(false), PResult<bool>(false));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(platform().login_item_enabled());
    // A config folder that cannot hold the entry: the system's text comes back.
    fs::remove_all(home / "autostart");
    // The temporary stream closes at the end of the statement, so a regular file already stands at
    // "autostart" when the switch is tried, and no entry can be created below it.
    std::ofstream(home / "autostart") << "a file where the folder should be";
    auto refused = platform().set_login_item(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PlatformError::Kind::Failed);
    EXPECT_FALSE(refused.error().text.empty());
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home);
}

} // namespace
