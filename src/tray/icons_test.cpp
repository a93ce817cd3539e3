// The status-bar images: the recording disc's exact pixels and the idle icons' size and variant.
#include "tray/icons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>

using namespace kr;

namespace {

// Rows are packed, so the pixel's offset needs no stride; the fourth byte is alpha.
std::uint8_t alpha_at(const RgbaImage& img, int col, int row) {
    return img.pixels[(row * img.width + col) * 4 + 3];
}

struct DiscPixel {
    int col, row;
    int alpha; // worked out by hand from the centre distance
};

} // namespace

TEST(RecordingDisc, IsA36PixelSquareOfThePlainRecordingRed) {
    RgbaImage img = recording_disc_image();
    ASSERT_EQ(img.width, 36u);
    ASSERT_EQ(img.height, 36u);
    ASSERT_EQ(img.pixels.size(), 36u * 36u * 4u);
    // The colour is checked on each pixel, fully transparent ones included.
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
        ASSERT_EQ(img.pixels[i], 255);
        ASSERT_EQ(img.pixels[i + 1], 59);
        ASSERT_EQ(img.pixels[i + 2], 48);
    }
}

TEST(RecordingDisc, AlphaFollowsTheDistanceFromTheCentreWithAOnePixelEdge) {
    const DiscPixel table[] = {
        {18, 18, 255}, {17, 17, 255}, {10, 14, 255},                               // inside: c clamps to 1
        {0, 0, 0},     {35, 35, 0},                                                // corners: far outside
        {26, 18, 251}, {9, 18, 251},  {18, 9, 251},  {12, 11, 251}, {23, 11, 251}, // d = 8.5147: 0.9853
        {24, 24, 78}, // d = 9.1924: 255 × 0.3076 = 78.44, truncated
        {27, 18, 0},   {8, 18, 0},    {18, 8, 0},    {25, 24, 0}, // just past 9.5
    };
    RgbaImage img = recording_disc_image();
    for (const auto& p : table)
        EXPECT_EQ(alpha_at(img, p.col, p.row), p.alpha) << p.col << "," << p.row;
}

// The centre lies between pixels 17 and 18, so column c mirrors to 35 − c. A centre on a whole
// pixel would make the two sides differ.
TEST(RecordingDisc, IsSymmetricAboutBothAxesSoTheCentreIsNotOffByHalfAPixel) {
    RgbaImage img = recording_disc_image();
    for (int row = 0; row < 36; ++row)
        for (int col = 0; col < 36; ++col) {
            ASSERT_EQ(alpha_at(img, col, row), alpha_at(img, 35 - col, row));
            ASSERT_EQ(alpha_at(img, col, row), alpha_at(img, col, 35 - row));
        }
}

TEST(IdleIcon, BothVariantsAre44PixelGreyImagesThatDifferOnlyInTheTopRightCell) {
    RgbaImage normal = idle_icon_image(IdleIcon::Normal);
    RgbaImage update = idle_icon_image(IdleIcon::UpdatePending);
    ASSERT_EQ(normal.width, 44u);
    ASSERT_EQ(normal.height, 44u);
    ASSERT_EQ(update.width, 44u);
    bool differs = false;
    for (int row = 0; row < 44; ++row)
        for (int col = 0; col < 44; ++col) {
            const std::size_t i = (row * 44 + col) * 4;
            // Fully transparent pixels are skipped, as they carry no visible colour.
            if (normal.pixels[i + 3]) {
                // Grey: the three channels are equal wherever something is drawn.
                EXPECT_EQ(normal.pixels[i], normal.pixels[i + 1]);
                EXPECT_EQ(normal.pixels[i], normal.pixels[i + 2]);
            }
            // Comparing alpha is enough to find a changed shape, since both variants are drawn in
            // the same opaque grey.
            if (normal.pixels[i + 3] != update.pixels[i + 3]) {
                differs = true;
                // The third column starts at 2 × (12 + 4) = 32, and the top row of cells ends
                // before pixel row 12.
                EXPECT_GE(col, 32) << "outside the top-right cell";
                EXPECT_LT(row, 12) << "outside the top-right cell";
            }
        }
    EXPECT_TRUE(differs);
    // The square fills its cell's corners; the circle leaves them (nearly) empty.
    EXPECT_GT(alpha_at(normal, 32, 1), 128);
    // The circle has radius 6 around (38, 6). The nearest corner of this pixel is (33, 2), at a
    // distance of √(25 + 16) = 6.4, so the circle does not touch it at all.
    EXPECT_EQ(alpha_at(update, 32, 1), 0);
    EXPECT_EQ(alpha_at(update, 38, 6), 255); // the circle's centre
}

// The disc suits this check because its transparent pixels still carry red. A premultiplied round
// trip would lose that colour, and the byte comparison would show it.
TEST(IconFile, PngKeepsStraightAlphaPixelsExactly) {
    RgbaImage disc = recording_disc_image();
    auto path = std::filesystem::temp_directory_path() / "kr_tray_icon_test.png";
    ASSERT_TRUE(write_png(disc, path));
    GdkPixbuf* read = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(gdk_pixbuf_get_width(read), 36);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(read));
    const guchar* px = gdk_pixbuf_get_pixels(read);
    const int stride = gdk_pixbuf_get_rowstride(read);
    // Compared row by row, because GdkPixbuf may pad its rows to the rowstride while the disc's
    // are packed at 36 × 4 bytes.
    for (int row = 0; row < 36; ++row)
        ASSERT_EQ(0, std::memcmp(px + row * stride, disc.pixels.data() + row * 36 * 4, 36 * 4))
            << "row " << row;
    g_object_unref(read);
    std::filesystem::remove(path);
}

// The two calls fail at different points: the first has a good image and fails in the save, the
// second is refused for its zero size before any file is touched.
TEST(IconFile, AnUnwritablePathIsAnErrorNotACrash) {
    EXPECT_FALSE(write_png(recording_disc_image(), "/nonexistent-dir/x.png"));
    EXPECT_FALSE(write_png(RgbaImage{}, std::filesystem::temp_directory_path() / "empty.png"));
}
