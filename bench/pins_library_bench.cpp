// The pins library when it is full: 200 entries, 100 of them text cards with 200,000 characters of HTML.
// Reports the pins_list reply (time to build it from the loaded index, and its size), the first load of the
// index from disk, and the time to add one pin (the whole index is written again).
//   pins_library_bench [--rounds N]
#include "pin/pin_index.h"
#include "pin/pin_library.h"
#include "pin/pin_state.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace kr;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

std::string html_of(std::size_t points, std::uint32_t salt) {
    // Mixed markup, Latin and CJK, as a styled web page copy would be.
    const std::string unit =
        "<p><b>Title " + std::to_string(salt) + "</b> words \xE4\xBD\xA0\xE5\xA5\xBD</p>";
    std::string out;
    std::size_t n = 0;
    while (n < points) {
        for (unsigned char c : unit) {
            if ((c & 0xC0) != 0x80 && n++ == points)
                break;
            out.push_back(char(c));
        }
    }
    return out;
}

std::vector<std::uint8_t> small_png() {
    // A real PNG is not needed: the index stores the bytes as given.
    return std::vector<std::uint8_t>(40'000, 7);
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 30;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("pins-bench-" + std::to_string(rd()));
    fs::create_directories(dir);

    {
        PinIndex index;
        index.set_dir(dir);
        const auto png = small_png();
        std::uint64_t at = 1'765'000'000'000;
        for (int i = 0; i < 200; ++i) {
            PinItem item;
            item.id = std::to_string(at + i) + "000";
            item.at = at + i;
            if (i % 2 == 0) {
                item.kind = "text";
                item.text = "card " + std::to_string(i);
                item.html = html_of(200'000, std::uint32_t(i));
                index.add(item, nullptr);
            } else {
                item.kind = "image";
                item.w = 1920;
                item.h = 1080;
                item.scale = 2;
                index.add(item, &png);
            }
        }
    }
    const auto file_size = fs::file_size(dir / "index.json");

    // First use after a start: the whole file is read and parsed.
    std::vector<double> load_ms;
    for (int r = 0; r < std::max(3, rounds / 5); ++r) {
        PinIndex index;
        index.set_dir(dir);
        const auto t = Clock::now();
        (void)index.find("none");
        load_ms.push_back(ms_since(t));
    }

    PinIndex index;
    index.set_dir(dir);
    (void)index.items();
    std::vector<double> list_ms;
    std::size_t reply_bytes = 0;
    const std::vector<OpenPin> open = {{"1765000000001000", false}, {"1765000000003000", true}};
    for (int r = 0; r < rounds; ++r) {
        const auto t = Clock::now();
        const std::string reply = pins_list_json(index.items(), open);
        list_ms.push_back(ms_since(t));
        reply_bytes = reply.size();
    }

    std::vector<double> add_ms;
    const auto png = small_png();
    for (int r = 0; r < rounds; ++r) {
        PinItem item;
        item.id = std::to_string(1'800'000'000'000ULL + r) + "000";
        item.kind = "image";
        item.w = 800;
        item.h = 600;
        item.scale = 2;
        item.at = 1'800'000'000'000ULL + r;
        const auto t = Clock::now();
        index.add(item, &png);
        add_ms.push_back(ms_since(t));
    }

    std::printf("index.json: %.1f MB (200 entries, 100 cards of 200,000 characters of HTML)\n",
                double(file_size) / 1e6);
    std::printf("first load of the index: median %.1f ms, p95 %.1f ms\n", percentile(load_ms, 0.5),
                percentile(load_ms, 0.95));
    std::printf("pins_list reply: %.1f MB, built in median %.1f ms, p95 %.1f ms\n", double(reply_bytes) / 1e6,
                percentile(list_ms, 0.5), percentile(list_ms, 0.95));
    std::printf("add one pin (image file + whole index written): median %.1f ms, p95 %.1f ms\n",
                percentile(add_ms, 0.5), percentile(add_ms, 0.95));
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
