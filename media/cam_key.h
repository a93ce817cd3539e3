#pragma once
// The camera picture's pure arithmetic: fill-and-crop to the bubble's pixel size with the mirror, the chroma
// key's 48-step colour cube and its trilinear lookup, and colour measuring. Any thread; no state.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cvm {

struct Rgb {
    double r = 0, g = 0, b = 0;
};

// A key colour text: trimmed of spaces and tabs, one optional '#', exactly six hex digits; else the
// fallback green (0, 0.69, 0.25).
Rgb key_rgb(const std::string& text);

inline constexpr int kCubeDim = 48;

// The numbers the cube is built from, kept for tests.
struct KeyParams {
    Rgb key;
    double yk = 0, ck_r = 0, ck_b = 0;
    double sat = 0, m = 0, s = 0, lo = 0, width = 0;
};
KeyParams key_params(const std::string& key_color, double strength);

// 48³ entries of premultiplied (r, g, b, a) floats, red fastest, then green, then blue.
std::vector<float> build_cube(const std::string& key_color, double strength);

// Keys opaque cairo ARGB32 pixels in place by trilinear lookup in the cube.
void apply_cube(const std::vector<float>& cube, std::uint32_t* pixels, std::size_t count);

// Fill scale and centred crop of a src_w × src_h picture into out_w × out_h.
struct FillCrop {
    double scale = 1;
    double crop_x = 0, crop_y = 0; // the crop's origin in the scaled picture
};
FillCrop fill_crop(int src_w, int src_h, int out_w, int out_h);

// Scales, crops and (when asked) mirrors a BGRA picture (rows of `stride` bytes) into out_w × out_h opaque
// ARGB32 pixels, bilinear.
enum class Mirror : std::uint8_t { Off, On };
void fill_into(const std::uint8_t* bgra, int src_w, int src_h, int stride, int out_w, int out_h, Mirror mirror,
               std::uint32_t* out);

// A rectangle in picture pixels with the origin at the bottom left, as colour measuring describes it.
struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
};
// The mean colour (0..1) of the rectangle cut to the picture; none when less than a pixel remains.
std::optional<Rgb> average(const std::uint32_t* pixels, int w, int h, Rect r);

// The bands measured from the picture's edges: top, upper left, upper right.
double edge_band(int w, int h);
std::array<Rect, 3> edge_rects(int w, int h);
std::optional<Rgb> edge_colour(const std::uint32_t* pixels, int w, int h);
// The 9 × 9 square around a click at (u, v), fractions from the top-left corner.
Rect pick_rect(int w, int h, double u, double v);

// "#rrggbb" of a measured colour (each channel 255 at 1 or more or NaN, else rounded, halves away from zero).
std::string colour_text(double r, double g, double b);

} // namespace cvm
