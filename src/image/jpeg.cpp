/*
 * Flattens RGBA pixels onto white and compresses the resulting RGB rows into a JPEG held in
 * memory. The pixel buffer's length is checked before flattening, because flattening indexes it by
 * width and height alone. libjpeg reports fatal errors through a callback, which here jumps back
 * into the encoder and becomes an ordinary failed result carrying the library's message.
 */
#include "image/jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>

namespace kr {
namespace {

struct ErrorTrap {
    // Must stay the first member: on_error casts the library's jpeg_error_mgr pointer back to an
    // ErrorTrap.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
    auto* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, trap->message);
    // libjpeg requires error_exit not to return, so control leaves by the jump.
    std::longjmp(trap->jump, 1);
}

void no_output(j_common_ptr) {} // warnings are not printed

} // namespace

std::vector<std::uint8_t> flatten_on_white(const RgbaImage& image) {
    const std::size_t n = std::size_t(image.width) * image.height;
    std::vector<std::uint8_t> rgb(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        // Colour 100 at alpha 128 gives (12800 + 32385) / 255 = 177, rounded down.
        const unsigned a = image.pixels[i * 4 + 3];
        for (int c = 0; c < 3; ++c)
            rgb[i * 3 + c] = static_cast<std::uint8_t>((image.pixels[i * 4 + c] * a + 255u * (255u - a)) / 255u);
    }
    return rgb;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, std::uint8_t quality) {
    if (image.pixels.size() < std::size_t(image.width) * image.height * 4)
        return fail(std::string("image buffer is smaller than its size"));
    const std::vector<std::uint8_t> rgb = flatten_on_white(image);

    jpeg_compress_struct cinfo{};
    ErrorTrap trap{};
    cinfo.err = jpeg_std_error(&trap.mgr);
    // jpeg_std_error fills in every handler, so the overrides have to follow it.
    trap.mgr.error_exit = on_error;
    trap.mgr.output_message = no_output;
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    // Everything the jump may skip over is set up before setjmp, so nothing leaks on the error path.
    if (setjmp(trap.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(out);
        return fail(std::string(trap.message));
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo); // JFIF header, YCbCr
    jpeg_set_quality(&cinfo, std::clamp<int>(quality, 1, 100), TRUE);
    // The defaults halve chroma resolution; factors of 1 for each component keep it full, and must
    // be set after jpeg_set_defaults.
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + std::size_t(cinfo.next_scanline) * image.width * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // out and out_size are final only after jpeg_finish_compress.
    std::vector<std::uint8_t> bytes(out, out + out_size);
    std::free(out);
    return bytes;
}

} // namespace kr
