// The image window end to end: the real Application opens the real window, a PNG rendered in the page reaches
// it as a dropped and as a pasted file, the picture is fitted without enlarging, Tesseract reads it, and the
// caret in the third paragraph outlines exactly that paragraph's lines. The OCR panel's page takes payloads
// as the core sends them. Both are shot in three languages, light and dark. Reading in the cloud goes through
// the page's api_call to the loopback stand-in of the service.
#include "account/app_account.h"
#include "account/secret.h"
#include "account/test_store.h"
#include "clipboard/clipboard_writer.h"
#include "e2e/harness.h"
#include "image/decode.h"
#include "lib/commands.h"
#include "lib/setup.h"
#include "platform/host/web_host.h"
#include "support/service_stub.h"
#include "windows/window_opener.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

using namespace kr;
using namespace kr::e2e;
namespace fs = std::filesystem;

namespace {

// A page of text drawn in the web view: five lines in three paragraphs, on a 1200 x 700 picture.
constexpr int kImageWidth = 1200;
// The width, the height and the font size repeat numbers written inside the script below. Change
// them together, because the size and outline checks calculate with these constants.
constexpr int kImageHeight = 700;
// Text is drawn from its top edge, so the middle of a row lies about half of this, 17 pixels,
// below the row's y.
constexpr int kFontPx = 34;
// Leaves the finished PNG as a File in window.__page and returns nothing, so callers add their own
// return. Rows of one paragraph are 50 pixels apart and paragraphs 120, as from 110 to 230. The
// script awaits toBlob, so it must run as an async body. CloudReading replaces two pieces of this
// text by exact match, so those must keep their wording.
constexpr const char* kRenderPng = R"JS(
const c = document.createElement('canvas');
c.width = 1200; c.height = 700;
const g = c.getContext('2d');
g.fillStyle = '#fff'; g.fillRect(0, 0, c.width, c.height);
g.fillStyle = '#000'; g.font = '34px "DejaVu Sans", "Noto Sans", sans-serif'; g.textBaseline = 'top';
const rows = [[60, 'The quick brown fox jumps over'], [110, 'the lazy dog near the river.'],
              [230, 'A second paragraph stands alone.'],
              [350, 'Third paragraph begins here and'], [400, 'ends on this last line.']];
for (const [y, text] of rows) g.fillText(text, 60, y);
const blob = await new Promise((done) => c.toBlob(done, 'image/png'));
window.__page = new File([blob], 'page.png', { type: 'image/png' });
)JS";
// Tops of the two lines of the third paragraph, in picture pixels.
constexpr int kThirdTops[] = {350, 400};

// One Application serves a suite. A test opens its window with open_image, hands pictures to the
// page through script events, waits with shown_picture or page_true and reads the page back.
// TearDown destroys the windows but keeps the Application and its settings. The two suites derived
// from this class run the same set-up for themselves.
class ImageWindow : public ::testing::Test {
protected:
    // The data folder and the service address go into the environment before GTK and the
    // Application start, as both are read early. The commands are installed before setup runs, and
    // the check for ocr_image comes after both, so a command registered by either is found.
    static void SetUpTestSuite() {
        const char* work = std::getenv("KR_TEST_WORKDIR");
        // The process id gives each run its own folder, and an empty KR_TEST_WORKDIR counts as
        // unset.
        fs::path data = fs::path(work && *work ? work : fs::temp_directory_path().string()) /
                        ("image-window-" + std::to_string(::getpid()));
        fs::remove_all(data);
        fs::create_directories(data);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        // The service base is read once per process: the stand-in is up before anything reads it.
        s_stub = new test_support::ServiceStub();
        ::setenv("KR_DESKTOP_API", s_stub->api_base().c_str(), 1);
        init_gtk();
        s_context = new AppContext(build_context());
        s_app = new Application(*s_context, platform());
        ASSERT_TRUE(s_app->install_commands());
        ASSERT_TRUE(setup(*s_app, {}));
        // Until the capture side registers its own, recognition is answered by a stand-in over the same real
        // recognizer, so the page meets real Tesseract lines either way.
        if (s_app->commands().find("ocr_image") == nullptr) {
            auto added = s_app->commands().add(
                {"ocr_image", CommandKind::Async, Owner::Capture, BodyKind::Raw}, [](Invoke&& inv) {
                    // The picture arrives as the raw body of the call. A call without a body, or
                    // with an empty one, is rejected before the recognizer is asked.
                    const RawBody* body = inv.body();
                    if (!body || body->bytes.empty()) return inv.responder.reject_message("no image");
                    auto lines = s_app->platform().recognize_text(body->bytes);
                    // A failure is passed on with a code and the recognizer's own words, so the
                    // page can show the reason.
                    if (!lines) return inv.responder.reject(Json{{"code", "failed"}, {"detail", lines.error().text}});
                    // The answer is a flat list with one object per line, the text beside its box.
                    // Grouping lines into paragraphs is left to the page.
                    Json out = Json::array();
                    for (const auto& l : *lines)
                        out.push_back({{"text", l.text}, {"x", l.box.x}, {"y", l.box.y}, {"w", l.box.w}, {"h", l.box.h}});
                    inv.responder.resolve(out);
                });
            ASSERT_TRUE(added.has_value());
        }
    }
    static void TearDownTestSuite() {
        uninstall_account();
        delete s_app;
        delete s_context;
        delete s_stub;
        s_stub = nullptr;
    }
    void TearDown() override {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
        // Windows left open would be found by the next test's open_image under the same label.
        // Destroying them makes each test start with a new page.
        for (const auto& l : s_app->host().labels()) s_app->host().destroy(l);
        pump_for(std::chrono::milliseconds(100));
    }

    // Returns null when the window or its page does not appear in time, so callers check the
    // result before using it.
    static HostWindow* open_image() {
        open_window(*s_app, WindowKind::Image, std::nullopt);
        HostWindow* w = nullptr;
        // Opening does not hand back a window, so the host is asked for the label until it is
        // there. The assignment inside the condition keeps the window found.
        pump_until([&] { return (w = s_app->host().find("image")) != nullptr; }, std::chrono::seconds(60));
        if (!w) return nullptr;
        // The window is brought to the front because the clipboard test sends real key presses,
        // which go to the window with the focus.
        gtk_window_present(w->gtk_window());
        // The drop area belongs to a window without a picture. Once it is there the page has
        // mounted and can take a drop.
        if (!wait_page(w->web_view(), "document.querySelector('.image-view [data-testid=\"drop\"]')")) return nullptr;
        return w;
    }

    static Json eval(HostWindow* w, const std::string& body) { return eval_async(w->web_view(), body); }

    // The full name is needed because this method hides the helper of the same name.
    static bool page_true(HostWindow* w, const std::string& expression,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return kr::e2e::page_true(w->web_view(), expression, timeout);
    }

    // The picture's box once the web view knows the image's natural size, and the recognition has answered.
    static Json shown_picture(HostWindow* w) {
        // Three things must hold: the picture has been given a width, no reading is going on, and
        // the page shows either the text or the message that stands in its place. On a timeout the
        // result is null, which callers detect with is_object.
        if (!page_true(w, "document.querySelector('[data-testid=\"picture\"]')?.style.width && "
                          "!document.querySelector('[data-testid=\"working\"]') && "
                          "(document.querySelector('.image-view textarea') || document.querySelector('[data-testid=\"empty\"]'))"))
            return Json();
        // The box is in the web view's own pixels and nw and nh are the file's size, so dividing
        // one by the other gives the scale. The left value is the width of the column that limits
        // the picture, and src tells one loaded file from another.
        return eval(w, "const p = document.querySelector('[data-testid=\"picture\"]');"
                       "const img = p.querySelector('img'); const b = p.getBoundingClientRect();"
                       "const l = document.querySelector('[data-testid=\"left\"]').getBoundingClientRect();"
                       "return {x: b.x, y: b.y, w: b.width, h: b.height, nw: img.naturalWidth, nh: img.naturalHeight,"
                       " left: l.width, src: img.src};");
    }

    static inline AppContext* s_context = nullptr;
    static inline Application* s_app = nullptr;
    static inline test_support::ServiceStub* s_stub = nullptr;
};

// Saves the window's pixels as <name>.png in the artifacts folder.
void shoot(HostWindow* w, const std::string& name) {
    EXPECT_TRUE(save_view_shot(w->web_view(), name)) << name;
}

// The ASSERT ends only this function. It keeps the lines below from reading fields of a null
// result when the picture did not appear.
void expect_fitted(const Json& box) {
    ASSERT_TRUE(box.is_object());
    EXPECT_EQ(box["nw"].get<int>(), kImageWidth);
    EXPECT_EQ(box["nh"].get<int>(), kImageHeight);
    // Scaled down to the column, never enlarged, the aspect kept.
    EXPECT_LE(box["w"].get<double>(), std::min<double>(kImageWidth, box["left"].get<double>()));
    // A collapsed picture would pass the upper limit, so a lower one is needed too.
    EXPECT_GT(box["w"].get<double>(), 100);
    // 1200 / 700 is about 1.714. The tolerance of 0.02 leaves room for a height rounded to whole
    // pixels.
    EXPECT_NEAR(box["w"].get<double>() / box["h"].get<double>(), double(kImageWidth) / kImageHeight, 0.02);
}

} // namespace

TEST_F(ImageWindow, ADroppedAndAPastedPngAreShownFittedWithTheirCard) {
    HostWindow* w = open_image();
    ASSERT_NE(w, nullptr);
    // The picture is drawn once and kept in the page, so the drop and the paste below use the same
    // file.
    ASSERT_EQ(eval(w, std::string(kRenderPng) + "return true;"), true);

    // A script-made drop event carries the file just as a real one would. It bubbles, so a
    // listener on the element or above it hears it.
    eval(w, "const dt = new DataTransfer(); dt.items.add(window.__page);"
            "document.querySelector('.image-view').dispatchEvent("
            "  new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true })); return true;");
    Json dropped = shown_picture(w);
    expect_fitted(dropped);

    // The paste event goes to the window and not to an element, so it needs no focused field.
    eval(w, "const dt = new DataTransfer(); dt.items.add(window.__page);"
            "window.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));"
            "return true;");
    // Both times it is the same file, so its size cannot show that the paste worked. The changed
    // image address does.
    ASSERT_TRUE(page_true(w, "document.querySelector('[data-testid=\"picture\"] img').src !== " +
                                 Json(dropped["src"]).dump()))
        << "the pasted file was not loaded";
    expect_fitted(shown_picture(w));
}

// Ctrl+V on the real desktop, where the web view hands the page no image data: the window reads the X
// clipboard through the core. Another program (xclip) offers each image type and a copied image file; then this
// program's own image copy. Every image has its own size, so the picture shown tells which one arrived (even sizes:
// ffmpeg rounds odd ones down).
TEST_F(ImageWindow, CtrlVPastesTheImageAnyProgramPutOnTheClipboard) {
    HostWindow* w = open_image();
    ASSERT_NE(w, nullptr);
    // The key presses further down go to whichever window has the focus, so sending them earlier
    // could miss this one.
    ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(w->gtk_window()); }, std::chrono::seconds(20)));
    const fs::path dir = fs::path(std::getenv("HOME")) / "paste-images";
    fs::create_directories(dir);
    struct Case {
        const char* name;
        int width, height;
        const char* file;   // made by ffmpeg; none for the program's own copy
        const char* target; // what xclip offers; text/uri-list offers the file's address
    };
    // The widths rise from 320 to 368 with none repeated, so the natural size alone names the
    // image that arrived. One file name has a space, so its address has to be encoded on the way
    // out and decoded on the way in.
    const Case cases[] = {
        {"a PNG", 320, 122, "a.png", "image/png"},
        {"a JPEG", 332, 110, "b.jpg", "image/jpeg"},
        {"a BMP", 344, 128, "c.bmp", "image/bmp"},
        {"a copied image file", 356, 134, "d copy.png", "text/uri-list"},
        {"this program's own copy", 368, 140, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file) {
            const fs::path file = dir / c.file;
            const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
            // One frame of plain colour in the wanted size; ffmpeg picks the format from the
            // file's ending. The single quotes keep the name with the space in one piece.
            ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i color=c=0x3070b0:s=" + size +
                                   " -frames:v 1 '" + file.string() + "'").c_str()),
                      0);
            const std::string target = c.target;
            std::string offer;
            if (target == "text/uri-list") {
                // Gives a file address with the space written as %20. The string belongs to the
                // caller, hence the g_free after it has been copied into the command.
                gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
                // Lines of a uri-list end with a carriage return and a line feed. The address is
                // passed as an argument of printf and not as its format, so the percent sign in
                // %20 is printed as it is.
                offer = "printf '%s\\r\\n' '" + std::string(uri) + "' | xclip -selection clipboard -t text/uri-list -i";
                g_free(uri);
            } else {
                offer = "xclip -selection clipboard -t " + target + " -i '" + file.string() + "'";
            }
            // xclip stays behind and serves the selection until another owner takes it.
            ASSERT_EQ(std::system((offer + " >/dev/null 2>&1").c_str()), 0);
        } else {
            // No file and no other program here: a plain white picture, four bytes per pixel, goes
            // through the core's own clipboard writer.
            RgbaImage own;
            own.width = std::uint32_t(c.width);
            own.height = std::uint32_t(c.height);
            own.pixels.assign(std::size_t(c.width) * c.height * 4, 0xff);
            ASSERT_TRUE(write_clipboard_image(own));
        }
        // A real key press sent through the X server, unlike the paste event made by script in the
        // test above.
        xdotool({"key", "ctrl+v"});
        // The picture of the case before is still shown at first. It has another size, so the wait
        // ends only when the new one has loaded.
        EXPECT_TRUE(page_true(w, "(() => { const i = document.querySelector('[data-testid=\"picture\"] img');"
                                 " return !!i && i.naturalWidth === " + std::to_string(c.width) +
                                 " && i.naturalHeight === " + std::to_string(c.height) + "; })()"))
            << eval(w, "const i = document.querySelector('[data-testid=\"picture\"] img');"
                       " return i ? [i.naturalWidth, i.naturalHeight] : null;").dump();
    }
}

TEST_F(ImageWindow, TheCaretInTheThirdParagraphOutlinesExactlyItsLines) {
    HostWindow* w = open_image();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(eval(w, std::string(kRenderPng) + "return true;"), true);
    eval(w, "const dt = new DataTransfer(); dt.items.add(window.__page);"
            "document.querySelector('.image-view').dispatchEvent("
            "  new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true })); return true;");
    Json box = shown_picture(w);
    ASSERT_TRUE(box.is_object());
    // The caret below is placed by searching the text, so the third paragraph has to be there
    // first.
    ASSERT_TRUE(page_true(w, "document.querySelector('.image-view textarea')?.value.includes('Third')"))
        << eval(w, "return document.querySelector('.image-view').innerText;").dump();

    // The text area holds one paragraph per line. The caret position is the sum of the lengths
    // before it, one more for each line break, plus 2 to stand inside the paragraph. With a
    // perfect reading that is 59 + 1 + 32 + 1 + 2 = 95. Moving the selection by script presses no
    // key, so a keyup event follows. Two animation frames give the page time to draw the outlines
    // before they are measured.
    Json outlines = eval(w, R"JS(
const area = document.querySelector('.image-view textarea');
const paragraphs = area.value.split('\n');
const at = paragraphs.findIndex((p) => p.includes('Third'));
const start = paragraphs.slice(0, at).reduce((n, p) => n + p.length + 1, 0) + 2;
area.focus();
area.setSelectionRange(start, start);
area.dispatchEvent(new KeyboardEvent('keyup', { key: 'ArrowRight', bubbles: true }));
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
return { at, boxes: [...document.querySelectorAll('[data-testid="outline"]')].map((o) => {
  const b = o.getBoundingClientRect(); return { x: b.x, y: b.y, w: b.width, h: b.height };
}) };
)JS");
    ASSERT_TRUE(outlines.is_object());
    // Counted from zero, so 2 is the third paragraph. Another number means that the lines were
    // grouped differently from how they were drawn.
    EXPECT_EQ(outlines["at"].get<int>(), 2) << "the recognised text has the third paragraph elsewhere";
    const Json& boxes = outlines["boxes"];
    // One outline per drawn line, no more and no fewer. It is an ASSERT because the loop uses the
    // same index for both lists.
    ASSERT_EQ(boxes.size(), std::size(kThirdTops));
    // Shown pixels per picture pixel. A height of 350 for the 700 drawn gives 0.5.
    const double scale = box["h"].get<double>() / kImageHeight;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        // Each outline sits on its drawn line: its centre within the glyph row, inside the picture.
        const double centre = boxes[i]["y"].get<double>() + boxes[i]["h"].get<double>() / 2;
        // At a scale of 0.5 the first line's middle is expected (350 + 17) * 0.5 = 183.5 below the
        // picture's top. The tolerance is then 34 * 0.5 * 0.6 = 10.2, while the next line is 25
        // away, so an outline on the wrong line fails.
        const double want = box["y"].get<double>() + (kThirdTops[i] + kFontPx / 2.0) * scale;
        EXPECT_NEAR(centre, want, kFontPx * scale * 0.6) << "line " << i;
        // One pixel of slack on each side allows for rounding at the picture's edges.
        EXPECT_GE(boxes[i]["x"].get<double>(), box["x"].get<double>() - 1);
        EXPECT_LE(boxes[i]["x"].get<double>() + boxes[i]["w"].get<double>(),
                  box["x"].get<double>() + box["w"].get<double>() + 1);
    }
    pump_for(std::chrono::milliseconds(300));
    shoot(w, "image-window-outlines");
}

TEST_F(ImageWindow, ScreenshotsInThreeLanguagesLightAndDark) {
    HostWindow* w = open_image();
    ASSERT_NE(w, nullptr);
    auto [ok, reply] = call(*s_app, "get_settings");
    if (!ok) GTEST_SKIP() << "get_settings not registered yet";
    // The whole settings object is kept and only the language is changed in it, so a save does not
    // drop the other settings.
    Json settings = Json::parse(reply)["settings"];
    struct Lang {
        const char* code;
        const char* drop_title;
    };
    const Lang langs[] = {{"zh-CN", "把图片拖到这里"}, {"en", "Drop an image here"}, {"ja", "ここに画像をドロップ"}};
    for (const Lang& lang : langs) {
        settings["uiLang"] = lang.code;
        auto [saved, why] = call(*s_app, "save_settings", Json{{"settings", settings}});
        ASSERT_TRUE(saved) << why;
        // The window is still without a picture, so its drop area is on show. The title in the new
        // language proves that the page has taken the setting.
        ASSERT_TRUE(page_true(w, std::string("document.querySelector('.drop-title')?.textContent === '") +
                                     lang.drop_title + "'"))
            << lang.code;
        for (bool dark : {false, true}) {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
            // The page's background colour differs between the themes, so its value shows that the
            // style has really changed before the picture is taken.
            const std::string bg = dark ? "#17181f" : "#f6f7fb";
            ASSERT_TRUE(page_true(w, "getComputedStyle(document.documentElement).getPropertyValue('--bg').trim() === '" +
                                         bg + "'"));
            // The style value can be right before the web view has painted with it, so there is a
            // short wait as well.
            pump_for(std::chrono::milliseconds(400));
            shoot(w, std::string("image-window-") + lang.code + (dark ? "-dark" : "-light"));
        }
    }
    // With a picture and its card.
    ASSERT_EQ(eval(w, std::string(kRenderPng) + "return true;"), true);
    // The language is still Japanese from the last round, which is why these two pictures are
    // named "ja".
    eval(w, "const dt = new DataTransfer(); dt.items.add(window.__page);"
            "document.querySelector('.image-view').dispatchEvent("
            "  new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true })); return true;");
    ASSERT_TRUE(shown_picture(w).is_object());
    // The loop above ended in dark, so the first round here sets the light theme again.
    for (bool dark : {false, true}) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
        pump_for(std::chrono::milliseconds(400));
        shoot(w, std::string("image-window-picture-ja") + (dark ? "-dark" : "-light"));
    }
    // The settings belong to the Application and outlast this test, so the language goes back to
    // automatic for those that follow.
    settings["uiLang"] = "auto";
    call(*s_app, "save_settings", Json{{"settings", settings}});
}

TEST_F(ImageWindow, ASecondImageSentWhileTheFirstIsReadShowsOnlyTheSecond) {
    HostWindow* w = open_image();
    ASSERT_NE(w, nullptr);
    // The second picture is drawn before either is dropped, and the two drops follow each other
    // with no await between them. The second therefore arrives before the page can have received
    // an answer for the first. The names end in 2 because both pieces of script share one scope.
    ASSERT_EQ(eval(w, std::string(kRenderPng) + R"JS(
const c2 = document.createElement('canvas');
c2.width = 900; c2.height = 200;
const g2 = c2.getContext('2d');
g2.fillStyle = '#fff'; g2.fillRect(0, 0, c2.width, c2.height);
g2.fillStyle = '#000'; g2.font = '40px "DejaVu Sans", "Noto Sans", sans-serif'; g2.textBaseline = 'top';
g2.fillText('Only the second image', 40, 70);
const blob2 = await new Promise((done) => c2.toBlob(done, 'image/png'));
const second = new File([blob2], 'second.png', { type: 'image/png' });
for (const file of [window.__page, second]) {
  const dt = new DataTransfer(); dt.items.add(file);
  document.querySelector('.image-view').dispatchEvent(
    new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
}
return true;)JS"),
              true);
    ASSERT_TRUE(page_true(w, "document.querySelector('.image-view textarea')?.value.includes('second image')"))
        << eval(w, "return document.querySelector('.image-view').innerText;").dump();
    // The first image's answer comes later or has come: either way it never replaces the second.
    pump_for(std::chrono::milliseconds(1500));
    // Checks the text for words found only in the first picture.
    Json text = eval(w, "return document.querySelector('.image-view textarea').value;");
    EXPECT_EQ(text.get<std::string>().find("quick brown"), std::string::npos) << text.dump();
    // The picture has to match the text: the second is 900 pixels wide, the first 1200.
    EXPECT_EQ(eval(w, "return document.querySelector('[data-testid=\"picture\"] img').naturalWidth;"), 900);
}

TEST_F(ImageWindow, APdfIsIgnoredAndAHeicTheCoreCannotReadShowsWhy) {
    HostWindow* w = open_image();
    ASSERT_NE(w, nullptr);
    auto [ok, reply] = call(*s_app, "get_settings");
    if (!ok) GTEST_SKIP() << "get_settings not registered yet";
    Json settings = Json::parse(reply)["settings"];
    // The messages below are compared in English, so the language is set and awaited first.
    settings["uiLang"] = "en";
    ASSERT_TRUE(call(*s_app, "save_settings", Json{{"settings", settings}}).first);
    ASSERT_TRUE(page_true(w, "document.querySelector('.drop-title')?.textContent === 'Drop an image here'"));
    eval(w, "const pdf = new File(['%PDF-1.7\\n'], 'paper.pdf', { type: 'application/pdf' });"
            "const dt = new DataTransfer(); dt.items.add(pdf);"
            "document.querySelector('.image-view').dispatchEvent("
            "  new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true })); return true;");
    // An ignored file changes nothing that could be waited for, so the test gives the page a fixed
    // time and then checks that the drop area is still there.
    pump_for(std::chrono::milliseconds(500));
    EXPECT_EQ(eval(w, "return !!document.querySelector('[data-testid=\"drop\"]') && "
                      "!document.querySelector('[data-testid=\"working\"]');"),
              true);
    // Twelve bytes under a .HEIC name and with no type given. Unlike the PDF, the file is taken up
    // and its reading fails.
    eval(w, "const heic = new File([new Uint8Array([0, 0, 0, 24, 102, 116, 121, 112, 104, 101, 105, 99])], 'IMG_1.HEIC');"
            "const dt = new DataTransfer(); dt.items.add(heic);"
            "document.querySelector('.image-view').dispatchEvent("
            "  new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true })); return true;");
    ASSERT_TRUE(page_true(w, "document.querySelector('[data-testid=\"empty\"]')"));
    // Not the empty-recognition text but the failure, with the core's own words after it.
    Json line = eval(w, "return document.querySelector('[data-testid=\"empty\"]').textContent.trim();");
    const std::string shown = line.get<std::string>();
    // The page's own words come first and the reason follows. Finding the lead at position 0
    // checks the start, and the longer length checks that a reason is really there.
    const std::string lead = "Couldn’t read the text: ";
    EXPECT_EQ(shown.rfind(lead, 0), 0u) << shown;
    EXPECT_GT(shown.size(), lead.size()) << shown;
    EXPECT_FALSE(eval(w, "return !!document.querySelector('.image-view textarea');").get<bool>());
}

// The OCR panel's page in a real web view, fed "ocr:show" the way the core sends it.
class OcrPanelPage : public ImageWindow {
protected:
    // The window is made directly through the host, not by a real capture. The label matters most:
    // the tests send their events to "ocr". Returns null if the window cannot be made or its page
    // does not start listening.
    static HostWindow* open_panel() {
        WindowOptions o;
        o.label = "ocr";
        o.url = "index.html?view=ocr";
        o.title = "ocr";
        o.width = 420;
        o.height = 300;
        o.resizable = false;
        o.decorations = false;
        o.transparent = true;
        o.centered = false;
        o.position = Point{200, 120};
        HostWindow* w = s_app->host().create_window(o);
        if (!w) return nullptr;
        // Ready once it listens, as the core waits for before it sends.
        if (!pump_until([&] { return w->listens("ocr:show"); })) return nullptr;
        return w;
    }

    // Three lines at 0.10, 0.22 and 0.34, each 0.08 high with equal gaps and the same width. The
    // tests still expect a new paragraph before the third line, so that break must come from the
    // text: the second line ends a sentence. The number also goes into the image name, so each
    // payload names another picture.
    static Json payload(std::uint64_t seq, const std::string& mode, bool silent) {
        Json lines = Json::array();
        const char* texts[] = {"The quick brown", "fox jumps.", "Second paragraph"};
        for (int i = 0; i < 3; ++i)
            lines.push_back({{"text", texts[i]}, {"x", 0.05}, {"y", 0.1 + 0.12 * i}, {"w", 0.8}, {"h", 0.08}});
        return Json{{"seq", seq}, {"source", "capture"}, {"mode", mode}, {"silent", silent}, {"lines", lines},
                    {"image", "last?s=" + std::to_string(seq)}, {"width", 400}, {"height", 200}, {"error", nullptr}};
    }
};

TEST_F(OcrPanelPage, ASilentPayloadPutsTheJoinedTextOnTheClipboardAndShowsNothing) {
    HostWindow* w = open_panel();
    ASSERT_NE(w, nullptr);
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // A known text goes in first, so what is found later cannot be left from an earlier test or
    // another program.
    gtk_clipboard_set_text(board, "before", -1);
    s_app->events().emit_to("ocr", "ocr:show", payload(41, "ocr", true));
    const std::string want = "The quick brown fox jumps.\nSecond paragraph";
    std::string got;
    // This clipboard call returns null when there is no text, which counts as empty here, and
    // otherwise a string that the caller must free. The first two lines come out joined by a
    // space, the third after a line break.
    EXPECT_TRUE(pump_until([&] {
        gchar* text = gtk_clipboard_wait_for_text(board);
        got = text ? text : "";
        g_free(text);
        return got == want;
    })) << got;
    // The same payload with silent off fills a text area, as the next test shows. Its absence
    // means that nothing was displayed.
    EXPECT_FALSE(eval(w, "return !!document.querySelector('textarea');").get<bool>());
}

TEST_F(OcrPanelPage, ShownPayloadsInThreeLanguagesLightAndDark) {
    HostWindow* w = open_panel();
    ASSERT_NE(w, nullptr);
    auto [ok, reply] = call(*s_app, "get_settings");
    if (!ok) GTEST_SKIP() << "get_settings not registered yet";
    Json settings = Json::parse(reply)["settings"];
    struct Lang {
        const char* code;
        const char* title;
    };
    const Lang langs[] = {{"zh-CN", "截图识字"}, {"en", "Capture Text"}, {"ja", "テキスト認識"}};
    // Raised before each use, so the payloads carry 51, 52 and 53.
    std::uint64_t seq = 50;
    for (const Lang& lang : langs) {
        settings["uiLang"] = lang.code;
        ASSERT_TRUE(call(*s_app, "save_settings", Json{{"settings", settings}}).first);
        // The text is the same for each language, so the title in the wait below is what tells the
        // new state from the one before.
        s_app->events().emit_to("ocr", "ocr:show", payload(++seq, "ocr", false));
        ASSERT_TRUE(page_true(w, std::string("document.querySelector('.title')?.textContent === '") + lang.title +
                                     "' && document.querySelector('textarea')?.value === " +
                                     Json("The quick brown fox jumps.\nSecond paragraph").dump()))
            << lang.code << " "
            << eval(w, "return [document.documentElement.lang, document.querySelector('.title')?.textContent,"
                       " document.querySelector('textarea')?.value];")
                   .dump();
        for (bool dark : {false, true}) {
            // The panel stays open while the theme changes, so the page has to restyle the text
            // already shown, with no new payload.
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
            const std::string bg = dark ? "#17181f" : "#f6f7fb";
            ASSERT_TRUE(page_true(w, "getComputedStyle(document.documentElement).getPropertyValue('--bg').trim() === '" +
                                         bg + "'"))
                << lang.code << (dark ? " dark" : " light");
            pump_for(std::chrono::milliseconds(400));
            shoot(w, std::string("ocr-panel-") + lang.code + (dark ? "-dark" : "-light"));
        }
    }
    // Puts the language back to automatic, since the stored settings outlast the test.
    settings["uiLang"] = "auto";
    call(*s_app, "save_settings", Json{{"settings", settings}});
}

// Reading in the cloud from the image window, signed in (or not) on the loopback stand-in of the service.
class CloudReading : public ImageWindow {
  protected:
    // The same path is used to script an answer and to look up the recorded requests, so both
    // sides mean the same endpoint.
    static constexpr const char* kImagePath = "/api/v1/app/translate/image";
    static constexpr const char* kConsentPath = "/api/v1/app/ai/scenes/consent";

    // Removes the account that the test installed, then lets the base class reset the theme and
    // close the windows.
    void TearDown() override {
        uninstall_account();
        ImageWindow::TearDown();
    }

    // The account is made before the window opens, so the page reads it when it starts.
    static void sign_in(bool signed_in) {
        // The account is installed in both cases. Signed out means that its store is left empty,
        // not that there is no account.
        auto store = std::make_shared<account::MemoryStore>();
        if (signed_in)
            store->item = account::secret_json(account::Secret{
                s_stub->issue_token(7), std::nullopt, Json{{"id", 7}, {"email", "ann@example.com"}}});
        install_account(*s_app, store);
    }

    // Source en, target ja: Japanese translations are joined without spaces.
    static void set_languages() {
        // Goes through the real commands and keeps the other settings. English as the interface
        // language also matters, because the tests compare sentences of the page.
        auto [ok, reply] = call(*s_app, "get_settings");
        ASSERT_TRUE(ok) << reply;
        Json settings = Json::parse(reply)["settings"];
        settings["uiLang"] = "en";
        settings["sourceLang"] = "en";
        settings["targetLang"] = "ja";
        settings["translate"] = "cloud"; // the service translates the text: the default follows the local bridge
        ASSERT_TRUE(call(*s_app, "save_settings", Json{{"settings", settings}}).first);
    }

    // Three lines in two paragraphs, boxes in thousandths, each with its translation.
    static test_support::HttpReply cloud_answer() {
        // Each box gives left, top, right and bottom. The first two lines are 10 apart, from 150
        // to 160, and the third starts 190 below the second, so the page should find two
        // paragraphs.
        Json lines = Json::array({
            Json{{"text", "First line of one"}, {"tr", "[ja] A1"}, {"box", {50, 100, 900, 150}}},
            Json{{"text", "paragraph here."}, {"tr", "[ja] A2"}, {"box", {50, 160, 900, 210}}},
            Json{{"text", "Another one."}, {"tr", "[ja] B"}, {"box", {50, 400, 900, 450}}},
        });
        return test_support::ServiceStub::envelope(0, "", Json{{"from", "en"}, {"lines", lines}});
    }

    // The window with a 2400 x 1400 picture dropped in and recognised on this computer.
    static HostWindow* open_with_large_picture() {
        // Every step that fails returns null, so the tests need a single check before they use the
        // window.
        HostWindow* w = open_image();
        if (!w)
            return nullptr;
        // The English title shows that the saved settings have reached the page before the picture
        // goes in.
        if (!page_true(w, "document.querySelector('.drop-title')?.textContent === 'Drop an image here'"))
            return nullptr;
        std::string render = kRenderPng;
        const auto replace = [&](const std::string& from, const std::string& to) {
            // Replaces the first match only. If the text is not found, find gives npos and replace
            // throws, so a changed drawing script shows up at once.
            render.replace(render.find(from), from.size(), to);
        };
        // Twice the size in each direction, which takes the longer side over the 2048 pixels
        // allowed for sending.
        replace("c.width = 1200; c.height = 700;", "c.width = 2400; c.height = 1400;");
        // Doubling the drawing scale lets the same coordinates fill the larger canvas: a row at
        // 350 is drawn at 700, with letters twice as high.
        replace("g.fillStyle = '#fff';", "g.scale(2, 2); g.fillStyle = '#fff';");
        if (eval(w, render + "return true;") != Json(true))
            return nullptr;
        eval(w,
             "const dt = new DataTransfer(); dt.items.add(window.__page);"
             "document.querySelector('.image-view').dispatchEvent("
             "  new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true })); return true;");
        // A 2400 x 1400 recognition takes about 2 s of CPU, but a minute and more of wall time when a loaded
        // machine gives this process a small share: the wait returns as soon as the text is in.
        if (!page_true(w,
                       "document.querySelector('.image-view textarea')?.value.includes('Third') && "
                       "!document.querySelector('[data-testid=\"working\"]')",
                       std::chrono::seconds(180)))
            return nullptr;
        return w;
    }

    // Does not wait: a button that is missing or disabled gives false. Tests whose button appears
    // late wait for it first.
    static bool click(HostWindow* w, const std::string& testid) {
        return eval(w, "const b = document.querySelector('[data-testid=\"" + testid +
                           "\"]'); if (!b || b.disabled) return false; b.click(); return true;") ==
               Json(true);
    }

    static bool wait_requests(const char* path, std::size_t count) {
        return pump_until([&] { return s_stub->requests_to(path).size() >= count; },
                          std::chrono::seconds(30));
    }

    // An empty string stands for a translation that is not shown, so the result can be compared
    // directly while polling.
    static std::string translation(HostWindow* w) {
        Json t =
            eval(w, "return document.querySelector('[data-testid=\"translation\"]')?.textContent ?? null;");
        return t.is_string() ? t.get<std::string>() : std::string();
    }
};

// The JPEG the page sent, decoded.
static RgbaImage sent_jpeg(const test_support::HttpRequest& req) {
    // Parses without exceptions. Whatever goes wrong, from broken JSON to a picture that cannot be
    // decoded, ends in an empty image, and the size checks of the caller then fail.
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body["image"].is_string())
        return {};
    gsize size = 0;
    guchar* bytes = g_base64_decode(body["image"].get<std::string>().c_str(), &size);
    // The decoded bytes are copied into the vector first, because GLib's buffer has to be freed by
    // the caller.
    std::vector<std::uint8_t> data(bytes, bytes + size);
    g_free(bytes);
    // A JPEG starts with FF D8 FF. This is checked apart from the decoding because decode_image
    // may read other formats as well, and the test wants to know which one was sent.
    if (data.size() < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF)
        return {};
    auto image = decode_image(data);
    return image ? *image : RgbaImage{};
}

TEST_F(CloudReading, ThePictureGoesOutAsAJpegOfAtMost2048AndTheLineTranslationsAreJoinedPerParagraph) {
    // The answer is set before the window opens, so it is ready whenever the page sends the
    // picture.
    s_stub->script(kImagePath, cloud_answer());
    sign_in(true);
    set_languages();
    HostWindow* w = open_with_large_picture();
    ASSERT_NE(w, nullptr);
    // The text read on this computer is translated first, as text.
    ASSERT_TRUE(page_true(
        w, "document.querySelector('[data-testid=\"translation\"]')?.textContent.startsWith('[ja]')"))
        << eval_async(w->web_view(), "return document.body.innerText;").dump() << " text calls: "
        << s_stub->requests_to("/api/v1/app/translate/text").size();
    // Counted only after the local text's translation is on show. A count taken earlier could miss
    // that call and make the later comparison fail.
    const std::size_t text_calls = s_stub->requests_to("/api/v1/app/translate/text").size();
    ASSERT_TRUE(click(w, "cloud"));
    ASSERT_TRUE(wait_requests(kImagePath, 1));

    const auto req = s_stub->requests_to(kImagePath).front();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.headers.at("authorization").rfind("Bearer tok-", 0), 0u);
    Json body = Json::parse(req.body);
    EXPECT_EQ(body["from"], "en");
    EXPECT_EQ(body["to"], "ja");
    RgbaImage jpeg = sent_jpeg(req);
    // The longer side goes from 2400 to 2048, a factor of about 0.853. The height follows as 1400
    // * 2048 / 1400 * 1400 / 2400 = 1194.67, rounded to 1195.
    EXPECT_EQ(jpeg.width, 2048u) << "the longer side is shrunk to 2048";
    EXPECT_EQ(jpeg.height, 1195u);

    ASSERT_TRUE(page_true(w, "document.querySelector('[data-testid=\"translation\"]')"))
        << eval(w, "return document.querySelector('.image-view').innerText;").dump();
    // The two lines of the first paragraph are joined without a space because the target is
    // Japanese. The line break separates the paragraphs.
    EXPECT_EQ(translation(w), "[ja] A1[ja] A2\n[ja] B");
    // The text area now holds the cloud's reading in place of the local one. Its lines are
    // English, so here the join does put a space between them.
    EXPECT_EQ(eval(w, "return document.querySelector('.image-view textarea').value;"),
              "First line of one paragraph here.\nAnother one.");
    EXPECT_EQ(eval(w, "return document.querySelector('[data-testid=\"via\"]').textContent;"),
              "Read in the cloud");
    // The answer brought a translation for each line, so the number of text requests must stay as
    // it was before the click.
    EXPECT_EQ(s_stub->requests_to("/api/v1/app/translate/text").size(), text_calls)
        << "the cloud's own translations are shown, not translated again";
    pump_for(std::chrono::milliseconds(300));
    shoot(w, "image-window-cloud");
}

TEST_F(CloudReading, ConsentAskedByTheServiceIsGivenForTheImageSceneAndTheReadingRuns) {
    // The first reading is answered with the request for consent instead of a result.
    s_stub->script(kImagePath, test_support::ServiceStub::envelope(4108, "consent needed"));
    sign_in(true);
    set_languages();
    HostWindow* w = open_with_large_picture();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(click(w, "cloud"));
    // The button must also be enabled, because click gives false for a disabled one.
    ASSERT_TRUE(page_true(w, "document.querySelector('[data-testid=\"consent\"]') && "
                             "!document.querySelector('[data-testid=\"consent\"]').disabled"))
        << eval(w, "return document.querySelector('.image-view').innerText;").dump();
    // The real answer is set before consent is given, since the page sends the picture again by
    // itself right after.
    s_stub->script(kImagePath, cloud_answer());
    ASSERT_TRUE(click(w, "consent"));
    // The first request was answered with the consent question; the second is the repeat after
    // agreeing.
    ASSERT_TRUE(wait_requests(kImagePath, 2));
    const auto consents = s_stub->requests_to(kConsentPath);
    ASSERT_EQ(consents.size(), 1u);
    // The scene names the image translation. Consent for text is a scene of its own, so the page
    // must not send that one here.
    EXPECT_EQ(Json::parse(consents.front().body), (Json{{"scene", "translate.image"}}));
    // The text read on this computer may be translated first: wait for the cloud's own translations.
    EXPECT_TRUE(pump_until([&] { return translation(w) == "[ja] A1[ja] A2\n[ja] B"; }, std::chrono::seconds(20)))
        << translation(w);
    // The message that asked for consent must be gone once the reading has succeeded.
    EXPECT_FALSE(eval(w, "return !!document.querySelector('[data-testid=\"cloud-error\"]');").get<bool>());
}

TEST_F(CloudReading, AFailedReadingSaysWhyAndKeepsTheTextReadOnThisComputer) {
    // A row sets the sign-in state and the service's answer, and gives the sentence, the button
    // and the number of requests expected. A row without an answer scripts nothing, as no request
    // should be made.
    struct Row {
        const char* name;
        bool signed_in;
        std::optional<test_support::HttpReply> reply;
        const char* sentence;
        bool sign_in_button;
        std::size_t requests;
    };
    const Row rows[] = {
        {"signed out", false, std::nullopt, "Sign in to use cloud translation.", true, 0},
        {"service error", true, test_support::ServiceStub::envelope(5003, "quota used up"),
         "Translation failed: quota used up", false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = s_stub->requests_to(kImagePath).size();
        if (row.reply)
            s_stub->script(kImagePath, *row.reply);
        sign_in(row.signed_in);
        set_languages();
        HostWindow* w = open_with_large_picture();
        ASSERT_NE(w, nullptr);
        // Kept to compare with the text after the failure, so the check does not depend on how
        // well the recognizer read the picture.
        const Json local = eval(w, "return document.querySelector('.image-view textarea').value;");
        ASSERT_TRUE(click(w, "cloud"));
        // The whole sentence is compared. For the service's error it is the page's own lead
        // followed by the message from the answer, "quota used up".
        ASSERT_TRUE(
            page_true(w, "document.querySelector('[data-testid=\"cloud-error\"] .warn')?.textContent === " +
                             Json(row.sentence).dump()))
            << eval(w, "return document.querySelector('.image-view').innerText;").dump();
        EXPECT_EQ(eval(w, "return !!document.querySelector('[data-testid=\"sign-in\"]');"),
                  row.sign_in_button);
        EXPECT_EQ(s_stub->requests_to(kImagePath).size() - before, row.requests);
        EXPECT_EQ(eval(w, "return document.querySelector('.image-view textarea').value;"), local);
        // The label has to go on naming the local reading, because the text on show still comes
        // from it.
        EXPECT_EQ(eval(w, "return document.querySelector('[data-testid=\"via\"]').textContent;"),
                  "Read on this computer");
        // The next row needs a page that starts with its own account, so the window and the
        // account are removed here and not only in TearDown.
        for (const auto& l : s_app->host().labels())
            s_app->host().destroy(l);
        uninstall_account();
        pump_for(std::chrono::milliseconds(100));
    }
}
