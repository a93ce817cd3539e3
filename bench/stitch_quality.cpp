// Stitching quality over the synthetic corpus: for every document, the stop reason and whether the result
// holds each row of the page exactly once, read back through the row numbers the corpus writes. Prints the
// figures; with --check, exits 1 when the exact share is below the 98 % target.
#include "stitch/testing/corpus.h"
#include "stitch/testing/session.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

using namespace kr::stitch;

namespace {

// Each seed from the first one upward is turned into a scene and a scroll model, a stitching
// session runs over them, and the resulting image is checked against the scene's rows. The parsed
// options set the range of seeds, the corpus settings and what is printed; the tally collects the
// counts behind the summary and the exit code. The seed shown in a printed row is the one handed
// to both generators, so a run with that seed, one document and the same size and mismatch passes
// them the same arguments.
struct Options {
    unsigned documents = 200;
    unsigned first_seed = 1;
    int mismatch = 15;
    unsigned size_percent = 100;
    bool failures_only = false;
    bool check = false;
    std::string dump_dir;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but stands last falls through to the final else, so a
        // trailing "--seed" ends in the usage text.
        const bool has_value = i + 1 < argc;
        if (a == "--check")
            o.check = true;
        else if (a == "--failures")
            o.failures_only = true;
        else if (a == "--documents" && has_value)
            o.documents = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--seed" && has_value)
            o.first_seed = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--mismatch" && has_value)
            o.mismatch = int(std::strtol(argv[++i], nullptr, 10));
        else if (a == "--size" && has_value)
            o.size_percent = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--dump" && has_value)
            o.dump_dir = argv[++i];
        else
            return false;
    }
    // Text that is not a number is read as 0, so "--documents abc" is refused here. At least one
    // document is needed because the share divides by that count.
    return o.documents > 0 && o.size_percent >= 50 && o.mismatch >= 0 && o.mismatch < 100;
}

// A failed document's result as a PPM, to look at.
void write_ppm(const std::string& path, const FinalImage& img) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // A dump that cannot be opened is skipped silently, and the figures are still produced.
    if (!f)
        return;
    std::fprintf(f, "P6\n%u %u\n255\n", img.width, img.height);
    for (std::size_t i = 0; i + 3 < img.pixels.size(); i += 4) {
        // Pixels take four bytes with blue first, while PPM wants red first and has no fourth
        // channel, hence the reversed order.
        const unsigned char rgb[3] = {img.pixels[i + 2], img.pixels[i + 1], img.pixels[i]};
        std::fwrite(rgb, 1, 3, f);
    }
    std::fclose(f);
}

// The counts overlap: one document can be complete, have its content cut and still be exact.
struct Tally {
    unsigned documents = 0, exact = 0, complete = 0, content_cut = 0, with_sidebar = 0, sidebar_strip = 0;
    std::map<std::string, std::pair<unsigned, unsigned>> by_reason; // documents, exact
};

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(
            stderr,
            "usage: %s [--documents N] [--seed S] [--mismatch PERCENT] [--size PERCENT] [--failures] "
            "[--dump DIR] [--check]\n",
            argv[0]);
        return 2;
    }
    std::printf(
        "Scroll model: whole wheel clicks, the real click within %d %% of the assumed one, some steps\n"
        "jittered by up to 4 pixels, the page stopping at its end; hints are the distances asked for.\n\n",
        o.mismatch);
    std::printf("%-5s %-9s %-20s %-6s %6s %6s %4s %4s %4s %5s %-5s %s\n", "seed", "frame",
                "head/foot/side/bar", "reason", "frames", "rows", "dup", "miss", "unrd", "h/f", "exact",
                "notes");
    Tally t;
    for (unsigned d = 0; d < o.documents; ++d) {
        const unsigned seed = o.first_seed + d;
        const corpus::Scene scene(corpus::random_params(seed, o.size_percent));
        const corpus::ScrollModel model = corpus::random_scroll_model(scene, seed, o.mismatch);
        const corpus::SessionRun run = corpus::run_session(scene, model);
        // The column is given in page coordinates but the image starts at the left crop, so it is
        // shifted: column 300 with a crop at 120 is read at 180. Widening to a signed type first
        // lets a crop beyond the column give a negative number instead of wrapping around.
        const corpus::RowCheck rows =
            corpus::check_rows(scene, {run.image.pixels.data(), run.image.width, run.image.height},
                               std::int64_t(scene.code_column()) - run.crop_left);
        const corpus::SceneParams& s = scene.params();
        const bool exact = rows.exact();
        // Row numbers start at 0, so a page of 1000 rows is reached to its end when the last row
        // read is 999. This says nothing about gaps before it; those count against exact.
        const bool whole = rows.any_doc_row && rows.last_doc_row + 1 == scene.doc_rows();
        const bool cut = run.crop_left > scene.content_left() || run.crop_right < scene.content_right();
        // With a sidebar of 240 pixels, a left crop at 230 keeps a strip 10 wide, and a crop at
        // 240 keeps none.
        const bool sidebar_strip = s.sidebar > 0 && run.crop_left < s.sidebar;
        ++t.documents;
        t.exact += exact;
        t.complete += whole;
        t.content_cut += cut;
        t.with_sidebar += s.sidebar > 0;
        t.sidebar_strip += sidebar_strip;
        // The first document with a given reason creates its entry with both counts at zero.
        auto& reason = t.by_reason[run.reason];
        ++reason.first;
        reason.second += exact;

        // A document whose content was cut is listed even under --failures when its rows are
        // exact, but only inexact ones are dumped below.
        if (!o.failures_only || !exact || cut) {
            char frame[24], chrome[40], notes[80];
            std::snprintf(frame, sizeof frame, "%ux%u", s.width, s.height);
            std::snprintf(chrome, sizeof chrome, "%u/%u/%u/%u%s", s.header, s.footer, s.sidebar, s.scrollbar,
                          s.dark ? " dark" : "");
            std::snprintf(notes, sizeof notes, "crop %u-%u, click %u for %u%s%s", run.crop_left,
                          run.crop_right, model.click, model.assumed, whole ? "" : ", partial",
                          cut ? ", CUTS CONTENT" : "");
            std::printf("%-5u %-9s %-20s %-6s %6u %6u %4u %4u %4u %2u/%-2u %-5s %s\n", seed, frame, chrome,
                        run.reason.c_str(), run.frames_sent, rows.rows, rows.duplicated, rows.missing,
                        rows.unreadable, rows.header_errors, rows.footer_errors, exact ? "yes" : "NO", notes);
        }
        if (!o.dump_dir.empty() && !exact)
            write_ppm(o.dump_dir + "/doc-" + std::to_string(seed) + ".ppm", run.image);
    }

    const double share = 100.0 * t.exact / t.documents;
    std::printf(
        "\nexact (no row repeated or missing, bars once): %u of %u documents, %.1f %% (target 98 %%)\n",
        t.exact, t.documents, share);
    std::printf("stop reasons:");
    for (const auto& [reason, counts] : t.by_reason)
        std::printf("  %s %u (exact %u)", reason.c_str(), counts.first, counts.second);
    std::printf(
        "\nreaching the end of the page: %u; crops cutting page content: %u; crops keeping a strip of the "
        "sidebar: %u of %u\n",
        t.complete, t.content_cut, t.sidebar_strip, t.with_sidebar);
    // The unrounded share is compared: 196 of 200 is exactly 98 and passes, while 4898 of 5000 is
    // printed as 98.0 but fails at 97.96.
    if (o.check && share < 98.0) {
        std::printf("below the 98 %% target\n");
        return 1;
    }
    return 0;
}
