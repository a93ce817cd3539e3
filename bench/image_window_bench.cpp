// The image window: a 1920 x 1080 PNG of text dropped on the page until its recognised text is shown in the
// card, on a test desktop:
//   bash scripts/test-session.sh build/bench/image_window_bench
// The page renders the PNG once; each run drops it and waits (a mutation observer, no polling) until the card's
// text area holds the text again. The recognition of every run is timed on the core side (or, when the core's
// own command is registered, the same bytes are read directly just before the run), so the overhead of the
// page, the raw-body command and the layout is the run's total less its recognition.
// 3 warm-up runs, 20 measured; median and p95 of total, recognition and overhead.
#include "e2e/harness.h"
#include "lib/commands.h"
#include "lib/setup.h"
#include "windows/window_opener.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>
#include <vector>

using namespace kr;
using namespace kr::e2e;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPrepare = R"JS(
const c = document.createElement('canvas');
c.width = 1920; c.height = 1080;
const g = c.getContext('2d');
g.fillStyle = '#fff'; g.fillRect(0, 0, c.width, c.height);
g.fillStyle = '#222'; g.font = '28px "DejaVu Sans", "Noto Sans", sans-serif'; g.textBaseline = 'top';
const words = 'the quick brown fox jumps over a lazy dog while seven wizards quietly box jugs of liquor'.split(' ');
let y = 60;
for (let p = 0; p < 6; p++) {
  for (let l = 0; l < 4; l++) {
    const line = Array.from({ length: 9 }, (_, i) => words[(p * 7 + l * 5 + i) % words.length]).join(' ');
    g.fillText(l === 3 ? line + '.' : line, 80, y);
    y += 38;
  }
  y += 22;
}
const blob = await new Promise((done) => c.toBlob(done, 'image/png'));
window.__page = new File([blob], 'page.png', { type: 'image/png' });
window.__dropOnce = () => new Promise((done) => {
  const root = document.querySelector('.image-view');
  let loading = false;
  const t0 = performance.now();
  const observer = new MutationObserver(() => {
    if (document.querySelector('[data-testid="working"]')) { loading = true; return; }
    const area = document.querySelector('.image-view textarea');
    if (loading && area && area.value.includes('quick')) { observer.disconnect(); done(performance.now() - t0); }
  });
  observer.observe(root, { subtree: true, childList: true, characterData: true, attributes: true });
  const dt = new DataTransfer(); dt.items.add(window.__page);
  root.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
});
return blob.size;
)JS";

std::mutex g_lock;
std::vector<double> g_recognition;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double median = v[v.size() / 2];
    double p95 = v[std::min(v.size() - 1, std::size_t(double(v.size()) * 0.95))];
    std::printf("%-34s median %7.1f ms   p95 %7.1f ms\n", name, median, p95);
}

} // namespace

int main() {
    fs::path data = fs::temp_directory_path() / ("image-window-bench-" + std::to_string(::getpid()));
    fs::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    init_gtk();
    static AppContext context = build_context();
    Application app(context, platform());
    if (!app.install_commands() || !setup(app, {})) return 1;
    // Recognition is timed around the recognizer itself: in a stand-in command while the capture side has none
    // registered, else by reading the same bytes directly just before each run.
    const bool standin = app.commands().find("ocr_image") == nullptr;
    if (standin) {
        auto added = app.commands().add(
            {"ocr_image", CommandKind::Async, Owner::Capture, BodyKind::Raw}, [&app](Invoke&& inv) {
                const RawBody* body = inv.body();
                if (!body || body->bytes.empty()) return inv.responder.reject_message("no image");
                auto t0 = Clock::now();
                auto lines = app.platform().recognize_text(body->bytes);
                double took = ms(Clock::now() - t0);
                {
                    std::lock_guard lock(g_lock);
                    g_recognition.push_back(took);
                }
                if (!lines) return inv.responder.reject(Json{{"code", "failed"}, {"detail", lines.error().text}});
                Json out = Json::array();
                for (const auto& l : *lines)
                    out.push_back({{"text", l.text}, {"x", l.box.x}, {"y", l.box.y}, {"w", l.box.w}, {"h", l.box.h}});
                inv.responder.resolve(out);
            });
        if (!added) return 1;
    }

    open_window(app, WindowKind::Image, std::nullopt);
    HostWindow* w = nullptr;
    pump_until([&] { return (w = app.host().find("image")) != nullptr; });
    if (!w || !wait_page(w->web_view(), "document.querySelector('.image-view')")) return 1;
    Json size = eval_async(w->web_view(), kPrepare);
    std::printf("PNG of 1920 x 1080: %s bytes (%s)\n", size.dump().c_str(),
                standin ? "recognition timed in a stand-in command" : "recognition timed directly before each run");
    std::vector<std::uint8_t> png;
    if (!standin) {
        Json b64 = eval_async(w->web_view(), "const r = new FileReader(); r.readAsDataURL(window.__page);"
                                             "await new Promise((done) => (r.onload = done));"
                                             "return r.result.slice(r.result.indexOf(',') + 1);");
        gsize n = 0;
        guchar* raw = g_base64_decode(b64.get<std::string>().c_str(), &n);
        png.assign(raw, raw + n);
        g_free(raw);
    }

    std::vector<double> total, recognition, overhead;
    for (int i = 0; i < 23; ++i) {
        if (!standin) {
            auto t0 = Clock::now();
            (void)app.platform().recognize_text(png);
            std::lock_guard lock(g_lock);
            g_recognition.push_back(ms(Clock::now() - t0));
        }
        Json took = eval_async(w->web_view(), "return await window.__dropOnce();", std::chrono::seconds(60));
        if (!took.is_number()) {
            std::fprintf(stderr, "run %d failed: %s\n", i, took.dump().c_str());
            return 1;
        }
        double recog = 0;
        {
            std::lock_guard lock(g_lock);
            recog = g_recognition.empty() ? 0 : g_recognition.back();
        }
        if (i < 3) continue;
        total.push_back(took.get<double>());
        recognition.push_back(recog);
        overhead.push_back(took.get<double>() - recog);
    }
    report("drop to text shown", total);
    report("recognition (core)", recognition);
    report("page + command + layout overhead", overhead);
    fs::remove_all(data);
    return 0;
}
