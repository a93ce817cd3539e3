#pragma once
// PNG bytes of a small test image, made with gdk-pixbuf so the tests never depend on our own encoders.
#include "platform/platform.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <vector>

namespace kr::test_images {

// w x h, pixel (x, y) = (x * 40, y * 60, 200, alpha) with the alpha given.
inline RgbaImage gradient(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255) {
    RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &img.pixels[(std::size_t(y) * w + x) * 4];
            p[0] = std::uint8_t(x * 40);
            p[1] = std::uint8_t(y * 60);
            p[2] = 200;
            p[3] = alpha;
        }
    return img;
}

inline std::vector<std::uint8_t> png_of(const RgbaImage& img) {
    GdkPixbuf* pix = gdk_pixbuf_new_from_data(img.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(img.width),
                                              int(img.height), int(img.width) * 4, nullptr, nullptr);
    gchar* buf = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pix, &buf, &size, "png", nullptr, nullptr);
    std::vector<std::uint8_t> out(buf, buf + size);
    g_free(buf);
    g_object_unref(pix);
    return out;
}

} // namespace kr::test_images
