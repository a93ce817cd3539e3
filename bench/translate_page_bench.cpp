// Translation as a page sees it: `translate_local` from a page (command bridge + blocking pool + bridge) against
// the bridge's own call on the same warm sentence in the same process, and `translate_status` for the settings
// page's two pairs without PackageKit. Run it on a desktop with the Debian en-es pair installed:
//   bash scripts/test-session.sh build/bench/translate_page_bench
#include "e2e/harness.h"
#include "lib/setup.h"
#include "platform/linux/libraries.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The warm sentence of the bridge's own benchmark (translate_bench).
const char* kSentence = "The quick brown fox jumps over the lazy dog near the quiet river bank.";

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

std::vector<double> bridge_times(const BridgeApi& api, int n, const char* to = "es") {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        const auto t = Clock::now();
        char* r = api.translate(kSentence, "en", to, "");
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        api.free(r);
    }
    return out;
}

// The harness's eval_async polls the main loop with short sleeps, which would add up to a millisecond per hop to
// the main thread; the program blocks in its main loop instead, and so does this.
Json run_in_page(HostWindow* w, const std::string& body) {
    struct State {
        GMainLoop* loop;
        Json result;
    } st{g_main_loop_new(nullptr, FALSE), Json()};
    webkit_web_view_call_async_javascript_function(
        w->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* st = static_cast<State*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (value) {
                char* text = jsc_value_to_json(value, 0);
                st->result = text ? Json::parse(text, nullptr, false) : Json();
                g_free(text);
                g_object_unref(value);
            } else {
                st->result = Json{{"__error", error ? error->message : "unknown"}};
                g_clear_error(&error);
            }
            g_main_loop_quit(st->loop);
        },
        &st);
    g_main_loop_run(st.loop);
    g_main_loop_unref(st.loop);
    return st.result;
}

// Each call's time as the page measures it, from postMessage to the parsed answer.
std::vector<double> page_times(HostWindow* w, const std::string& command, const Json& args, int n) {
    Json r = run_in_page(w,
                        "const out = []; const args = " + args.dump() + ";"
                        "for (let i = 0; i < " + std::to_string(n) + "; i++) {"
                        "  const t0 = performance.now();"
                        "  const r = await window.webkit.messageHandlers.kr.postMessage({cmd: '" + command + "', args});"
                        "  const v = typeof r === 'string' ? JSON.parse(r) : r;"
                        "  out.push(performance.now() - t0);"
                        "  if (!v.ok || v.value === undefined) return {error: v.error};"
                        "}"
                        "return out;");
    std::vector<double> out;
    if (!r.is_array()) {
        std::fprintf(stderr, "%s failed: %s\n", command.c_str(), r.dump().c_str());
        return out;
    }
    for (const auto& v : r) out.push_back(v.get<double>());
    return out;
}

void report(const char* what, const std::vector<double>& v) {
    std::printf("%-44s p50 %7.3f ms   p95 %7.3f ms\n", what, percentile(v, 0.5), percentile(v, 0.95));
}

} // namespace

int main() {
    ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 0);
    // No PackageKit: answers about packages come from nowhere and are cached.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kr-bench-bus", 1);
    init_gtk();
    AppContext ctx = build_context();
    Application app(ctx, platform());
    if (!app.install_commands()) return 2;
    load_settings(app);
    const BridgeApi* api = load_translation_bridge();
    if (!api) {
        std::fprintf(stderr, "the translation bridge was not found\n");
        return 1;
    }

    WindowOptions o;
    o.label = "settings";
    o.url = "index.html?view=settings";
    o.width = 760;
    o.height = 560;
    HostWindow* w = app.host().create_window(o);
    if (!w || !wait_page(w->web_view(), "document.querySelector('#app') && document.querySelector('#app').children.length > 0"))
        return 1;

    const Json sentence{{"text", kSentence}, {"from", "en"}, {"to", "es"}, {"alt", ""}};
    // Warm the pipeline and the command path, then alternate rounds so that both see the same machine.
    bridge_times(*api, 5);
    page_times(w, "translate_local", sentence, 5);
    std::vector<double> own, page;
    for (int round = 0; round < 6; ++round) {
        auto a = bridge_times(*api, 50);
        auto b = page_times(w, "translate_local", sentence, 50);
        own.insert(own.end(), a.begin(), a.end());
        page.insert(page.end(), b.begin(), b.end());
    }

    // The path alone: a call the bridge answers at once (same language), timed both ways.
    const Json same{{"text", kSentence}, {"from", "en"}, {"to", "en"}, {"alt", ""}};
    std::vector<double> own_same, page_same;
    for (int round = 0; round < 6; ++round) {
        auto a = bridge_times(*api, 50, "en");
        auto b = page_times(w, "translate_local", same, 50);
        own_same.insert(own_same.end(), a.begin(), a.end());
        page_same.insert(page_same.end(), b.begin(), b.end());
    }
    std::vector<double> own_status;
    for (int i = 0; i < 200; ++i) {
        const auto t = Clock::now();
        api->translate_status("en", "es");
        api->translate_status("es", "en");
        own_status.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }

    const Json installed{{"pairs", Json::parse(R"([["en","es"],["es","en"]])")}};
    const Json unsupported{{"pairs", Json::parse(R"([["en","zh-Hans"],["zh-Hans","en"]])")}};
    const Json packaged{{"pairs", Json::parse(R"([["en","ca"],["ca","en"]])")}};
    page_times(w, "translate_status", installed, 5);
    auto status_installed = page_times(w, "translate_status", installed, 200);
    auto status_unsupported = page_times(w, "translate_status", unsupported, 200);
    auto status_packaged = page_times(w, "translate_status", packaged, 200);

    report("bridge's own call, warm sentence", own);
    report("translate_local from the page, warm sentence", page);
    const double added50 = percentile(page, 0.5) - percentile(own, 0.5);
    const double added95 = percentile(page, 0.95) - percentile(own, 0.95);
    std::printf("added by the page path: p50 %.3f ms, p95 %.3f ms (target p95 <= 3 ms)\n", added50, added95);
    report("bridge's own call, same language", own_same);
    report("translate_local from the page, same language", page_same);
    std::printf("path alone (same language): p50 %.3f ms, p95 %.3f ms (target p95 <= 3 ms)\n",
                percentile(page_same, 0.5) - percentile(own_same, 0.5),
                percentile(page_same, 0.95) - percentile(own_same, 0.95));
    report("bridge's own cv_translate_status, en<->es", own_status);
    report("translate_status en<->es (installed)", status_installed);
    report("translate_status en<->zh-Hans (unsupported)", status_unsupported);
    report("translate_status en<->ca (package, no PackageKit)", status_packaged);
    std::printf("status target: <= 10 ms\n");
    app.host().destroy("settings");
    pump_for(200ms);
    return 0;
}
