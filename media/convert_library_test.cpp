// Conversion through libcvmedia's C export, as the program calls it: opened with dlopen, the reply freed by
// the library.
#include "testing/convert_fixtures.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace convert_fixtures;

// The members initialise in the order they are declared, so handle must stay first: both dlsym
// calls use it. No destructor closes the library.
struct Library {
    void* handle = dlopen(KR_MEDIA_FILE, RTLD_NOW | RTLD_LOCAL);
    char* (*convert)(const char*, std::int32_t (*)(void*, double), void*) =
        reinterpret_cast<decltype(convert)>(dlsym(handle, "cv_media_convert"));
    void (*release)(char*) = reinterpret_cast<decltype(release)>(dlsym(handle, "cv_media_free"));
};

TEST(ConvertExport, AnswersEveryJobWithAReplyOfItsOwn) {
    static Library lib;
    ASSERT_TRUE(lib.handle && lib.convert && lib.release) << dlerror();
    const Sources& s = shared_sources(fs::path(KR_BINARY_DIR) / "test-media" / "convert");
    fs::path dir = fs::temp_directory_path() / ("kr-convert-export-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    json bad = job(s.av, dir / "x.mp4", "mp4");
    bad.erase("quality");
    struct Row {
        const char* name;
        std::string text;
        json reply;
        // Compared only for failed jobs: a bad job makes no call at all, while a job without sound
        // fails after the opening 0.0. For successful jobs just the first and last values are
        // checked, since the steps between depend on the media.
        std::vector<double> progress;
    } rows[] = {
        {"mp4", job(s.silent, dir / "a.mp4", "mp4").dump(), {{"ok", true}}, {}},
        {"gif", json(job(s.silent, dir / "a.gif", "gif")).dump(), {{"ok", true}}, {}},
        {"no quality", bad.dump(), {{"ok", false}, {"code", "badJob"}}, {}},
        {"no sound", job(s.silent, dir / "a.m4a", "m4a").dump(), {{"ok", false}, {"code", "noAudio"}}, {0.0}},
    };
    for (auto& r : rows) {
        Recorder rec;
        char* reply = lib.convert(r.text.c_str(), &Recorder::call, &rec);
        ASSERT_NE(reply, nullptr) << r.name;
        // Copied before release, because the reply's memory goes back to the library that made it
        // and cannot be read afterwards.
        std::string text = reply;
        lib.release(reply);
        EXPECT_EQ(json::parse(text), r.reply) << r.name;
        // dump() without arguments writes no spaces or line breaks, so equality with the raw text
        // shows the reply was compact.
        EXPECT_EQ(json::parse(text).dump(), text) << r.name << ": compact";
        if (r.reply["ok"] == true) {
            ASSERT_GE(rec.values.size(), 2u) << r.name;
            EXPECT_EQ(rec.values.front(), 0.0) << r.name;
            EXPECT_EQ(rec.values.back(), 1.0) << r.name;
        } else {
            EXPECT_EQ(rec.values, r.progress) << r.name;
        }
    }
    EXPECT_TRUE(fs::exists(dir / "a.mp4"));
    EXPECT_TRUE(read_gif(dir / "a.gif").valid);
    fs::remove_all(dir);
}

TEST(ConvertExport, FilterLibraryIsNotLoadedWithTheLibrary) {
    // NEEDED entries name the libraries the loader brings in with this one; a library opened later
    // by dlopen does not appear among them.
    std::string needed = capture("objdump -p '" KR_MEDIA_FILE "' | grep NEEDED");
    EXPECT_NE(needed.find("libavcodec"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libavfilter"), std::string::npos) << "opened by the first GIF job only:\n" << needed;
}

} // namespace
