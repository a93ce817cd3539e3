/*
 * Turns a key colour into a lookup cube that makes similar colours transparent, and scales, crops
 * and measures camera pictures. The cube is costly to build but depends only on colour and
 * strength, so it can be built once and applied to many frames. fill_into produces opaque pixels
 * of the output size, which apply_cube can then key in place. Measuring needs pixels from before
 * keying, and its rectangles run from the bottom-left corner although rows are stored from the
 * top.
 */
#include "cam_key.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace cvm {

// Accepts six hex digits with an optional '#' and surrounding blanks; other text, such as "#fff",
// gives the default green. The digit check also ensures that stoul cannot throw.
Rgb key_rgb(const std::string& text) {
    std::size_t a = text.find_first_not_of(" \t");
    std::size_t b = text.find_last_not_of(" \t");
    std::string s = a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
    if (!s.empty() && s[0] == '#')
        s.erase(0, 1);
    bool hex = s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
               });
    if (!hex)
        return {0, 0.69, 0.25};
    unsigned long v = std::stoul(s, nullptr, 16);
    return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0};
}

KeyParams key_params(const std::string& key_color, double strength) {
    KeyParams p;
    p.key = key_rgb(key_color);
    p.yk = 0.299 * p.key.r + 0.587 * p.key.g + 0.114 * p.key.b;
    p.ck_r = (p.key.r - p.yk) * 0.713;
    p.ck_b = (p.key.b - p.yk) * 0.564;
    // Saturation decides how much brightness counts in the match. A grey key has sat 0 and m 0.9,
    // since only brightness tells it apart; the default green reaches sat 1 and m 0.3, so shadows
    // on the backdrop still match.
    p.sat = std::min(1.0, 4 * std::sqrt(p.ck_r * p.ck_r + p.ck_b * p.ck_b));
    p.m = 0.9 - 0.6 * p.sat;
    // clamp would let NaN through, so it is replaced by full strength first.
    p.s = std::isnan(strength) ? 1.0 : std::clamp(strength, 0.0, 1.0);
    // Distances up to lo become fully transparent and those from hi on stay opaque. Strength 0
    // gives 0.03 to 0.10, strength 1 gives 0.20 to 0.32, so width is never zero and can be divided
    // by.
    p.lo = 0.03 + 0.17 * p.s;
    double hi = (p.lo + 0.07) + 0.05 * p.s;
    p.width = hi - p.lo;
    return p;
}

std::vector<float> build_cube(const std::string& key_color, double strength) {
    const KeyParams p = key_params(key_color, strength);
    std::vector<float> cube(std::size_t(kCubeDim) * kCubeDim * kCubeDim * 4);
    std::size_t at = 0;
    // Red varies fastest and blue slowest; the strides in apply_cube rely on this order.
    for (int j = 0; j < kCubeDim; ++j)
        for (int k = 0; k < kCubeDim; ++k)
            for (int l = 0; l < kCubeDim; ++l) {
                // The divisor has to equal kCubeDim - 1, so that the last step lands exactly on 1.
                double r = l / 47.0, g = k / 47.0, b = j / 47.0;
                double y = 0.299 * r + 0.587 * g + 0.114 * b;
                double db = (b - y) * 0.564 - p.ck_b;
                double dy = (y - p.yk) * p.m;
                double dr = (r - y) * 0.713 - p.ck_r;
                double d = std::sqrt(db * db + dy * dy + dr * dr);
                double t = (d - p.lo) / p.width;
                t = std::isnan(t) ? 1.0 : std::clamp(t, 0.0, 1.0);
                // Smoothstep eases both ends of the ramp. At strength 1 a distance of 0.26 gives t
                // 0.5 and alpha 0.5.
                double a = (3 - 2 * t) * (t * t);
                // Partly transparent colours carry a tint of the key, so they are pulled towards
                // their own grey: at alpha 0.5 by 35 percent. A nearly grey key leaves no tint
                // worth removing.
                if (a < 1 && p.sat > 0.3) {
                    double f = (1 - a) * 0.7;
                    r = r + (y - r) * f;
                    g = g + (y - g) * f;
                    b = b + (y - b) * f;
                }
                // Stored premultiplied, so blending neighbouring entries does not bleed the colour
                // of transparent ones into edges.
                cube[at++] = float(r * a);
                cube[at++] = float(g * a);
                cube[at++] = float(b * a);
                cube[at++] = float(a);
            }
    return cube;
}

namespace {
// Per byte value: the lower cube index and the weight of the upper one.
struct Axis {
    std::array<int, 256> i0;
    std::array<float, 256> f;
    Axis() {
        for (int v = 0; v < 256; ++v) {
            double pos = v * (kCubeDim - 1) / 255.0;
            // Capped so that the upper neighbour always exists: byte 255 gets index kCubeDim - 2
            // with weight 1 rather than the last index.
            int i = std::min(int(pos), kCubeDim - 2);
            i0[v] = i;
            f[v] = float(pos - i);
        }
    }
};
const Axis& axis() {
    static const Axis a;
    return a;
}
inline std::uint32_t to_byte(float v) {
    return std::uint32_t(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
}
} // namespace

// Keys the pixels in place by trilinear interpolation. Input alpha is ignored, and a cube of the
// wrong size leaves the pixels untouched.
void apply_cube(const std::vector<float>& cube, std::uint32_t* pixels, std::size_t count) {
    if (cube.size() != std::size_t(kCubeDim) * kCubeDim * kCubeDim * 4)
        return;
    // One entry is four floats: the lerps run on all four channels at once.
    typedef float V4 __attribute__((vector_size(16)));
    auto load = [](const float* p) {
        V4 v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    const Axis& ax = axis();
    const float* c = cube.data();
    constexpr std::size_t sg = kCubeDim * 4, sb = kCubeDim * kCubeDim * 4;
    std::uint32_t last_in = 0, last_out = 0;
    // Needed because a first pixel of 0 would otherwise match the initial last_in and skip the
    // lookup.
    bool have_last = false;
    for (std::size_t n = 0; n < count; ++n) {
        std::uint32_t px = pixels[n];
        // Backgrounds repeat: the same input as the pixel before gives the same output.
        if (have_last && px == last_in) {
            pixels[n] = last_out;
            continue;
        }
        int R = (px >> 16) & 255, G = (px >> 8) & 255, B = px & 255;
        float fr = ax.f[R], fg = ax.f[G], fb = ax.f[B];
        const float* p = c + ax.i0[B] * sb + ax.i0[G] * sg + ax.i0[R] * 4;
        // c and d are the lower and upper blue planes; the first digit is the green step, the
        // second the red. The lerps below collapse red, then green, then blue.
        V4 c00 = load(p), c01 = load(p + 4), c10 = load(p + sg), c11 = load(p + sg + 4);
        V4 d00 = load(p + sb), d01 = load(p + sb + 4), d10 = load(p + sb + sg), d11 = load(p + sb + sg + 4);
        V4 a0 = c00 + (c01 - c00) * fr, a1 = c10 + (c11 - c10) * fr;
        V4 b0 = d00 + (d01 - d00) * fr, b1 = d10 + (d11 - d10) * fr;
        V4 e0 = a0 + (a1 - a0) * fg, e1 = b0 + (b1 - b0) * fg;
        V4 out = e0 + (e1 - e0) * fb;
        std::uint32_t a = to_byte(out[3]);
        // Premultiplied: no colour channel may exceed alpha.
        std::uint32_t r = std::min(a, to_byte(out[0])), g = std::min(a, to_byte(out[1])),
                      b = std::min(a, to_byte(out[2]));
        last_in = px;
        last_out = (a << 24) | (r << 16) | (g << 8) | b;
        have_last = true;
        pixels[n] = last_out;
    }
}

FillCrop fill_crop(int src_w, int src_h, int out_w, int out_h) {
    FillCrop f;
    if (src_w <= 0 || src_h <= 0)
        return f;
    // The larger ratio covers the output and the excess is cut equally on both sides. 640 × 480
    // into 200 × 200 scales by 0.4167 and crops 33.3 output pixels left and right, none above or
    // below.
    f.scale = std::max(double(out_w) / src_w, double(out_h) / src_h);
    f.crop_x = (src_w * f.scale - out_w) / 2;
    f.crop_y = (src_h * f.scale - out_h) / 2;
    return f;
}

void fill_into(const std::uint8_t* bgra, int src_w, int src_h, int stride, int out_w, int out_h, Mirror mirror,
               std::uint32_t* out) {
    if (src_w <= 0 || src_h <= 0 || out_w <= 0 || out_h <= 0)
        return;
    FillCrop f = fill_crop(src_w, src_h, out_w, out_h);
    // Source positions per output column and row, computed once per frame.
    std::vector<int> x0(out_w), y0(out_h);
    std::vector<std::uint32_t> fx(out_w), fy(out_h); // weights in 1/256
    for (int x = 0; x < out_w; ++x) {
        // The halves align pixel centres. In the 640 to 200 example, column 0 samples source 80.7:
        // index 80, weight 179 of 256.
        double sx = std::clamp((x + 0.5 + f.crop_x) / f.scale - 0.5, 0.0, double(src_w - 1));
        int i = std::min(int(sx), std::max(0, src_w - 2));
        x0[x] = i;
        fx[x] = std::uint32_t(std::lround(std::clamp(sx - i, 0.0, 1.0) * 256));
    }
    for (int y = 0; y < out_h; ++y) {
        double sy = std::clamp((y + 0.5 + f.crop_y) / f.scale - 0.5, 0.0, double(src_h - 1));
        int i = std::min(int(sy), std::max(0, src_h - 2));
        y0[y] = i;
        fy[y] = std::uint32_t(std::lround(std::clamp(sy - i, 0.0, 1.0) * 256));
    }
    // A source one pixel wide or high has no neighbour, so the step becomes 0 and the same pixel
    // is read twice.
    int nx = src_w > 1 ? 1 : 0;
    std::size_t ny = src_h > 1 ? std::size_t(stride) : 0;
    // Two channels per multiply: red and blue share one word, green (and alpha) the other.
    auto lerp = [](std::uint32_t a, std::uint32_t b, std::uint32_t w) {
        // The weights add up to 256, so even 0xFF00FF times 256 fits in 32 bits and the two
        // channels never run into each other.
        std::uint32_t rb = (((a & 0xFF00FFu) * (256 - w) + (b & 0xFF00FFu) * w) >> 8) & 0xFF00FFu;
        std::uint32_t g = (((a & 0x00FF00u) * (256 - w) + (b & 0x00FF00u) * w) >> 8) & 0x00FF00u;
        return rb | g;
    };
    for (int y = 0; y < out_h; ++y) {
        const std::uint8_t* row = bgra + std::size_t(y0[y]) * stride;
        std::uint32_t wy = fy[y];
        std::uint32_t* dst = out + std::size_t(y) * out_w;
        for (int x = 0; x < out_w; ++x) {
            const std::uint8_t* p = row + std::size_t(x0[x]) * 4;
            std::uint32_t p00, p01, p10, p11;
            // On a little-endian machine the bytes B, G, R, A load as 0xAARRGGBB, the layout of
            // the output.
            std::memcpy(&p00, p, 4);
            std::memcpy(&p01, p + nx * 4, 4);
            std::memcpy(&p10, p + ny, 4);
            std::memcpy(&p11, p + ny + nx * 4, 4);
            std::uint32_t wx = fx[x];
            // lerp drops alpha, so it is set to opaque here.
            std::uint32_t px = 0xFF000000u | lerp(lerp(p00, p01, wx), lerp(p10, p11, wx), wy);
            dst[mirror == Mirror::On ? out_w - 1 - x : x] = px;
        }
    }
}

std::optional<Rgb> average(const std::uint32_t* pixels, int w, int h, Rect r) {
    double x0 = std::max(r.x, 0.0), y0 = std::max(r.y, 0.0);
    double x1 = std::min(r.x + r.w, double(w)), y1 = std::min(r.y + r.h, double(h));
    // Written as negated comparisons so that NaN coordinates are rejected too, as is a rectangle
    // with less than one pixel left after clipping.
    if (!pixels || !(x1 - x0 >= 1) || !(y1 - y0 >= 1))
        return std::nullopt;
    // Whole pixels the rectangle covers; rows flipped since the picture's rows run from the top.
    int ix0 = int(std::floor(x0)), ix1 = int(std::ceil(x1));
    int iy0 = int(std::floor(y0)), iy1 = int(std::ceil(y1));
    double sr = 0, sg = 0, sb = 0;
    std::size_t n = 0;
    for (int yb = iy0; yb < iy1; ++yb) {
        const std::uint32_t* row = pixels + std::size_t(h - 1 - yb) * w;
        for (int x = ix0; x < ix1; ++x) {
            std::uint32_t px = row[x];
            sr += (px >> 16) & 255;
            sg += (px >> 8) & 255;
            sb += px & 255;
            ++n;
        }
    }
    if (n == 0)
        return std::nullopt;
    return Rgb{sr / n / 255.0, sg / n / 255.0, sb / n / 255.0};
}

double edge_band(int w, int h) {
    return std::max(2.0, 0.06 * std::min(w, h));
}

// A band along the top and the upper halves of both sides; the lower half of the picture is not
// sampled. For 200 × 200 the bands are 12 wide and the sides span y 100 to 200.
std::array<Rect, 3> edge_rects(int w, int h) {
    double band = edge_band(w, h);
    double mid = h / 2.0;
    return {Rect{0, h - band, double(w), band}, Rect{0, mid, band, h / 2.0}, Rect{w - band, mid, band, h / 2.0}};
}

// Averages the rectangles' averages, so each counts equally whatever its size. Rectangles without
// a usable pixel are left out.
std::optional<Rgb> edge_colour(const std::uint32_t* pixels, int w, int h) {
    Rgb sum;
    int n = 0;
    for (const Rect& r : edge_rects(w, h))
        if (auto c = average(pixels, w, h, r)) {
            sum.r += c->r;
            sum.g += c->g;
            sum.b += c->b;
            ++n;
        }
    if (n == 0)
        return std::nullopt;
    return Rgb{sum.r / n, sum.g / n, sum.b / n};
}

Rect pick_rect(int w, int h, double u, double v) {
    // The click from the bottom-left corner, as the picture's coordinates run.
    double px = w * u, py = h * (1 - v);
    // Nine units square around the click; near a border it sticks out of the picture, and average
    // clips it.
    return {px - 4, py - 4, 9, 9};
}

std::string colour_text(double r, double g, double b) {
    auto byte = [](double v) {
        // Catches NaN as well as values from 1 up, before lround could see them. Negative values
        // become 0, and 0.25 becomes 64, written as 40.
        if (!(v < 1))
            return 255;
        return static_cast<int>(std::lround(std::max(v, 0.0) * 255));
    };
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", byte(r), byte(g), byte(b));
    return hex;
}

} // namespace cvm
