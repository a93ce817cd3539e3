/*
 * Turns the encoded bytes of a picture into a 36 by 36 RGBA square. avatar_square decodes within
 * byte and side limits, premultiplies the pixels for pixman, scales and crops them in one
 * composite call, then divides the alpha back out. Input over the limits, a failed decode and a
 * failed pixman allocation end alike in an empty optional. No state is kept between calls.
 */
#include "account/avatar_picture.h"

#include "image/decode.h"

#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace kr::account {
namespace {

// Pixman images are reference counted, so the deleter drops a reference. The images borrow the
// pixel vectors they are made on: each vector is declared before its image and so outlives it.
struct PixmanDeleter {
    void operator()(pixman_image_t* i) const { pixman_image_unref(i); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanDeleter>;

} // namespace

std::optional<RgbaImage> avatar_square(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kAvatarMaxBytes)
        return std::nullopt;
    const auto decoded = decode_image(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        DecodeLimits{.max_pixels = std::uint64_t{kAvatarMaxSide} * kAvatarMaxSide, .max_side = kAvatarMaxSide,
                     .more_formats = true});
    if (!decoded)
        return std::nullopt;
    const int w = static_cast<int>(decoded->width), h = static_cast<int>(decoded->height);
    const std::uint8_t* src = decoded->pixels.data();

    // Premultiplied ARGB for pixman.
    std::vector<std::uint32_t> argb(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = src + (static_cast<std::size_t>(y) * w + x) * 4;
            const std::uint32_t a = p[3];
            // Adding 127 rounds to the nearest step: c = 200 with a = 128 gives (25600 + 127) /
            // 255 = 100.
            auto pm = [a](std::uint32_t c) { return (c * a + 127) / 255; };
            argb[static_cast<std::size_t>(y) * w + x] =
                (a << 24) | (pm(p[0]) << 16) | (pm(p[1]) << 8) | pm(p[2]);
        }

    // The larger ratio makes the picture cover the square: 100 by 50 gives max(0.36, 0.72) = 0.72,
    // so sw = 72, sh = 36, ox = 18 and oy = 0.
    const double scale = std::max(double(kAvatarSide) / w, double(kAvatarSide) / h);
    const int sw = std::max(1, static_cast<int>(std::lround(w * scale)));
    const int sh = std::max(1, static_cast<int>(std::lround(h * scale)));
    const int ox = sh > sw ? 0 : (sw - static_cast<int>(kAvatarSide)) / 2;
    const int oy = sh > sw ? (sh - static_cast<int>(kAvatarSide)) / 2 : 0;

    PixmanImage source(pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, argb.data(), w * 4));
    std::vector<std::uint32_t> out_argb(kAvatarSide * kAvatarSide, 0);
    PixmanImage dest(pixman_image_create_bits(PIXMAN_a8r8g8b8, kAvatarSide, kAvatarSide, out_argb.data(),
                                              kAvatarSide * 4));
    if (!source || !dest)
        return std::nullopt;
    // Taken from the rounded sizes, not from 1 / scale, so that the scaled width and height span
    // the whole source.
    const double fx = double(w) / sw, fy = double(h) / sh; // destination to source
    pixman_transform_t t;
    pixman_transform_init_scale(&t, pixman_double_to_fixed(fx), pixman_double_to_fixed(fy));
    pixman_image_set_transform(source.get(), &t);
    // The kernel reads past the picture's border. Repeating the edge pixels keeps transparent
    // black from bleeding into the rim.
    pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_PAD);
    // Lanczos3 as the reconstruction kernel when enlarging, as the sampling kernel when reducing.
    auto kernels = [](double f) {
        return f > 1.0 ? std::pair{PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LANCZOS3}
                       : std::pair{PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_IMPULSE};
    };
    auto [rx, sx] = kernels(fx);
    auto [ry, sy] = kernels(fy);
    int n_params = 0;
    // The scales are held at 1 or more, so enlarging does not narrow the kernel. The two 4s are
    // subsample bits, 16 filter phases on each axis.
    pixman_fixed_t* params = pixman_filter_create_separable_convolution(
        &n_params, pixman_double_to_fixed(std::max(fx, 1.0)), pixman_double_to_fixed(std::max(fy, 1.0)), rx,
        ry, sx, sy, 4, 4);
    if (!params)
        return std::nullopt;
    pixman_image_set_filter(source.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n_params);
    // Pixman has copied the parameters by now, so the malloc'd block can go.
    free(params);
    // The transform maps destination to source, so ox and oy count in scaled pixels.
    pixman_image_composite32(PIXMAN_OP_SRC, source.get(), nullptr, dest.get(), ox, oy, 0, 0, 0, 0,
                             kAvatarSide, kAvatarSide);

    RgbaImage out{kAvatarSide, kAvatarSide, {}};
    out.pixels.resize(kAvatarSide * kAvatarSide * 4);
    for (std::size_t i = 0; i < out_argb.size(); ++i) {
        const std::uint32_t v = out_argb[i];
        const std::uint32_t a = v >> 24;
        // Zero alpha would divide by zero. Lanczos overshoot can leave a colour above its alpha,
        // hence the cap at 255.
        auto un = [a](std::uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
        out.pixels[i * 4] = static_cast<std::uint8_t>(un((v >> 16) & 0xff));
        out.pixels[i * 4 + 1] = static_cast<std::uint8_t>(un((v >> 8) & 0xff));
        out.pixels[i * 4 + 2] = static_cast<std::uint8_t>(un(v & 0xff));
        out.pixels[i * 4 + 3] = static_cast<std::uint8_t>(a);
    }
    return out;
}

} // namespace kr::account
