/*
 * Proves the measuring tools first and then measures the stitcher with them. Row numbers must read
 * back exactly while staying invisible to the stitcher's own functions, check_rows must count
 * known faults in hand-made columns of numbers, and scenes must repeat by seed and show every
 * feature. The last test chains these: random_params makes a scene, run_session stitches it and
 * check_rows reads the result at the scene's code column less the crop. Its verdict means little
 * while an earlier test fails.
 */
#include "stitch/signature.h"
#include "stitch/testing/corpus.h"
#include "stitch/testing/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace kr::stitch;
using namespace kr::stitch::corpus;

TEST(RowCodes, NumbersAreInvisibleToLuminanceClosenessAndTheContentFlag) {
    // The bases include both ends of the byte range, where a change of 2 each way has no room.
    // Changes of -2 to 2 give five levels, so eight pixels hold 5^8 = 390625 values and 390624 is
    // the highest.
    for (std::uint8_t base : {0, 2, 30, 128, 246, 253, 255})
        for (std::uint32_t code : {0u, 1u, 4u, 12345u, k_header_code + 3, k_footer_code + 29, 390624u}) {
            std::uint8_t plain[k_code_pixels * 4 + 4];
            for (std::uint32_t i = 0; i < k_code_pixels + 1; ++i) {
                plain[i * 4] = plain[i * 4 + 1] = plain[i * 4 + 2] = base;
                plain[i * 4 + 3] = 255;
            }
            std::uint8_t coded[sizeof plain];
            std::memcpy(coded, plain, sizeof plain);
            write_row_code(coded + 4, code); // after one plain pixel, the flag's reference
            ASSERT_EQ(read_row_code(coded + 4), code) << int(base);
            // The number is written around a grey moved into 2 to 253, so base 0 is compared with
            // grey 2 and base 255 with 253, not with the base itself.
            const std::uint8_t grey = std::clamp<std::uint8_t>(base, 2, 253);
            for (std::uint32_t i = 1; i <= k_code_pixels; ++i) {
                const std::uint8_t* p = coded + i * 4;
                std::uint8_t ref[4] = {grey, grey, grey, 255};
                EXPECT_EQ(luminance(p), luminance(ref)) << int(base) << " " << code;
                EXPECT_TRUE(pixels_close(p, ref)) << int(base) << " " << code;
            }
            // At base 0 or 255 the plain first pixel is already 2 away from the grey under the
            // number, so the content flag is tested only where the two agree.
            if (base >= 2 && base <= 253) {
                const ImageView row{coded, k_code_pixels + 1, 1};
                EXPECT_EQ(row_signatures(row, 0, k_code_pixels + 1)[0].content, 0)
                    << int(base) << " " << code;
            }
        }
}

// Bytes 0 and 2 lie 80 above and 80 below byte 1: opposite changes, as in a real number, but far
// larger than 2. Balance alone must not make a pixel readable.
TEST(RowCodes, ColouredPixelsDoNotReadAsANumber) {
    std::uint8_t px[k_code_pixels * 4];
    for (std::uint32_t i = 0; i < k_code_pixels; ++i) {
        px[i * 4] = 200;
        px[i * 4 + 1] = 120;
        px[i * 4 + 2] = 40;
        px[i * 4 + 3] = 255;
    }
    EXPECT_FALSE(read_row_code(px).has_value());
    write_row_code(px, 77);
    // Flipping the low bit moves byte 2 by one while byte 0 stays, so the two changes in pixel 5
    // are no longer equal and opposite. One such pixel must spoil the whole number.
    px[5 * 4 + 2] ^= 1; // one byte off
    EXPECT_FALSE(read_row_code(px).has_value());
}

TEST(RowCheck, CountsRepeatsGapsAndMisplacedBars) {
    SceneParams params;
    params.seed = 1;
    params.width = 320;
    params.height = 240;
    params.header = 2;
    params.footer = 2;
    const Scene scene(params);
    const std::uint32_t H = k_header_code, F = k_footer_code;
    struct Case {
        const char* name;
        std::vector<std::int64_t> codes; // -1: an unreadable row
        std::uint32_t duplicated, missing, unreadable, header_errors, footer_errors;
        bool exact;
    };
    // Expected counts follow the order of the numbers. In 0 1 2 3 1 2 3 4 the second 1, 2 and 3
    // are repeats and 4 carries on without a gap; 1 followed by 4 misses two rows; a page starting
    // at 3 misses rows 0 to 2. The exact case ends at row 3, so a result need not reach the end of
    // the document.
    const std::vector<Case> cases = {
        {"exact", {H, H + 1, 0, 1, 2, 3, F, F + 1}, 0, 0, 0, 0, 0, true},
        {"row repeated", {H, H + 1, 0, 1, 2, 2, 3, F, F + 1}, 1, 0, 0, 0, 0, false},
        {"three rows repeated", {H, H + 1, 0, 1, 2, 3, 1, 2, 3, 4, F, F + 1}, 3, 0, 0, 0, 0, false},
        {"two rows skipped", {H, H + 1, 0, 1, 4, 5, F, F + 1}, 0, 2, 0, 0, 0, false},
        {"page starts late", {H, H + 1, 3, 4, F, F + 1}, 0, 3, 0, 0, 0, false},
        {"unreadable row", {H, H + 1, 0, -1, 1, F, F + 1}, 0, 0, 1, 0, 0, false},
        {"header twice", {H, H + 1, 0, H, H + 1, 1, F, F + 1}, 0, 0, 0, 2, 0, false},
        {"footer missing", {H, H + 1, 0, 1, 2, 3}, 0, 0, 0, 0, 2, false},
        {"no header", {0, 1, 2, F, F + 1}, 0, 0, 0, 2, 0, false},
    };
    for (const Case& c : cases) {
        const std::uint32_t width = k_code_pixels + 2;
        // Each row is ten grey pixels: one plain, eight for the number, one plain. The number
        // therefore starts at column 1, the value passed to check_rows.
        std::vector<std::uint8_t> px(std::size_t(width) * c.codes.size() * 4, 128);
        for (std::size_t y = 0; y < c.codes.size(); ++y) {
            std::uint8_t* row = px.data() + y * width * 4;
            if (c.codes[y] >= 0)
                write_row_code(row + 4, std::uint32_t(c.codes[y]));
            else
                row[4] = 0, row[5] = 255, row[6] = 0;
        }
        const RowCheck check = check_rows(scene, {px.data(), width, std::uint32_t(c.codes.size())}, 1);
        EXPECT_EQ(check.duplicated, c.duplicated) << c.name;
        EXPECT_EQ(check.missing, c.missing) << c.name;
        EXPECT_EQ(check.unreadable, c.unreadable) << c.name;
        EXPECT_EQ(check.header_errors, c.header_errors) << c.name;
        EXPECT_EQ(check.footer_errors, c.footer_errors) << c.name;
        EXPECT_EQ(check.exact(), c.exact) << c.name;
    }
}

// A number needs all eight of its pixels inside the image. Column -1 loses the first one and width
// - 4 leaves room for only four, so every row must count as unreadable rather than be read out of
// bounds.
TEST(RowCheck, NumbersCutOffByTheCropAreAllUnreadable) {
    const Scene scene(random_params(3));
    const std::vector<std::uint8_t> frame = scene.frame(0);
    const ImageView view{frame.data(), scene.params().width, scene.params().height};
    EXPECT_EQ(check_rows(scene, view, -1).unreadable, view.height);
    EXPECT_EQ(check_rows(scene, view, view.width - 4).unreadable, view.height);
    EXPECT_TRUE(check_rows(scene, view, scene.code_column()).exact() ||
                scene.params().header + scene.params().footer > 0);
}

TEST(Corpus, SameSeedGivesTheSameFrames) {
    const Scene a(random_params(11)), b(random_params(11)), c(random_params(12));
    EXPECT_TRUE(a.frame(37) == b.frame(37));
    EXPECT_FALSE(a.frame(37) == c.frame(37));
    // Without this check, frames that ignored the scroll position would still pass the comparison
    // of equal seeds.
    EXPECT_FALSE(a.frame(0) == a.frame(37));
}

// Seeds 1 to 40 are also the ones stitched below, so this shows that the stitching test meets each
// feature in at least six scenes.
TEST(Corpus, EveryFeatureAppearsInTheFirstForty) {
    unsigned header = 0, footer = 0, sidebar = 0, scrollbar = 0, dark = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const SceneParams s = random_params(seed);
        header += s.header > 0;
        footer += s.footer > 0;
        sidebar += s.sidebar > 0;
        scrollbar += s.scrollbar > 0;
        dark += s.dark;
    }
    EXPECT_GT(header, 5u);
    EXPECT_GT(footer, 5u);
    EXPECT_GT(sidebar, 5u);
    EXPECT_GT(scrollbar, 5u);
    EXPECT_GT(dark, 5u);
}

// The stitcher against forty documents, scrolled by whole wheel clicks with wrong hints: a regression in
// matching shows up here as repeated or missing rows. The full corpus is measured by stitch_quality.
TEST(Corpus, FortyDocumentsStitchWithoutRepeatedOrMissingRows) {
    unsigned exact = 0;
    std::string failures;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const Scene scene(random_params(seed));
        const SessionRun run = run_session(scene, random_scroll_model(scene, seed));
        // The subtraction is signed because a crop past the code column gives a negative start,
        // which must reach check_rows as such and not wrap to a huge column.
        const RowCheck check = check_rows(scene, {run.image.pixels.data(), run.image.width, run.image.height},
                                          std::int64_t(scene.code_column()) - run.crop_left);
        if (check.exact())
            ++exact;
        else
            failures += " " + std::to_string(seed) + "(" + run.reason + ")";
        // The crop bounds must hold for every seed, unlike row exactness, which has a small
        // allowance. EXPECT lets the loop go on, so one run reports all failing seeds.
        EXPECT_LE(run.crop_left, scene.content_left()) << seed << ": the crop cuts page content";
        EXPECT_GE(run.crop_right, scene.content_right()) << seed << ": the crop cuts page content";
    }
    // Up to two of the forty may be inexact. The message lists their seeds with the stop reason,
    // enough to rebuild the same scene and scroll model.
    EXPECT_GE(exact, 38u) << "not exact:" << failures;
}
