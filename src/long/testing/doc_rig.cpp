/*
 * Builds a set of real documents, opens each in a test window, runs a long scrolling capture over
 * it and measures the stitched picture row by row against a truth image. build_doc_corpus writes
 * the page scripts and converted man pages into a directory and returns window descriptions that
 * point at them, so those files must stay in place while run_doc works. run_doc takes one
 * description, waits until the screen agrees with the truth, drives the capture through the
 * application's own commands and records the frames on their way to the stitcher.
 * compare_with_truth serves twice, first as the check that the page is on screen and then as the
 * final verdict.
 */
#include "long/testing/doc_rig.h"

#include "e2e/harness.h"
#include "fixtures/test_windows_client.h"
#include "image/decode.h"
#include "long/long_shell.h"
#include "long/session.h"
#include "snip/session.h"
#include "stitch/worker.h"

#include <gdk/gdkx.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace kr::docs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The view size feeds both the window geometry in window_arg and the blank heights in
// build_doc_corpus, so changing it keeps the tall blanks taller than the view.
constexpr int kViewW = 720, kViewH = 540;

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A missing file reads as an empty string. run_doc relies on this for the drift file, where empty
// means that no drift was given.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program without a shell; its standard output, or "" when it failed.
std::string run(const std::vector<std::string>& argv, const std::string& cwd) {
    // The pointers borrow the strings in argv, which outlive the call. GLib wants a mutable,
    // null-terminated array, hence the cast and the closing nullptr.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    if (!g_spawn_sync(cwd.c_str(), args.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                      nullptr, &out, nullptr, &status, nullptr))
        return {};
    // The buffer belongs to GLib, so it is copied into a string and then released with g_free.
    std::string s = out ? out : "";
    g_free(out);
    return s;
}

// A man page as HTML through groff; "" when the page or groff's HTML device is missing.
std::string man_page_html(const std::string& dir, const std::string& page) {
    // The result is the path of the HTML file, not its text. Only compressed pages in section 1
    // are looked for, and an empty path makes the web helper in build_doc_corpus drop each case
    // built on that page.
    const std::string gz = "/usr/share/man/man1/" + page + ".1.gz";
    if (!fs::exists(gz))
        return {};
    const std::string source = run({"zcat", gz}, dir);
    if (source.empty())
        return {};
    // groff gets a file name rather than piped input, so the unpacked source is written out first.
    const std::string src_path = dir + "/" + page + ".1";
    write_text(src_path, source);
    // Each -P hands one option to groff's HTML postprocessor: -l leaves out the automatic section
    // links, -r the header and footer rules, and -D sets the image directory. That directory is
    // named after the page, so pages don't overwrite each other's images.
    std::string html = run({"groff", "-Thtml", "-man", "-P-l", "-P-r", "-P-D" + dir + "/img-" + page, src_path}, dir);
    // Output without a body element is not a usable page, so it is treated like a missing one and
    // no HTML file is written.
    if (html.find("<body") == std::string::npos)
        return {};
    const std::string path = dir + "/" + page + ".html";
    write_text(path, html);
    return path;
}

// Page scripts: each wraps or changes a real document the way sites and manuals do.
const char* kChrome = R"(
document.body.style.margin = '0';
document.body.style.padding = '0 14px 30px';
const bar = document.createElement('div');
bar.textContent = 'Manual  \u00b7  Contents  \u00b7  Index  \u00b7  Search';
bar.style.cssText = 'position:sticky;top:0;height:36px;line-height:36px;margin:0 -14px;padding:0 14px;' +
  'background:#2b5797;color:#fff;font:15px sans-serif;z-index:10';
document.body.prepend(bar);
const status = document.createElement('div');
status.textContent = 'Ready \u2014 UTF-8 \u2014 100 %';
status.style.cssText = 'position:fixed;left:0;right:0;bottom:0;height:24px;line-height:24px;padding:0 10px;' +
  'background:#e6e6e6;color:#222;font:12px sans-serif;border-top:1px solid #999;z-index:10';
document.body.append(status);
)";

// Lists up to 30 headings, each cut to 24 characters, in a column that stays put while the page
// scrolls beside it. With border-box sizing the column is 180 pixels including padding and border,
// so the 200 pixel margin leaves a 20 pixel gap.
const char* kSidebar = R"(
const nav = document.createElement('nav');
nav.style.cssText = 'position:fixed;left:0;top:0;bottom:0;width:180px;overflow:hidden;padding:10px;' +
  'box-sizing:border-box;background:#f2f2f2;border-right:1px solid #bbb;font:13px/1.6 sans-serif;z-index:10';
for (const h of [...document.querySelectorAll('h1,h2,h3')].slice(0, 30)) {
  const a = document.createElement('div');
  a.textContent = h.textContent.trim().slice(0, 24);
  nav.append(a);
}
document.body.append(nav);
document.body.style.marginLeft = '200px';
// Wide preformatted lines would add a horizontal bar whose indicator flashes over the bottom rows.
document.documentElement.style.overflowX = 'hidden';
)";

// The !important marks let these colours win over the page's own ordinary rules.
const char* kDark = R"(
const s = document.createElement('style');
s.textContent = 'html, body { background: #1d1f21 !important; color: #c5c8c6 !important; }' +
  ' a { color: #81a2be !important; } pre, code, tt { background: #282a2e !important; }' +
  ' h1, h2, h3 { color: #e0e0e0 !important; }';
document.head.append(s);
)";

// A banner, then a bar that pins to the top once the banner has scrolled away; the space it leaves is half a
// pixel off, so the page below moves by half a pixel when it pins.
const char* kPin = R"(
document.body.style.margin = '0';
document.body.style.padding = '0 14px';
const banner = document.createElement('div');
banner.textContent = 'Project documentation';
banner.style.cssText = 'height:60px;line-height:60px;margin:0 -14px;padding:0 14px;background:#333;color:#fff;' +
  'font:22px sans-serif';
const nav = document.createElement('div');
nav.textContent = 'Home  \u00b7  Guide  \u00b7  Reference  \u00b7  About';
nav.style.cssText = 'height:33px;line-height:33px;margin:0 -14px;padding:0 14px;background:#2b5797;color:#fff;' +
  'font:14px sans-serif;left:0;right:0;top:0;z-index:10';
const spacer = document.createElement('div');
spacer.style.cssText = 'height:33.5px;display:none';
document.body.prepend(banner, nav, spacer);
addEventListener('scroll', () => {
  const pin = scrollY >= 60;
  nav.style.position = pin ? 'fixed' : 'static';
  nav.style.margin = pin ? '0' : '0 -14px';
  spacer.style.display = pin ? 'block' : 'none';
});
)";

// Blank stretches of the given heights after a fifth, two fifths and three fifths of the page.
std::string blank_script(const std::vector<int>& heights) {
    // The children are listed once, before anything is inserted, so every position counts the
    // original elements and earlier blanks don't shift later ones.
    std::string js = "const kids = [...document.body.children];\n";
    // Entry i goes after the child at index floor(length * 0.2 * (i + 1)). With 12 children, three
    // heights land after indexes 2, 4 and 7. At most four heights fit, because a fifth would ask
    // for index length, which is past the end.
    for (std::size_t i = 0; i < heights.size(); ++i)
        js += "{ const d = document.createElement('div'); d.style.height = '" + std::to_string(heights[i]) +
              "px'; kids[Math.floor(kids.length * " + std::to_string(0.2 * double(i + 1)) + ")].after(d); }\n";
    return js;
}

std::string window_arg(const std::string& kind, const std::string& name, const std::string& file,
                       const std::vector<std::string>& options) {
    // Fields are joined by colons, for example web:man-ls:60,60,720,540:file=PATH:maxh=3600.
    // run_doc later appends the truth path in the same form.
    std::string a = kind + ":" + name + ":60,60," + std::to_string(kViewW) + "," + std::to_string(kViewH) +
                    ":file=" + file;
    for (const auto& o : options)
        a += ":" + o;
    return a;
}

// Row difference: the mean of the largest channel difference per pixel over [x0, x1).
double row_diff(const RgbaImage& a, std::uint32_t ya, std::uint32_t ax, const RgbaImage& b, std::uint32_t yb,
                std::uint32_t bx, std::uint32_t width) {
    // Callers must pass rows inside both images and a width that fits from ax and bx, since
    // nothing is checked here. The size_t cast keeps the offset from wrapping in 32 bits on tall
    // images.
    const std::uint8_t* p = a.pixels.data() + (std::size_t(ya) * a.width + ax) * 4;
    const std::uint8_t* q = b.pixels.data() + (std::size_t(yb) * b.width + bx) * 4;
    std::uint64_t sum = 0;
    // The bytes widen to int before subtraction, so negative differences survive until abs. Alpha
    // is ignored. Two pixels whose channels differ by (10, 0, 0) and (2, 5, 3) add 10 and 5, which
    // gives a mean of 7.5.
    for (std::uint32_t x = 0; x < width; ++x, p += 4, q += 4)
        sum += std::max({std::abs(p[0] - q[0]), std::abs(p[1] - q[1]), std::abs(p[2] - q[2])});
    return width ? double(sum) / width : 0;
}

} // namespace

std::vector<DocCase> build_doc_corpus(const std::string& dir, bool full) {
    fs::create_directories(dir);
    std::vector<DocCase> out;
    // Writes one script file and returns the option that names it, ready to go into a case's
    // option list.
    const auto script = [&](const std::string& name, const std::string& js) {
        const std::string path = dir + "/" + name + ".js";
        write_text(path, js);
        return "script=" + path;
    };
    // Joined scripts run as one text, so their top-level const names must differ. kSidebar and
    // kPin both declare nav and so can't be joined as they stand. The tallest blank here is 540 *
    // 5 / 2 = 1350 pixels, so a whole 540 pixel view can fall inside it with nothing to match on.
    const std::string chrome = script("chrome", kChrome), sidebar = script("sidebar", kSidebar),
                      dark = script("dark", kDark), pin = script("pin", kPin),
                      blank = script("blank", blank_script({120, 320, kViewH * 5 / 2})),
                      blank_chrome = script("blank-chrome", blank_script({200, kViewH * 2}) + kChrome),
                      sidebar_dark = script("sidebar-dark", std::string(kSidebar) + kDark),
                      chrome_sidebar = script("chrome-sidebar", std::string(kChrome) + kSidebar);
    const std::string maxh = "maxh=3600";
    // A document that isn't installed is skipped silently, so the number of cases depends on the
    // machine.
    const auto web = [&](const std::string& name, const std::string& file, std::vector<std::string> options) {
        if (file.empty() || !fs::exists(file))
            return;
        // Blank stretches add up to two and a half views: the page stays within the session's ten views.
        const bool blanks = std::any_of(options.begin(), options.end(),
                                        [](const std::string& o) { return o.find("blank") != std::string::npos; });
        // The blank test looks for the word in the option text, which for a script is its path,
        // such as script=DIR/blank-chrome.js. A new script with blank stretches needs that word in
        // its name to get the lower limit.
        options.push_back(blanks ? "maxh=2400" : maxh);
        // The name must be unique within the corpus: run_doc uses it to look up the window and to
        // name the truth and result files.
        out.push_back({name, window_arg("web", name, file, options), {}});
    };
    const auto text = [&](const std::string& name, const std::string& file, std::vector<std::string> options,
                          std::vector<std::string> env = {}) {
        if (!fs::exists(file))
            return;
        options.push_back("lines=200");
        out.push_back({name, window_arg("text", name, file, options), std::move(env)});
    };

    // Each page is converted once and shared by several cases, so one missing page removes all of
    // them.
    const std::string ls = man_page_html(dir, "ls"), grep = man_page_html(dir, "grep"),
                      find = man_page_html(dir, "find"), tar = man_page_html(dir, "tar"),
                      ssh = man_page_html(dir, "ssh"), git = man_page_html(dir, "git");
    web("manual", "/usr/share/doc/nettle-dev/nettle.html", {});
    web("man-ls", ls, {});
    text("source", "/usr/include/X11/Xlib.h", {});
    web("chrome", grep, {chrome});
    web("blank", find, {blank});
    web("sidebar", tar, {sidebar});
    web("dark", ssh, {dark});
    web("pin", git, {pin});
    web("click-half", ls, {"click=0.5"});
    web("click-twice", grep, {"click=2"});
    web("smooth", find, {"smooth"});
    text("source-dark", "/usr/include/gtk-3.0/gtk/gtkwidget.h", {"dark"});
    // The short set ends here, before the three further man pages are converted.
    if (!full)
        return out;

    const std::string bash = man_page_html(dir, "bash"), perl = man_page_html(dir, "perl"),
                      cmake = man_page_html(dir, "cmake");
    web("manual-ffi", "/usr/share/doc/libffi-dev/html/The-Closure-API.html", {});
    web("manual-node", "/usr/share/doc/nodejs/api/fs.html", {});
    web("manual-node-dark", "/usr/share/doc/nodejs/api/buffer.html", {dark});
    web("man-bash", bash, {});
    web("man-perl", perl, {});
    web("man-cmake", cmake, {});
    web("chrome-sidebar", ssh, {chrome_sidebar});
    web("chrome-dark", tar, {chrome, "click=2"});
    web("blank-chrome", bash, {blank_chrome});
    web("blank-half", ls, {blank, "click=0.5"});
    web("blank-twice", grep, {blank, "click=2"});
    web("blank-smooth", tar, {blank, "smooth"});
    web("sidebar-dark", find, {sidebar_dark});
    web("sidebar-twice", perl, {sidebar, "click=2"});
    web("sidebar-smooth", cmake, {sidebar, "smooth"});
    web("pin-smooth", grep, {pin, "smooth"});
    web("pin-half", tar, {pin, "click=0.5"});
    web("manual-twice", "/usr/share/doc/nettle-dev/nettle.html", {"click=2"});
    web("manual-smooth", "/usr/share/doc/nodejs/api/fs.html", {"smooth"});
    text("source-sqlite", "/usr/include/sqlite3.h", {});
    text("source-sqlite-dark", "/usr/include/sqlite3.h", {"dark"});
    // Same file as the source case with only the environment changed, so the two differ just in
    // whether GTK draws overlay scroll bars.
    text("source-overlay-off", "/usr/include/X11/Xlib.h", {}, {"GTK_OVERLAY_SCROLLING=0"});
    return out;
}

std::uint32_t height_slack_for(double drift) {
    // strtod accepts "inf" and "nan", and neither earns any slack.
    if (!std::isfinite(drift))
        return 0;
    return std::abs(drift - std::round(drift)) > 0.01 ? 1 : 0;
}

// Finds the column where the result sits in the truth, judges each shared row, then looks at the
// rows by which one picture is longer. The last edge columns of the result are left out of every
// comparison.
RowReport compare_with_truth(const RgbaImage& result, const RgbaImage& truth, std::uint32_t edge) {
    RowReport r;
    r.height_delta = std::int64_t(result.height) - std::int64_t(truth.height);
    // An empty result, or one wider than the truth, can't be lined up. It reports at least one bad
    // row, so a failed capture never passes a bad_rows == 0 test.
    if (result.width == 0 || result.height == 0 || truth.width < result.width) {
        r.bad_rows = std::max(result.height, 1u);
        return r;
    }
    // The edge is cut only when something remains, so the compared width stays above zero.
    const std::uint32_t width = result.width > edge ? result.width - edge : result.width;
    const std::uint32_t rows = std::min(result.height, truth.height);
    // The column offset: the result is the view's crop, the truth the whole view.
    std::uint32_t dx = 0;
    double best = 1e18;
    // Tries every offset at which the result fits inside the truth: a 700 pixel result in a 720
    // pixel truth has 21, and equal widths leave only 0. On a tie the leftmost offset wins.
    for (std::uint32_t x = 0; x + result.width <= truth.width; ++x) {
        double sum = 0;
        // About 200 sampled rows are enough to choose the offset. 3600 rows give a step of 18, and
        // the lower bound of 1 keeps the loop moving when there are fewer than 200.
        for (std::uint32_t y = 0; y < rows; y += std::max(1u, rows / 200))
            sum += row_diff(result, y, 0, truth, y, x, width);
        if (sum < best) {
            best = sum;
            dx = x;
        }
    }
    // A row matches when it is nearly equal to the truth's row or to one beside it (a page laid out at
    // fractional positions rounds an element a pixel up or down depending on the scroll offset, and the total
    // height catches rows dropped or repeated), or when it is text drawn half a pixel off: about as close to
    // the truth's row as to one beside it, and still alike.
    for (std::uint32_t y = 0; y < rows; ++y) {
        const double here = row_diff(result, y, 0, truth, y, dx, width);
        bool ok = here <= 3;
        if (!ok) {
            // A neighbour outside the truth gets a huge difference so that it can't win the
            // minimum below.
            const double up = y > 0 ? row_diff(result, y, 0, truth, y - 1, dx, width) : 1e9;
            const double down = y + 1 < truth.height ? row_diff(result, y, 0, truth, y + 1, dx, width) : 1e9;
            ok = std::min(up, down) <= 3;
            // The half-pixel case. With here = 20, up = 19.5 and down = 30 the row passes, since
            // 20 <= 19.5 * 1.05 + 0.5 and neither neighbour is below 10. With up = 8 it fails: a
            // neighbour more than twice as close means the row is displaced, not merely blurred.
            // Above 24 the row is too different to count at all.
            if (!ok && here <= 24)
                ok = (here <= up * 1.05 + 0.5 || here <= down * 1.05 + 0.5) && !(up < here * 0.5 || down < here * 0.5);
        }
        // The counter is tested before it is raised, so first_bad is set by the first bad row and
        // left alone by later ones.
        if (!ok && r.bad_rows++ == 0)
            r.first_bad = y;
    }
    // Surplus rows pass only if each one looks like the other picture's last row, as a repeated
    // blank line would. If the result has 1001 rows and the truth 1000, result row 1000 is
    // compared with truth row 999. With equal, non-zero heights there is nothing to check and the
    // flag stays true.
    r.tail_alike = rows > 0;
    for (std::uint32_t y = rows; y < std::max(result.height, truth.height) && r.tail_alike; ++y)
        r.tail_alike = result.height > truth.height ? row_diff(result, y, 0, truth, rows - 1, dx, width) <= 3
                                                    : row_diff(result, rows - 1, 0, truth, y, dx, width) <= 3;
    // This is the strict verdict. run_doc replaces it with one that allows for the height slack.
    r.exact = r.height_delta == 0 && r.bad_rows == 0;
    return r;
}

// Runs one case from window to verdict. An early return leaves the cause in reason and skips the
// later stages; a run that gets through takes its reason from the capture itself.
DocRun run_doc(Application& app, const DocCase& doc, const std::string& dir) {
    DocRun out;
    const std::string truth_path = dir + "/" + doc.name + ".truth.png";
    std::error_code ec;
    // Files left by an earlier run under the same name must go first, or they could be taken for
    // this run's truth. The error_code form keeps a failed removal from throwing.
    fs::remove(truth_path, ec);
    fs::remove(truth_path + ".drift", ec);
    kr::testing::TestWindows tw({doc.window + ":truth=" + truth_path}, doc.env, 90s, "kr-test-docs");
    if (!tw.ready()) {
        out.reason = "the document never showed";
        return out;
    }
    const std::string truth_png = read_text(truth_path);
    auto truth = decode_image(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(truth_png.data()), truth_png.size()));
    if (!truth) {
        out.reason = "no truth";
        return out;
    }
    out.truth = std::move(*truth);
    // The drift file is optional, and without it the drift and slack keep their initial values. A
    // content of 0.5 gives a slack of one row.
    if (const std::string drift = read_text(truth_path + ".drift"); !drift.empty()) {
        out.drift = std::strtod(drift.c_str(), nullptr);
        out.height_slack = height_slack_for(out.drift);
    }

    Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XWindowAttributes a{};
    XGetWindowAttributes(d, tw.xid(doc.name), &a);
    int x = 0, y = 0;
    Window child;
    // The position in the window's attributes is relative to its parent, which may be a window
    // manager's frame. Translating the point (0, 0) to the root window gives the true screen
    // position.
    XTranslateCoordinates(d, tw.xid(doc.name), DefaultRootWindow(d), 0, 0, &x, &y, &child);
    const Rect region{double(x), double(y), double(a.width), double(a.height)};
    // Moves the pointer clear of the 720 by 540 view requested at 60,60, so that it doesn't hover
    // over the page. XSync waits until the server has handled the move before the screen is read.
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 1500, 900);
    XSync(d, False);

    // The screen shows the document's top as the truth has it before the capture starts.
    const bool shown = e2e::pump_until(
        [&] {
            // A failed grab counts as not shown yet and is tried again on the next poll.
            auto img = app.platform().capture_rect(region);
            if (!img)
                return false;
            RgbaImage top;
            top.width = img->width;
            top.height = img->height;
            top.pixels.resize(img->bytes.size());
            // The grabbed pixels have their first and third bytes in the opposite order from
            // RgbaImage, so these are swapped, and alpha is set to opaque.
            for (std::size_t i = 0; i + 3 < img->bytes.size(); i += 4) {
                top.pixels[i] = img->bytes[i + 2];
                top.pixels[i + 1] = img->bytes[i + 1];
                top.pixels[i + 2] = img->bytes[i];
                top.pixels[i + 3] = 255;
            }
            // Works on a copy, because out.truth must stay whole for the final comparison.
            RgbaImage head = out.truth;
            head.height = std::min(head.height, top.height);
            head.pixels.resize(std::size_t(head.width) * head.height * 4);
            // The bottom rows may hold a fixed bar the tall truth shows further down.
            top.height = top.height * 3 / 4;
            // Rows are stored top to bottom, so shrinking the buffer drops the lowest ones. A 540
            // row view is checked on its first 405.
            top.pixels.resize(std::size_t(top.width) * top.height * 4);
            // Only bad_rows counts here. The heights differ on purpose after the cut, so exact
            // would be false even for a perfect match.
            return compare_with_truth(top, head, 16).bad_rows == 0;
        },
        30s);
    if (!shown) {
        out.reason = "the screen never showed the truth's top";
        return out;
    }

    // Every frame the stitcher gets is kept for the timing figures.
    std::mutex m;
    LongShell& shell = *app.states().long_shot.shell;
    // The replacement worker has to be in place before the session starts. It wraps the real
    // stitcher and leaves its result unchanged.
    shell.worker = [&](stitch::StitchState st, stitch::FrameChannel& ch, stitch::StitchCells& cells,
                       std::optional<stitch::PreviewImage> preview, std::uint32_t width,
                       const stitch::PreviewHooks& hooks) {
        {
            // The first frame arrives inside the state, not through the channel, and must be noted
            // before st is moved away. frames is therefore one longer than steps, and steps[i]
            // belongs to frames[i + 1]. The lock covers writes from this thread and the forwarding
            // one.
            std::lock_guard l(m);
            out.frames.push_back(st.prev_frame);
            out.frame_width = st.frame_width;
            out.frame_height = st.frame_height;
        }
        stitch::FrameChannel proxy;
        // Sits between the capture and the stitcher: each message is recorded first and then moved
        // on, since nothing may be read from it after the move. A refused send ends the loop.
        std::thread forward([&] {
            while (auto msg = ch.receive()) {
                {
                    std::lock_guard l(m);
                    out.frames.push_back(msg->pixels);
                    out.steps.push_back(msg->step);
                }
                if (!proxy.send(std::move(*msg)))
                    break;
            }
            // Closing the proxy passes the end of the input on to the stitcher, and dropping the
            // receiver tells the sending side that nobody reads any more.
            proxy.close();
            ch.drop_receiver();
        });
        auto result = stitch::stitch_worker(std::move(st), proxy, cells, std::move(preview), width, hooks);
        // The forwarding thread uses proxy and ch by reference, so it has to finish before this
        // function returns. Destroying a std::thread that is still joinable would also end the
        // program.
        forward.join();
        return result;
    };

    start_capture_session(app, SnipPurpose::Shot, SnipStart::Select);
    // The overlay comes up while events are pumped, so this polls instead of blocking. current is
    // tested first because there may be no session yet.
    if (!e2e::pump_until([&] {
            return app.states().snip.session.with([](const SessionSlot& s) { return s.current && s.current->shown; });
        }, 30s)) {
        out.reason = "no overlay";
        return out;
    }
    // Copies the values out while the session is held, so nothing refers to the slot afterwards.
    const auto [seq, display] = app.states().snip.session.with(
        [](const SessionSlot& s) { return std::pair(s.current->seq, s.current->displays[0].rect); });
    // The region is in root window coordinates, so the display's origin is subtracted to make it
    // relative to that display.
    auto got = e2e::call(app, "snip_long",
                         Json{{"i", 0}, {"seq", seq}, {"x", region.x - display.x}, {"y", region.y - display.y},
                              {"w", region.w}, {"h", region.h}});
    if (!got.first) {
        out.reason = "snip_long refused: " + got.second;
        return out;
    }
    LongState& st = app.states().long_shot;
    // Waits for both conditions: no capture threads left and a phase other than running. The
    // return value is not used, so after 300 seconds the code goes on with whatever is there.
    e2e::pump_until([&] {
        return st.threads.load() == 0 && st.update.with([](const LongUpdate& u) { return u.phase != "running"; });
    }, 300s);
    out.reason = st.update.with([](const LongUpdate& u) { return u.reason.value_or("?"); });
    // The reason and the picture are fetched before long_close, so the checks don't depend on what
    // closing leaves in the state.
    SharedBytes png = st.full.with([](const SharedBytes& b) { return b; });
    // With no picture, or one that can't be decoded, the result stays empty and compare_with_truth
    // counts it as a bad row.
    if (png)
        if (auto img = decode_image(*png))
            out.result = std::move(*img);
    (void)e2e::call(app, "long_close");
    e2e::pump_for(200ms);
    out.rows = compare_with_truth(out.result, out.truth, 16);
    // Loosens the strict verdict by the slack. With a drift of 0.5, a result of 3601 rows against
    // 3600 still counts as exact if its extra row looks like the truth's last one, but two extra
    // rows do not.
    out.rows.exact = out.rows.bad_rows == 0 &&
                     (out.rows.height_delta == 0 ||
                      (std::uint64_t(std::llabs(out.rows.height_delta)) <= out.height_slack && out.rows.tail_alike));
    // The variable only has to be set; its value is not looked at.
    if (const char* keep = std::getenv("KR_DOCS_KEEP")) {
        // For looking at a failure: the result beside its truth.
        (void)keep;
        // Writes the bytes exactly as the capture produced them, without encoding the decoded
        // image again.
        if (png)
            write_text(dir + "/" + doc.name + ".result.png", std::string(png->begin(), png->end()));
    }
    return out;
}

} // namespace kr::docs
