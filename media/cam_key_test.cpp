// The camera picture's arithmetic: key colour parsing, the cube's numbers and entries, fill and crop with
// the mirror, colour measuring and its text.
#include "cam_key.h"
#include "cam_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cvm {
namespace {

// The table sets parsed green apart from fallback green: 0xb1 / 255 is about 0.6941 and the
// fallback is 0.69, so a row that took the wrong path misses the exact comparison. "\n#00b140"
// falls back because a line break is not among the trimmed characters, and "+0b140" because a sign
// is not a hex digit, though the text is six characters long.
TEST(KeyColour, SixHexDigitsAreReadAndEverythingElseFallsBackToGreen) {
    struct Row {
        const char* text;
        Rgb want;
    };
    const Row rows[] = {
        {"#00b140", {0, 177 / 255.0, 64 / 255.0}},  {"#00B140", {0, 177 / 255.0, 64 / 255.0}},
        {"00b140", {0, 177 / 255.0, 64 / 255.0}},   {" #0047bb ", {0, 71 / 255.0, 187 / 255.0}},
        {"\t#0047bb\t", {0, 71 / 255.0, 187 / 255.0}}, {"#0b1", {0, 0.69, 0.25}},
        {"#00b1400", {0, 0.69, 0.25}},              {"##00b140", {0, 0.69, 0.25}},
        {"#00b14g", {0, 0.69, 0.25}},               {"\n#00b140", {0, 0.69, 0.25}},
        {"+0b140", {0, 0.69, 0.25}},                {"", {0, 0.69, 0.25}},
    };
    for (const auto& r : rows) {
        Rgb c = key_rgb(r.text);
        EXPECT_DOUBLE_EQ(c.r, r.want.r) << r.text;
        EXPECT_DOUBLE_EQ(c.g, r.want.g) << r.text;
        EXPECT_DOUBLE_EQ(c.b, r.want.b) << r.text;
    }
    // Vector equality compares each float, so even a last-bit difference caused by letter case
    // would show.
    EXPECT_EQ(build_cube("#00B140", 0.5), build_cube("#00b140", 0.5)) << "capitals key exactly alike";
}

// The rows fit two straight lines in the clamped strength: lo = 0.03 + 0.17 × strength and width =
// 0.07 + 0.05 × strength. At 0.5 that gives 0.115 and 0.095. Strengths below 0 count as 0, those
// above 1 count as 1, and NaN counts as 1.
TEST(KeyCube, StrengthGivesTheStatedThresholdsAndIsClamped) {
    struct Row {
        double strength, lo, width;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {{0.25, 0.0725, 0.0825}, {0.5, 0.115, 0.095}, {0.75, 0.1575, 0.1075},
                        {2, 0.2, 0.12},         {1, 0.2, 0.12},      {-1, 0.03, 0.07},
                        {0, 0.03, 0.07},        {nan, 0.2, 0.12}};
    for (const auto& r : rows) {
        KeyParams p = key_params("#00b140", r.strength);
        // Neither sat nor m moves with the strength: each row expects the same pair for this key.
        EXPECT_DOUBLE_EQ(p.sat, 1) << r.strength;
        EXPECT_DOUBLE_EQ(p.m, 0.3) << r.strength;
        EXPECT_NEAR(p.lo, r.lo, 1e-12) << r.strength;
        EXPECT_NEAR(p.width, r.width, 1e-12) << r.strength;
    }
    // Comparing whole cubes shows that the clamp reaches the entries as well as the parameters.
    // For the NaN strength it also proves that no entry became NaN, since NaN never equals itself
    // and the vectors would differ.
    EXPECT_EQ(build_cube("#00b140", 2), build_cube("#00b140", 1));
    EXPECT_EQ(build_cube("#00b140", -1), build_cube("#00b140", 0));
    EXPECT_EQ(build_cube("#00b140", nan), build_cube("#00b140", 1));
}

// Reads one cube entry by its grid indices: l is red, k green and j blue, each 0 to 47. For (0,
// 47, 0) the offset is ((0 × 48 + 47) × 48 + 0) × 4 = 9024. Four floats follow one another there.
std::array<float, 4> entry(const std::vector<float>& cube, int l, int k, int j) {
    std::size_t at = ((std::size_t(j) * 48 + k) * 48 + l) * 4;
    return {cube[at], cube[at + 1], cube[at + 2], cube[at + 3]};
}

TEST(KeyCube, KeyEntryIsClearFarEntriesKeepTheirColourAndGreyHasNoSpill) {
    // 48 × 48 × 48 entries of four floats each: 110592 × 4 = 442368.
    EXPECT_EQ(build_cube("#00b140", 0.5).size(), 442368u);
    // A key on the grid: red 0, green 47, blue 0 (#00ff00).
    auto green = build_cube("#00ff00", 0.5);
    // Exact float equality is possible because the key lies on a grid point, so no rounding of the
    // key to a neighbouring entry comes in.
    EXPECT_EQ(entry(green, 0, 47, 0), (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_EQ(entry(green, 47, 0, 47), (std::array<float, 4>{1, 0, 1, 1})) << "magenta is far: unchanged";
    EXPECT_EQ(entry(green, 47, 0, 0), (std::array<float, 4>{1, 0, 0, 1}));
    KeyParams grey = key_params("#808080", 0.5);
    EXPECT_DOUBLE_EQ(grey.sat, 0);
    // The grey key, with saturation 0, expects m = 0.9, against the 0.3 that the fully saturated
    // green gives above.
    EXPECT_DOUBLE_EQ(grey.m, 0.9);
    // Grey key: an entry near it is partly transparent but keeps its own hue (no pull toward luma).
    auto cube = build_cube("#808080", 1);
    // Red 1 with green and blue at 23/47, about 0.489. Entries are premultiplied, so dividing by
    // alpha gives back the entry's own colour.
    auto e = entry(cube, 47, 23, 23);
    // Both bounds stop the test before the divisions below: alpha 0 could not be divided by, and
    // alpha 1 would mean that the entry is not in the soft zone this check is about.
    ASSERT_GT(e[3], 0.0f);
    ASSERT_LT(e[3], 1.0f);
    EXPECT_NEAR(e[0] / e[3], 1.0, 1e-5) << "no spill correction for a grey key";
    EXPECT_NEAR(e[1] / e[3], 23 / 47.0, 1e-5);
}

// The key colour is not a grid point: green sits at 177 / 255 × 47 = 32.62 and blue at 64 / 255 ×
// 47 = 11.80, so its lookup blends neighbouring entries, and only its alpha is checked. Red, white
// and blue are corners of the cube, which is why they must come back bit for bit.
TEST(KeyCube, LookupClearsTheKeyAndKeepsOtherColoursOpaque) {
    auto cube = build_cube("#00b140", 0.5);
    std::uint32_t px[] = {0xFF00B140u, 0xFFFF0000u, 0xFFFFFFFFu, 0xFF0000FFu};
    apply_cube(cube, px, 4);
    EXPECT_EQ(px[0] >> 24, 0u) << "the key colour";
    EXPECT_EQ(px[1], 0xFFFF0000u) << "red";
    EXPECT_EQ(px[2], 0xFFFFFFFFu) << "white";
    EXPECT_EQ(px[3], 0xFF0000FFu) << "blue";
}

TEST(FillCrop, CameraFrameFillsTheBubbleAndIsCutAroundItsCentre) {
    struct Row {
        int sw, sh, ow, oh;
        double scale, cx, cy;
    };
    // The larger of the two ratios wins, so the picture covers the target on both axes. For 640 ×
    // 480 into 400 × 200 these are 0.625 and 0.417; at 0.625 the picture is 400 × 300, and the 100
    // surplus rows are split into a crop of 50 above and 50 below.
    const Row rows[] = {{1280, 720, 400, 400, 400 / 720.0, (1280 * 400 / 720.0 - 400) / 2, 0},
                        {640, 480, 400, 200, 0.625, 0, 50},
                        {400, 400, 400, 400, 1, 0, 0}};
    for (const auto& r : rows) {
        FillCrop f = fill_crop(r.sw, r.sh, r.ow, r.oh);
        EXPECT_NEAR(f.scale, r.scale, 1e-9);
        EXPECT_NEAR(f.crop_x, r.cx, 1e-9);
        EXPECT_NEAR(f.crop_y, r.cy, 1e-9);
    }
    EXPECT_NEAR(fill_crop(1280, 720, 400, 400).scale, 0.5556, 1e-4);
    EXPECT_NEAR(1280 * fill_crop(1280, 720, 400, 400).scale, 711.1, 0.1);
}

// A 1280 × 720 frame with its left half red and right half blue, one white column at x = 760.
std::vector<std::uint8_t> halves() {
    std::vector<std::uint8_t> f(1280 * 720 * 4);
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x) {
            std::uint8_t* p = &f[(std::size_t(y) * 1280 + x) * 4];
            // The stripe is five columns wide. Output pixels lie 1.8 camera columns apart, so at
            // least one sample falls wholly between white columns and stays pure white after
            // bilinear blending.
            bool white = x >= 758 && x <= 762;
            p[0] = white ? 255 : x < 640 ? 0 : 255; // B
            p[1] = white ? 255 : 0;                  // G
            p[2] = white ? 255 : x < 640 ? 255 : 0;  // R
            p[3] = 255;
        }
    return f;
}

TEST(FillCrop, MirrorPutsAPointAtXAtWidthMinusX) {
    auto src = halves();
    std::vector<std::uint32_t> plain(400 * 400), mirrored(400 * 400);
    // The rows have no padding, hence a stride of 1280 × 4 bytes.
    fill_into(src.data(), 1280, 720, 1280 * 4, 400, 400, Mirror::Off, plain.data());
    fill_into(src.data(), 1280, 720, 1280 * 4, 400, 400, Mirror::On, mirrored.data());
    // Column 760 of the camera: (760 × 0.5556) − 155.6 = 266.7 in the bubble.
    auto white = [](std::uint32_t p) { return (p & 0xFFFFFF) == 0xFFFFFF; };
    // Row 200 is the middle one. The computed position 266.7 lies between two columns, so either
    // may hold the pure white sample.
    EXPECT_TRUE(white(plain[200 * 400 + 266]) || white(plain[200 * 400 + 267]));
    // Output column i moves to 399 − i under the mirror: 266 becomes 133 and 267 becomes 132, the
    // two columns tried here.
    EXPECT_TRUE(white(mirrored[200 * 400 + 400 - 267]) || white(mirrored[200 * 400 + 400 - 268]));
    // Column 10 reads camera column (10 + 155.6) × 1.8 = 298, left of the border at 640. Mirrored,
    // it shows what column 389 showed, camera column 980, which is blue.
    EXPECT_EQ(plain[200 * 400 + 10], 0xFFFF0000u) << "left is red";
    EXPECT_EQ(mirrored[200 * 400 + 10], 0xFF0000FFu) << "mirrored, left is blue";
}

// The expected bands fit 6% of the shorter side with a floor of 2: 500 gives 30, while 20 would
// give 1.2 and is raised to 2.
TEST(Measure, EdgeBandsFollowThePictureSize) {
    struct Row {
        int w, h;
        double band;
    };
    const Row rows[] = {{400, 400, 24}, {20, 20, 2}, {10, 300, 2}, {1000, 500, 30}};
    for (const auto& r : rows) {
        EXPECT_DOUBLE_EQ(edge_band(r.w, r.h), r.band);
        auto rects = edge_rects(r.w, r.h);
        EXPECT_DOUBLE_EQ(rects[0].h, r.band);
        // The origin is at the bottom left, so the top band of a 400-pixel picture starts at y =
        // 376, and a rectangle starting at h / 2 covers the upper half.
        EXPECT_DOUBLE_EQ(rects[0].y, r.h - r.band) << "the top band";
        EXPECT_DOUBLE_EQ(rects[2].x, r.w - r.band);
        EXPECT_DOUBLE_EQ(rects[1].y, r.h / 2.0) << "the upper half";
    }
}

TEST(Measure, EdgesMeasureTheBackgroundAndClicksCutTheSquareToThePicture) {
    // 400 × 400 green with a red middle that reaches no measured band.
    std::vector<std::uint32_t> px(400 * 400, 0xFF00B140u);
    // Red runs down to the last row, so a top band taken from the wrong end of the picture could
    // pick it up and spoil the result.
    for (int y = 100; y < 400; ++y)
        for (int x = 100; x < 300; ++x)
            px[y * 400 + x] = 0xFFFF0000u;
    auto c = edge_colour(px.data(), 400, 400);
    ASSERT_TRUE(c);
    EXPECT_EQ(colour_text(c->r, c->g, c->b), "#00b140");
    // A click 2 pixels from the top-left corner: only the 7 × 6 part inside counts.
    std::vector<std::uint32_t> corner(20 * 20, 0xFF000000u);
    corner[0] = 0xFFFFFFFFu;
    // Measured from the bottom left, the click is at (2, 18). A 9 × 9 square starting 4 before it
    // spans x from −2 to 7 and y from 14 to 23, which the 20 × 20 picture cuts to 7 × 6.
    Rect r = pick_rect(20, 20, 2 / 20.0, 2 / 20.0);
    auto m = average(corner.data(), 20, 20, r);
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->r, 1.0 / 42, 1e-9) << "one white pixel among the 7 × 6 inside the picture";
    EXPECT_FALSE(average(corner.data(), 20, 20, Rect{30, 30, 9, 9})) << "outside the picture";
    EXPECT_FALSE(average(corner.data(), 20, 20, Rect{19.5, 0, 9, 9})) << "under a pixel wide";
}

TEST(Measure, ColourTextRoundsHalvesAwayAndClampsEachChannel) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double r, g, b;
        const char* want;
    };
    // 0.694 × 255 = 176.97 rounds to 177, written b1. The last row puts red exactly on 0.5, which
    // must become 01; rounding halves to even would give 00.
    const Row rows[] = {{0, 0.694, 0.251, "#00b140"}, {1.5, -0.2, nan, "#ff00ff"}, {0.5 / 255, 1, 0, "#01ff00"}};
    for (const auto& r : rows)
        EXPECT_EQ(colour_text(r.r, r.g, r.b), r.want);
}

TEST(CaptureMode, PrefersTwelveEightyByTwentyElseTheLargestUpTo1080p) {
    struct Row {
        std::vector<Mode> offered;
        int w, h;
    };
    // The last row offers nothing within 1080p; there the choice is 2560 × 1440, neither the first
    // offered nor the largest.
    const Row rows[] = {{{{640, 480}, {1280, 720}, {1920, 1080}}, 1280, 720},
                        {{{640, 480}, {1920, 1080}, {3840, 2160}}, 1920, 1080},
                        {{{320, 240}, {800, 600}}, 800, 600},
                        {{{3840, 2160}, {2560, 1440}}, 2560, 1440}};
    for (const auto& r : rows) {
        Mode m = choose_mode(r.offered);
        EXPECT_EQ(m.w, r.w);
        EXPECT_EQ(m.h, r.h);
    }
}

} // namespace
} // namespace cvm
