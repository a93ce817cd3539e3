#pragma once
// Images for the recognition tests and the benchmark, rendered at run time by ImageMagick with the Noto fonts.
// (/usr/local/bin/convert on these machines is something else: the path is fixed on purpose.)
#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kr::ocr::fixtures {

inline const char* const kLatinFont = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf";
inline const char* const kCjkFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

struct TextAt {
    int x, y; // baseline origin in pixels
    std::string text;
    const char* font = kLatinFont;
    int size = 28;
};

// Runs /usr/bin/convert with the arguments and the output "<format>:-"; empty on failure.
inline std::vector<std::uint8_t> run_convert(std::vector<std::string> args, const std::string& format = "png") {
    args.insert(args.begin(), "/usr/bin/convert");
    args.push_back(format + ":-");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GError* err = nullptr;
    GSubprocess* proc = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &err);
    if (!proc) {
        g_clear_error(&err);
        return {};
    }
    GBytes* out = nullptr;
    std::vector<std::uint8_t> bytes;
    if (g_subprocess_communicate(proc, nullptr, nullptr, &out, nullptr, &err) && g_subprocess_get_successful(proc) &&
        out) {
        gsize n = 0;
        auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(out, &n));
        bytes.assign(p, p + n);
    }
    if (out) g_bytes_unref(out);
    g_clear_error(&err);
    g_object_unref(proc);
    return bytes;
}

// A white canvas with the given texts in black.
inline std::vector<std::uint8_t> render_text(int width, int height, const std::vector<TextAt>& texts,
                                             const std::string& format = "png") {
    std::vector<std::string> args{"-size", std::to_string(width) + "x" + std::to_string(height), "xc:white",
                                  "-fill", "black"};
    for (const auto& t : texts) {
        args.insert(args.end(), {"-font", t.font, "-pointsize", std::to_string(t.size), "-annotate",
                                 "+" + std::to_string(t.x) + "+" + std::to_string(t.y), t.text});
    }
    return run_convert(std::move(args), format);
}

} // namespace kr::ocr::fixtures
