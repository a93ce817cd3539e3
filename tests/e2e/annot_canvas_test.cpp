// The annotation drawing code on a real WebKit canvas: arrow heads, pixelate cells, blur,
// highlights, and mosaics left out without a source; and the shot export encoded by the web
// view (size at the source's resolution, corners, shadow, pointer). The page scripts are the
// drawing and export modules bundled on their own, run in a plain web view.
#include "e2e/harness.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <sstream>

using namespace kr;
using namespace kr::e2e;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class AnnotCanvas : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        init_gtk();
        std::string script = read_file(KR_ANNOT_JS);
        std::string finish = read_file(KR_FINISH_JS);
        std::string magnifier = read_file(KR_MAGNIFIER_JS);
        ASSERT_FALSE(script.empty()) << KR_ANNOT_JS;
        ASSERT_FALSE(finish.empty()) << KR_FINISH_JS;
        ASSERT_FALSE(magnifier.empty()) << KR_MAGNIFIER_JS;
        s_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(s_window), 320, 240);
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        s_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
        g_object_unref(settings);
        gtk_container_add(GTK_CONTAINER(s_window), GTK_WIDGET(s_view));
        gtk_widget_show_all(s_window);
        std::string html = "<!doctype html><html><body><script>" + script + "</script><script>" + finish +
                           "</script><script>" + magnifier + "</script></body></html>";
        webkit_web_view_load_html(s_view, html.c_str(), "http://localhost/");
        ASSERT_TRUE(wait_page(s_view, "typeof annotDraw === 'object' && typeof shotFinish === 'object' && typeof shotMagnifier === 'object'"));
    }
    static void TearDownTestSuite() {
        if (s_window) gtk_widget_destroy(s_window);
        s_window = nullptr;
    }

    // Runs `body` after a prelude that gives it a white 200 × 100 canvas `c` with context `g`,
    // `px(x, y)` reading [r, g, b] from it, and `shape(...)` making a shape record.
    static Json run(const std::string& body) {
        const std::string prelude = R"JS(
            const c = document.createElement('canvas'); c.width = 200; c.height = 100;
            const g = c.getContext('2d'); g.fillStyle = '#ffffff'; g.fillRect(0, 0, 200, 100);
            const px = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
            const shape = (tool, x1, y1, x2, y2, more) =>
                Object.assign({ id: 1, tool, color: '#ff0000', size: 4, x1, y1, x2, y2 }, more || {});
        )JS";
        Json r = eval_async(s_view, prelude + body);
        EXPECT_FALSE(r.is_object() && r.contains("__error")) << r.dump();
        return r;
    }

    static inline GtkWidget* s_window = nullptr;
    static inline WebKitWebView* s_view = nullptr;
};

bool is_red(const Json& p) { return p[0].get<int>() > 200 && p[1].get<int>() < 60 && p[2].get<int>() < 60; }
bool is_white(const Json& p) { return p[0].get<int>() > 245 && p[1].get<int>() > 245 && p[2].get<int>() > 245; }

} // namespace

TEST_F(AnnotCanvas, ArrowHeadIsAFilledTriangleWiderThanTheShaft) {
    // Head length min(0.6 × 160, 3 × 4 + 8) = 20; at 15 back from the tip the head is ±6.5 wide.
    Json r = run(R"JS(
        annotDraw.drawShape(g, shape('arrow', 20, 50, 180, 50), null);
        return { tip: px(176, 50), head: px(165, 55), shaftSide: px(100, 55), shaft: px(100, 50), past: px(185, 50) };
    )JS");
    EXPECT_TRUE(is_red(r["tip"])) << r.dump();
    EXPECT_TRUE(is_red(r["head"])) << r.dump();
    EXPECT_TRUE(is_red(r["shaft"])) << r.dump();
    EXPECT_TRUE(is_white(r["shaftSide"])) << r.dump();
    EXPECT_TRUE(is_white(r["past"])) << r.dump();
}

TEST_F(AnnotCanvas, PixelateMakesHardCellsOfTheSizeFromTheSourceNotTheMarks) {
    // A horizontal grey ramp as the source; a red line drawn first must not show in the mosaic.
    Json r = run(R"JS(
        const src = document.createElement('canvas'); src.width = 200; src.height = 100;
        const sg = src.getContext('2d');
        for (let x = 0; x < 200; x++) { sg.fillStyle = `rgb(${x},${x},${x})`; sg.fillRect(x, 0, 1, 100); }
        g.drawImage(src, 0, 0);
        annotDraw.drawShapes(g, [shape('line', 0, 25, 200, 25, { id: 2 }),
                                 shape('mosaic', 40, 0, 80, 40, { size: 10, blur: false, id: 3 })],
                             { img: src, ox: 0, oy: 0, k: 1 }, { x: 0, y: 0, w: 200, h: 100 });
        return { a: px(41, 1), b: px(49, 9), c: px(50, 1), line: px(45, 25), cellOfLine: px(45, 21) };
    )JS");
    EXPECT_EQ(r["a"], r["b"]) << r.dump();      // one cell is one colour
    EXPECT_NE(r["a"], r["c"]) << r.dump();      // the next cell starts 10 units on
    EXPECT_EQ(r["line"], r["cellOfLine"]) << r.dump(); // the line under it is gone
    EXPECT_FALSE(is_red(r["line"])) << r.dump();
}

TEST_F(AnnotCanvas, BlurSoftensAnEdgeInsteadOfMakingCells) {
    Json r = run(R"JS(
        const src = document.createElement('canvas'); src.width = 200; src.height = 100;
        const sg = src.getContext('2d'); sg.fillStyle = '#000'; sg.fillRect(0, 0, 100, 100);
        sg.fillStyle = '#fff'; sg.fillRect(100, 0, 100, 100);
        annotDraw.drawShape(g, shape('mosaic', 60, 0, 140, 100, { size: 10, blur: true }), { img: src, ox: 0, oy: 0, k: 1 });
        const row = [];
        for (let x = 60; x < 140; x++) row.push(px(x, 50)[0]);
        return { row };
    )JS");
    int between = 0, biggest_step = 0;
    const auto& row = r["row"];
    for (std::size_t i = 0; i < row.size(); ++i) {
        int v = row[i].get<int>();
        if (v > 30 && v < 225) ++between;
        if (i > 0) biggest_step = std::max(biggest_step, std::abs(v - row[i - 1].get<int>()));
    }
    EXPECT_GE(between, 6) << r.dump();     // a soft ramp, several units wide
    EXPECT_LT(biggest_step, 120) << r.dump(); // no hard cell edge
}

TEST_F(AnnotCanvas, WithoutASourceNoMosaicDrawsButTheOtherShapesDo) {
    Json r = run(R"JS(
        annotDraw.drawShapes(g, [shape('mosaic', 0, 0, 100, 100, { size: 10 }), shape('rect', 120, 20, 180, 80, { id: 2 })],
                             null, { x: 0, y: 0, w: 200, h: 100 });
        return { mosaic: px(50, 50), rect: px(120, 50) };
    )JS");
    EXPECT_TRUE(is_white(r["mosaic"])) << r.dump();
    EXPECT_TRUE(is_red(r["rect"])) << r.dump();
}

TEST_F(AnnotCanvas, HighlightsStayBrightAndTheirOverlapIsDimmed) {
    Json r = run(R"JS(
        annotDraw.drawShapes(g, [shape('highlight', 20, 20, 60, 60), shape('highlight', 40, 40, 80, 80, { id: 2 })],
                             null, { x: 0, y: 0, w: 200, h: 100 });
        return { inFirst: px(30, 30), inSecond: px(70, 70), overlap: px(50, 50), outside: px(150, 50) };
    )JS");
    EXPECT_TRUE(is_white(r["inFirst"])) << r.dump();
    EXPECT_TRUE(is_white(r["inSecond"])) << r.dump();
    EXPECT_NEAR(r["overlap"][0].get<int>(), 128, 3) << r.dump();
    EXPECT_NEAR(r["outside"][0].get<int>(), 128, 3) << r.dump();
}

namespace {
// Exports a 100 × 50 region of a red display image twice as dense as its points with the given options,
// and answers the decoded PNG's size and the pixels asked for, as [r, g, b, a].
const char* kExport = R"JS(
    const screen = document.createElement('canvas'); screen.width = 400; screen.height = 200;
    const sg = screen.getContext('2d'); sg.fillStyle = '#ff0000'; sg.fillRect(0, 0, 400, 200);
    const state = {
        display: 0, seq: 1, selection: { x: 10, y: 20, w: 100, h: 50 }, editing: true, scale: 2, start: 'select',
        screenImage: screen, subjectImage: null, useSubject: false, cursor: [60, 40], ...SUBJECT,
        opts: Object.assign({ cursor: false, radius: 0, shadow: 0, shadowColor: '#000000', windowShadow: false }, OPTS),
        shapes: [], mosaic: null };
    const bytes = await shotFinish.exportSelection(state, RAW);
    if (!bytes) return { none: true };
    const bmp = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const c = document.createElement('canvas'); c.width = bmp.width; c.height = bmp.height;
    const g = c.getContext('2d'); g.drawImage(bmp, 0, 0);
    const png = Array.from(bytes.slice(1, 4)).map((b) => String.fromCharCode(b)).join('');
    const px = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data);
    return { png, w: bmp.width, h: bmp.height, at: POINTS.map(([x, y]) => px(x, y)) };
)JS";

std::string export_js(const std::string& opts, bool raw, const std::string& points, const std::string& subject = "{}") {
    std::string js = kExport;
    auto put = [&](const std::string& key, const std::string& value) { js.replace(js.find(key), key.size(), value); };
    put("SUBJECT", subject);
    put("OPTS", opts);
    put("RAW", raw ? "true" : "false");
    put("POINTS", points);
    return js;
}
} // namespace

TEST_F(AnnotCanvas, ExportIsAPngAtTheDisplayImageResolution) {
    Json r = eval_async(s_view, export_js("{}", false, "[[0, 0], [199, 99]]"));
    ASSERT_FALSE(r.contains("none")) << r.dump();
    EXPECT_EQ(r["png"], "PNG");
    EXPECT_EQ(r["w"], 200);
    EXPECT_EQ(r["h"], 100);
    EXPECT_EQ(r["at"][0], Json::parse("[255, 0, 0, 255]"));
    EXPECT_EQ(r["at"][1], Json::parse("[255, 0, 0, 255]"));
}

TEST_F(AnnotCanvas, CornersAreCutAtRadiusTimesDensityAndTheShadowAddsItsMargin) {
    // radius 8 → 16 pixels; shadow 10 → ceil(10 × 1.6 × 2) = 32 more on every side. The image sits at (32, 32).
    Json r = eval_async(s_view, export_js("{ radius: 8, shadow: 10 }", false,
                                          "[[33, 33], [48, 48], [132, 82], [2, 2], [132, 140]]"));
    ASSERT_FALSE(r.contains("none")) << r.dump();
    EXPECT_EQ(r["w"], 264);
    EXPECT_EQ(r["h"], 164);
    const Json& at = r["at"];
    EXPECT_FALSE(at[0][0].get<int>() > 200 && at[0][3].get<int>() == 255) << "corner pixel still red: " << at[0];
    EXPECT_EQ(at[1], Json::parse("[255, 0, 0, 255]")) << at[1];  // inside the rounding
    EXPECT_EQ(at[2], Json::parse("[255, 0, 0, 255]")) << at[2];  // the middle
    EXPECT_LT(at[3][3].get<int>(), 8) << at[3];                  // far corner of the margin: clear
    EXPECT_GT(at[4][3].get<int>(), 10) << at[4];                 // just under the image: shadow
}

TEST_F(AnnotCanvas, ThePointerIsDrawnOnlyIntoOutputsNotRawExports) {
    // The pointer at (60, 40) in page units is at (100, 40) in the shot; its black body a few units in.
    const std::string points = "[[106, 56]]";
    Json drawn = eval_async(s_view, export_js("{ cursor: true }", false, points));
    Json raw = eval_async(s_view, export_js("{ cursor: true }", true, points));
    EXPECT_LT(drawn["at"][0][0].get<int>(), 60) << drawn.dump();
    EXPECT_EQ(raw["at"][0], Json::parse("[255, 0, 0, 255]")) << raw.dump();
}

TEST_F(AnnotCanvas, AWindowShotWithItsOwnShadowGetsNoSecondOneAnOpaqueWindowGetsThePageShadow) {
    // A 200 × 100 window image: with translucent margins (a client-side shadow) or opaque to its edges.
    auto subject = [](bool margins) {
        return std::string("(() => { const s = document.createElement('canvas'); s.width = 200; s.height = 100;"
                           " const g = s.getContext('2d'); g.fillStyle = '#00ff00';") +
               (margins ? "g.fillStyle = 'rgba(0,0,0,0.2)'; g.fillRect(0, 0, 200, 100); g.fillStyle = '#00ff00';"
                          " g.fillRect(6, 6, 188, 88);"
                        : "g.fillRect(0, 0, 200, 100);") +
               " return { start: 'window', useSubject: true, subjectImage: s }; })()";
    };
    const std::string opts = "{ radius: 8, shadow: 10, windowShadow: true }";
    Json own = eval_async(s_view, export_js(opts, false, "[[0, 0]]", subject(true)));
    Json opaque = eval_async(s_view, export_js(opts, false, "[[33, 33]]", subject(false)));
    EXPECT_EQ(own["w"], 200) << own.dump();
    EXPECT_EQ(own["h"], 100) << own.dump();
    EXPECT_EQ(opaque["w"], 264) << opaque.dump();
    // No corners are cut from a window's own image.
    EXPECT_EQ(opaque["at"][0], Json::parse("[0, 255, 0, 255]")) << opaque.dump();
}

TEST_F(AnnotCanvas, MagnifierAtTheTopLeftShowsBlackBeyondTheImageAndThePointerPixelInTheCentre) {
    Json r = eval_async(s_view, R"JS(
        const img = document.createElement('canvas'); img.width = 50; img.height = 50;
        const ig = img.getContext('2d'); ig.fillStyle = '#ffffff'; ig.fillRect(0, 0, 50, 50);
        ig.fillStyle = '#ff0000'; ig.fillRect(0, 0, 1, 1);
        const c = document.createElement('canvas');
        shotMagnifier.drawMagnifier(c, img, 0, 0, 1);
        const g = c.getContext('2d');
        const px = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
        // 120 / 15 = 8 pixels a cell: the centre cell spans 56..64.
        return { size: [c.width, c.height], beyond: px(20, 20), centre: px(60, 60), right: px(75, 60), below: px(60, 75) };
    )JS");
    EXPECT_EQ(r["size"], Json::parse("[120, 120]")) << r.dump();
    EXPECT_EQ(r["beyond"], Json::parse("[0, 0, 0]")) << r.dump();
    EXPECT_EQ(r["centre"], Json::parse("[255, 0, 0]")) << r.dump();
    EXPECT_EQ(r["right"], Json::parse("[255, 255, 255]")) << r.dump();
    EXPECT_EQ(r["below"], Json::parse("[255, 255, 255]")) << r.dump();
}
