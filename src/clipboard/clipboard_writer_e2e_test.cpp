// The clipboard's image offer converted on request, as another program asks for it with xclip: a PNG whose
// header announces a huge bitmap (a clip another program copied, put back) gives nothing, with no bitmap made.
#include "clipboard/clipboard_writer.h"
#include "e2e/app_fixture.h"
#include "image/encode.h"
#include "image/huge_headers.h"

#include <gio/gio.h>

#include <fstream>
#include <future>
#include <string>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

// xclip's output for a target of our clipboard; the main loop turns while it waits, since we serve it.
std::string read_clipboard(const char* target) {
    auto out = std::async(std::launch::async, [target] {
        const gchar* argv[] = {"xclip", "-selection", "clipboard", "-t", target, "-o", nullptr};
        std::string result;
        GSubprocess* sp = g_subprocess_newv(
            argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), nullptr);
        GBytes* bytes = nullptr;
        if (sp && g_subprocess_communicate(sp, nullptr, nullptr, &bytes, nullptr, nullptr) && bytes) {
            gsize len = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
            result.assign(data ? data : "", len);
        }
        if (bytes)
            g_bytes_unref(bytes);
        if (sp)
            g_object_unref(sp);
        return result;
    });
    pump_until([&] { return out.wait_for(0ms) == std::future_status::ready; }, 30s);
    return out.get();
}

std::uint64_t peak_growth_kib(const std::function<void()>& work) {
    auto field = [](const char* name) {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with(name))
                return std::stoull(line.substr(std::string(name).size()));
        return 0ull;
    };
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto before = field("VmRSS:");
    work();
    const auto peak = field("VmHWM:");
    return peak > before ? peak - before : 0;
}

class ClipboardImage : public AppFixture {};

TEST_F(ClipboardImage, AnOfferedPngAnnouncingAHugeBitmapConvertsToNothing) {
    std::vector<std::uint8_t> red(4 * 3 * 4, 200);
    auto small = encode_png_rgba(red, 4, 3);
    ASSERT_TRUE(small);
    const auto huge = huge_headers::png_header(60000, 60000);
    const struct {
        const char* name;
        std::string png;
        bool converts;
    } rows[] = {
        {"a whole small PNG", std::string(small->begin(), small->end()), true},
        {"a PNG announcing 60000 x 60000", std::string(huge.begin(), huge.end()), false},
    };
    for (const auto& r : rows) {
        ClipboardOffer offer;
        offer.png = r.png;
        ASSERT_TRUE(write_clipboard_offer(std::move(offer))) << r.name;
        std::string bmp;
        const auto growth = peak_growth_kib([&] { bmp = read_clipboard("image/bmp"); });
        EXPECT_EQ(bmp.starts_with("BM"), r.converts) << r.name;
        EXPECT_LT(growth, 50u * 1024) << r.name << ": peak growth in KiB";
    }
}

} // namespace
