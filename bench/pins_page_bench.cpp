// The full pins library as the library page sees it: 200 entries, 100 text cards with 200,000 characters of
// HTML, listed through the real bridge (page -> core -> page, the reply parsed by the page). Run it on a
// desktop, e.g.
//   bash scripts/test-session.sh build/bench/pins_page_bench [--rounds N]
#include "e2e/harness.h"
#include "lib/setup.h"
#include "pin/pin_index.h"
#include "windows/window_opener.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string html_of(std::size_t points, int salt) {
    const std::string unit = "<p><b>Title " + std::to_string(salt) + "</b> words \xE4\xBD\xA0\xE5\xA5\xBD</p>";
    std::string out;
    std::size_t n = 0;
    while (n < points)
        for (unsigned char c : unit) {
            // Only bytes that start a UTF-8 character are counted; continuation bytes (10xxxxxx)
            // are copied uncounted. For E4 BD A0, E4 adds one and BD and A0 add nothing. The limit
            // is tested before a lead byte is copied, so the text can stop inside a tag but not
            // inside a character.
            if ((c & 0xC0) != 0x80 && n++ == points)
                break;
            out.push_back(char(c));
        }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
    fresh_xdg_dirs("pins-page-bench");
    {
        // This index lives only in this block, so it is gone before the application is built.
        PinIndex index;
        index.set_dir(pins_dir());
        const std::vector<std::uint8_t> bytes(40'000, 7);
        for (int i = 0; i < 200; ++i) {
            PinItem item;
            item.at = 1'765'000'000'000ULL + std::uint64_t(i);
            // Each entry's time is one higher than the last, which keeps the ids distinct: i = 3
            // gives "1765000000003000".
            item.id = std::to_string(item.at) + "000";
            // Even i makes a text card and odd i an image, 100 of each; only images pass bytes to
            // add().
            if (i % 2 == 0) {
                item.kind = "text";
                item.text = "card " + std::to_string(i);
                item.html = html_of(200'000, i);
                index.add(item, nullptr);
            } else {
                item.kind = "image";
                item.w = 1920;
                item.h = 1080;
                item.scale = 2;
                index.add(item, &bytes);
            }
        }
    }
    init_gtk();
    AppContext ctx = build_context();
    Application app(ctx, platform());
    if (!app.install_commands())
        return 2;
    load_settings(app);
    open_window(app, WindowKind::Pins, std::nullopt);
    HostWindow* w = nullptr;
    // The first wait also sets w, and || reads w->web_view() only once that wait has succeeded.
    // Waiting for all the tiles keeps the page's own first listing out of the timed rounds.
    if (!pump_until([&] { return (w = app.host().find("pins")) != nullptr; }) ||
        !wait_page(w->web_view(), "document.querySelectorAll('.tile').length === 200")) {
        std::fprintf(stderr, "the library page did not show 200 tiles\n");
        return 1;
    }
    std::vector<double> trips;
    double bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        // The page's clock covers the request, the reply and JSON.parse, but not the cost of
        // eval_async itself.
        Json t = eval_async(w->web_view(),
                            "const t = performance.now();"
                            "const reply = await window.webkit.messageHandlers.kr.postMessage({cmd: 'pins_list', args: {}});"
                            "const list = JSON.parse(reply).value;"
                            "return {ms: performance.now() - t, bytes: reply.length, n: list.length};",
                            60s);
        if (!t.is_object()) {
            std::fprintf(stderr, "no answer: %s\n", t.dump().c_str());
            return 1;
        }
        trips.push_back(t["ms"].get<double>());
        bytes = t["bytes"].get<double>();
    }
    // Sorting puts the worst trip last; with 10 rounds the median printed is trips[5], the upper
    // of the two middle values.
    std::sort(trips.begin(), trips.end());
    std::printf("pins_list through the page bridge (200 entries, 100 cards of 200,000 characters of HTML): "
                "reply %.1f MB, median %.1f ms, worst %.1f ms over %d rounds\n",
                bytes / 1e6, trips[trips.size() / 2], trips.back(), rounds);
    for (const auto& l : app.host().labels())
        app.host().destroy(l);
    // Gives the main loop time to handle the window closings while app and ctx still exist.
    pump_for(200ms);
    return 0;
}
