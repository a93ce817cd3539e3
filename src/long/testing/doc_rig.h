#pragma once
// Scrolling captures of real documents on the test desktop: manuals and man pages in a WebKit view, source
// files in a GTK text view (kr-test-docs), some wrapped in pinned bars, a fixed sidebar, blank stretches or a
// dark theme, scrolled by real wheel clicks (also at half and twice WebKit's click, and smoothly). The truth
// is the same document rendered whole in one view as tall as it; a result is exact when it has the truth's
// height and every row matches the truth's row at the same place, up to anti-aliasing.
#include "lib/application.h"
#include "platform/platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kr::docs {

struct DocCase {
    std::string name;
    std::string window; // kr-test-docs argument without the truth option
    std::vector<std::string> env;
};

// Writes the documents under `dir` (created) from what the machine has. `full` adds the variants the
// quality bench runs; the tests take the short list.
std::vector<DocCase> build_doc_corpus(const std::string& dir, bool full);

struct RowReport {
    std::int64_t height_delta = 0; // result minus truth
    std::uint32_t bad_rows = 0;    // rows unlike the truth's row at their place
    std::uint32_t first_bad = 0;
    // The rows past the shorter image's end (the longer one's tail) are all like the shorter one's last row:
    // what one has more is the background the other ends in, not page.
    bool tail_alike = false;
    bool exact = false;
};

// Compares a result (RGBA) with the truth over the result's columns less the right `edge` (where a scroll
// bar may be drawn), the result placed at the column offset where it fits the truth best.
RowReport compare_with_truth(const RgbaImage& result, const RgbaImage& truth, std::uint32_t edge);

struct DocRun {
    std::string reason; // the session's, or what went wrong before it
    RgbaImage result, truth;
    RowReport rows;
    // The session's frames as the stitcher got them (first frame, then each frame and its step), for timing.
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::uint64_t> steps;
    std::uint32_t frame_width = 0, frame_height = 0;
    // How far the page's flow moved once scrolled to its end (CSS pixels; 0 for a text view), and the rows
    // the result's height may therefore differ from the truth's: a move by a fraction of a pixel (a bar that
    // pins half a pixel off, a header that shrinks by 77.4 px when it pins) leaves the scrolled page a
    // fraction of a row longer or shorter than its whole render, and the renderer rounds that either way.
    double drift = 0;
    std::uint32_t height_slack = 0;
};

// The rows a result's height may differ from the truth's after the flow moved by `drift` pixels.
std::uint32_t height_slack_for(double drift);

// Opens the document, waits until the screen shows its top, runs a scrolling capture over the whole view
// as a user would (overlay, snip_long) and compares the result with the truth. `app` has the capture and
// long-shot commands registered. Main thread.
DocRun run_doc(Application& app, const DocCase& doc, const std::string& dir);

} // namespace kr::docs
