// The "snip" image scheme through the real window host: a page fetches each address the way the overlay and
// pin pages do, and gets the image the core keeps, or 404 "not found"; never a cached copy.
#include "snip/snip_protocol.h"

#include "base/app_paths.h"
#include "e2e/harness.h"
#include "shortcuts/testing/settings_fixture.h"
#include "snip/commands.h"
#include "snip/snip_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kr;
using namespace kr::e2e;
namespace fs = std::filesystem;

namespace {

// Copies the characters as raw bytes without a terminating zero, so the fetched body can be
// compared with the same text.
SharedBytes bytes_of(std::string text) {
    return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Each test gets its own application and one hidden page that issues the requests, while the
// context is built once for the suite. The folders must be replaced before the application is
// made, so that the files a test writes and the ones the scheme reads lie under the same fresh
// data folder.
class SnipScheme : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        init_gtk();
        s_context = new AppContext(build_context());
    }
    void SetUp() override {
        fresh_xdg_dirs("snip-scheme");
        app = std::make_unique<Application>(*s_context, platform());
        fakes::attach_settings(*app, build_default_settings(Capabilities{}));
        ASSERT_TRUE(register_snip_commands(*app));
        WindowOptions o;
        o.label = "pins";
        o.url = "index.html?view=snip&i=0";
        o.title = "scheme";
        o.width = 200;
        o.height = 200;
        o.visible = false;
        page = app->host().create_window(o);
        ASSERT_TRUE(page);
        // The window exists before its script has run; waiting for this global keeps fetch from
        // evaluating code in a page that is still loading.
        ASSERT_TRUE(wait_page(page->web_view(), "!!window.__KR__"));
    }
    void TearDown() override {
        // Windows go before the application, and the loop is pumped in between so that work left
        // over from closing them runs while the application still exists.
        for (const auto& l : app->host().labels())
            app->host().destroy(l);
        pump_for(std::chrono::milliseconds(50));
        app.reset();
    }

    // Status, content type, cache control and body text of one address.
    Json fetch(const std::string& address) {
        // Dumping the address as JSON makes it a quoted and escaped JavaScript string. The body
        // comes back through text(), which decodes UTF-8, so a byte that is not valid UTF-8
        // arrives as the replacement character.
        return eval_async(page->web_view(),
                          "const r = await fetch(" + Json(address).dump() +
                              ");"
                              "return {status: r.status, type: r.headers.get('content-type'),"
                              " cache: r.headers.get('cache-control'), body: await r.text()};");
    }

    static inline AppContext* s_context = nullptr;
    std::unique_ptr<Application> app;
    HostWindow* page = nullptr;
};

// Runs in three stages on one page: the session and the disk files with the other slots still
// empty, then the filled slots, then an image replaced and the session ended. The later stages
// reuse the session and folders of the first, so their order matters.
TEST_F(SnipScheme, EachAddressServesItsImageOrNotFound) {
    SnipState& st = app->states().snip;
    st.session.with([](SessionSlot& s) {
        SnipSession session;
        session.seq = 3;
        session.displays.resize(2);
        session.displays[0].encoded = bytes_of("BM-zero");
        session.displays[1].encoded = bytes_of("\x89PNG\r\n\x1a\none"); // the type follows the bytes
        s.current = std::move(session);
    });
    fs::path data = *application_data_folder();
    write_file(data / "pins" / "42.png", "pin 42");
    // A file that the letter check must never reach.
    write_file(data / "pins" / "12a.png", "must not be served");
    write_file(data / "clips" / "7.png", "clip 7");
    // A negative id is a valid clip name, unlike a negative display number.
    write_file(data / "clips" / "-3.png", "clip -3");
    write_file(data / "walls" / "Sea.JPG", "jpeg wall");

    struct Row {
        const char* address;
        int status;
        const char* type;
        const char* body;
    };
    // The screen rows cover both sides of each path rule. With two displays, 0 and +1 are served
    // and 2 is past the end. "//screen/0" and "screen%2F0" both become "screen/0", but
    // "%2Fscreen/0" keeps a slash after decoding and matches nothing. In the body of screen/1 the
    // three bytes ef bf bd are the UTF-8 form of the replacement character that text() puts in
    // place of 0x89.
    const std::vector<Row> rows = {
        {"snip://localhost/screen/0", 200, "image/bmp", "BM-zero"},
        {"snip://localhost//screen/0", 200, "image/bmp", "BM-zero"},
        {"snip://localhost/screen%2F0", 200, "image/bmp", "BM-zero"},
        {"snip://localhost/screen/+1", 200, "image/png", "\xef\xbf\xbdPNG\r\n\x1a\none"},
        {"snip://localhost/screen/0?at=5", 200, "image/bmp", "BM-zero"},
        {"snip://localhost/screen/2", 404, "text/plain", "not found"},
        {"snip://localhost/screen/-1", 404, "text/plain", "not found"},
        {"snip://localhost/screen/", 404, "text/plain", "not found"},
        {"snip://localhost/screen/x", 404, "text/plain", "not found"},
        {"snip://localhost/%2Fscreen/0", 404, "text/plain", "not found"},
        {"snip://localhost/subject", 404, "text/plain", "not found"},
        {"snip://localhost/pin%2F42", 200, "image/png", "pin 42"},
        {"snip://localhost/pin/42", 200, "image/png", "pin 42"},
        {"snip://localhost/pin/12a", 404, "text/plain", "not found"},
        {"snip://localhost/pin/41", 404, "text/plain", "not found"},
        {"snip://localhost/clip/7", 200, "image/png", "clip 7"},
        {"snip://localhost/clip/-3", 200, "image/png", "clip -3"},
        {"snip://localhost/clip/", 404, "text/plain", "not found"},
        {"snip://localhost/clip/7x", 404, "text/plain", "not found"},
        {"snip://localhost/last", 404, "text/plain", "not found"},
        {"snip://localhost/frame", 404, "text/plain", "not found"},
        {"snip://localhost/wallpaper", 404, "text/plain", "not found"},
        {"snip://localhost/long/full", 404, "text/plain", "not found"},
        {"snip://localhost/long/preview", 404, "text/plain", "not found"},
        {"snip://localhost/other", 404, "text/plain", "not found"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.address);
        Json got = fetch(r.address);
        EXPECT_EQ(got["status"], r.status) << got.dump();
        EXPECT_EQ(got["type"], r.type);
        // Checked for the 404 rows too: a cached "not found" would hide an image that is stored
        // later, as happens below with "last" and "subject".
        EXPECT_EQ(got["cache"], "no-store");
        EXPECT_EQ(got["body"], r.body);
    }

    // The slots other features fill, once filled.
    st.last_ocr_image.with([](SharedBytes& b) { b = bytes_of("last png"); });
    // Dereferencing current relies on the session stored at the start of the test; only its
    // subject is filled in here.
    st.session.with([](SessionSlot& s) { s.current->subject = bytes_of("subject png"); });
    // One entry feeds two addresses: "frame" serves the bytes held in memory, and "wallpaper"
    // reads the named file from disk. The upper-case JPG also takes the lower-casing of the
    // extension through a real request.
    app->states().frame.current.with([&](std::optional<FrameEntry>& f) {
        f = FrameEntry{{}, bytes_of("frame png"), (data / "walls" / "Sea.JPG").string()};
    });
    app->states().long_shot.full.with([](SharedBytes& b) { b = bytes_of("long full"); });
    const std::vector<Row> filled = {
        {"snip://localhost/last", 200, "image/png", "last png"},
        {"snip://localhost/subject", 200, "image/png", "subject png"},
        {"snip://localhost/frame", 200, "image/png", "frame png"},
        {"snip://localhost/wallpaper", 200, "image/jpeg", "jpeg wall"},
        {"snip://localhost/long/full", 200, "image/png", "long full"},
    };
    for (const auto& r : filled) {
        SCOPED_TRACE(r.address);
        Json got = fetch(r.address);
        EXPECT_EQ(got["status"], r.status);
        EXPECT_EQ(got["type"], r.type);
        EXPECT_EQ(got["body"], r.body);
    }
    // A replaced image is fetched anew: nothing is cached.
    st.last_ocr_image.with([](SharedBytes& b) { b = bytes_of("newer png"); });
    EXPECT_EQ(fetch("snip://localhost/last")["body"], "newer png");
    // No session: the screens are gone.
    st.session.with([](SessionSlot& s) { s.current.reset(); });
    // The same address answered 200 in the first table, so the 404 can only come from the ended
    // session.
    EXPECT_EQ(fetch("snip://localhost/screen/0")["status"], 404);
}

// Upper-case rows prove the folding, and both spellings of TIFF and HEIC lead to one type each.
// The last two rows pin the fallback: no extension and an unlisted one are both taken as JPEG.
TEST(SnipPaths, WallpaperTypeFollowsTheExtensionInLowerCase) {
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"/a/b.png", "image/png"},   {"/a/b.GIF", "image/gif"},   {"/a/b.bmp", "image/bmp"},
        {"/a/b.tif", "image/tiff"},  {"/a/b.TIFF", "image/tiff"}, {"/a/b.webp", "image/webp"},
        {"/a/b.heic", "image/heic"}, {"/a/b.HEIF", "image/heic"}, {"/a/b.JPG", "image/jpeg"},
        {"/a/b.jpeg", "image/jpeg"}, {"/a/noext", "image/jpeg"},  {"/a/b.svg", "image/jpeg"},
    };
    for (auto [path, type] : rows)
        EXPECT_EQ(wallpaper_content_type(path), type) << path;
}

// The order shows in "/%2Fscreen/0": the plain slash is removed first, then the encoded one is
// decoded and stays, giving "/screen/0". Decoding first would have removed both and made the path
// a valid screen address.
TEST(SnipPaths, LeadingSlashesGoBeforeEncodedSlashesAreDecoded) {
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"/screen/0", "screen/0"},     {"///screen/0", "screen/0"}, {"screen%2F0", "screen/0"},
        {"/%2Fscreen/0", "/screen/0"}, {"pin%2f42", "pin/42"},      {"/screen/0?x=1", "screen/0"},
    };
    for (auto [in, out] : rows)
        EXPECT_EQ(normalize_snip_path(in), out) << in;
}

} // namespace
