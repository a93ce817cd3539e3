// Scrolling-capture quality on real documents, beside the synthetic corpus:
//   bash scripts/test-session.sh build/bench/long_docs_quality [--synthetic N] [--only NAME]
// Every document of the full real corpus (src/long/testing/doc_rig.h) is captured with real wheel clicks and
// compared with its whole render. Prints per run the stop reason, rows unlike the truth and how far the page's
// flow moved once scrolled (a fractional move allows the height a row either way), then the share
// of exact runs, runs that stopped "bottom" before the document's end, "lost" runs, the stitcher's time per
// frame (p50, p95, the session's real frames replayed through the stitcher alone) and the synthetic corpus.
#include "e2e/harness.h"
#include "lib/application.h"
#include "long/session.h"
#include "long/testing/doc_rig.h"
#include "shortcuts/hotkey_facility.h"
#include "shortcuts/testing/fake_backend.h"
#include "shortcuts/testing/settings_fixture.h"
#include "snip/commands.h"
#include "stitch/match.h"
#include "stitch/testing/corpus.h"
#include "stitch/testing/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace kr;
using Clock = std::chrono::steady_clock;

namespace {

// The stitcher alone over a run's frames: milliseconds per frame.
std::vector<double> replay(const docs::DocRun& run) {
    std::vector<double> ms;
    if (run.frames.empty())
        return ms;
    auto state = stitch::make_stitch_state(run.frames[0], run.frame_width, run.frame_height, 16,
                                           std::min(120000000u / std::max(run.frame_width, 1u), 30000u));
    if (!state)
        return ms;
    std::uint64_t carried = 0;
    for (std::size_t i = 1; i < run.frames.size(); ++i) {
        std::vector<std::uint8_t> bytes = run.frames[i];
        const std::uint64_t hint = run.steps[i - 1] + carried;
        const auto t0 = Clock::now();
        const stitch::MatchResult r =
            stitch::match_frame_with_retry(*state, bytes, run.frame_width, run.frame_height, hint);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        carried = r.outcome == stitch::MatchOutcome::unmatched ? hint : 0;
    }
    return ms;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * (v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char** argv) {
    unsigned synthetic = 200;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--synthetic")
            synthetic = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
        else if (a == "--only")
            only = argv[i + 1];
    }
    e2e::init_gtk();
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        setenv("AT_SPI_BUS_ADDRESS", bus, 1); // any reachable bus stands in for the accessibility bus
    AppContext context = build_context();
    Application app(context, platform());
    fakes::attach_settings(app, build_default_settings(Capabilities{}));
    fakes::install_fake_hotkeys(app.hotkeys());
    if (!register_snip_commands(app) || !register_long_commands(app))
        return 1;
    app.action_targets().show_lookup_panel = [](Application&, LookupFailure) {};
    app.action_targets().hide_ocr_panel = [](Application&) {};

    const std::string dir = (std::filesystem::temp_directory_path() / "kr-long-docs-bench").string();
    const std::vector<docs::DocCase> corpus = docs::build_doc_corpus(dir, true);
    std::printf("%-20s %-8s %7s %7s %6s %6s %-5s %s\n", "document", "reason", "rows", "truth", "unlike", "first",
                "exact", "drift");
    unsigned runs = 0, exact = 0, early_bottom = 0, lost = 0;
    std::vector<double> frame_ms;
    for (const docs::DocCase& doc : corpus) {
        if (!only.empty() && doc.name != only)
            continue;
        const docs::DocRun run = docs::run_doc(app, doc, dir);
        ++runs;
        exact += run.rows.exact;
        lost += run.reason == "lost";
        early_bottom += run.reason == "bottom" && run.rows.height_delta < -std::int64_t(run.height_slack);
        const std::vector<double> ms = replay(run);
        frame_ms.insert(frame_ms.end(), ms.begin(), ms.end());
        std::printf("%-20s %-8s %7u %7u %6u %6u %-5s %.2f\n", doc.name.c_str(), run.reason.c_str(),
                    run.result.height, run.truth.height, run.rows.bad_rows, run.rows.first_bad,
                    run.rows.exact ? "yes" : "NO", run.drift);
        std::fflush(stdout);
    }
    std::printf("\nreal documents: exact %u of %u (%.1f %%, target 95 %%); \"bottom\" before the end %u (target 0); "
                "\"lost\" %u (target at most 1 in 20)\n",
                exact, runs, runs ? 100.0 * exact / runs : 0.0, early_bottom, lost);
    std::printf("stitching per frame over %zu real frames: p50 %.2f ms, p95 %.2f ms (target 15 ms)\n",
                frame_ms.size(), percentile(frame_ms, 0.5), percentile(frame_ms, 0.95));

    unsigned synthetic_exact = 0;
    for (unsigned seed = 1; seed <= synthetic; ++seed) {
        const stitch::corpus::Scene scene(stitch::corpus::random_params(seed));
        const stitch::corpus::SessionRun run =
            stitch::corpus::run_session(scene, stitch::corpus::random_scroll_model(scene, seed));
        synthetic_exact += stitch::corpus::check_rows(
                               scene, {run.image.pixels.data(), run.image.width, run.image.height},
                               std::int64_t(scene.code_column()) - run.crop_left)
                               .exact();
    }
    if (synthetic)
        std::printf("synthetic corpus: exact %u of %u (%.1f %%, target 98.5 %%)\n", synthetic_exact, synthetic,
                    100.0 * synthetic_exact / synthetic);
    for (const auto& l : app.host().labels())
        app.host().destroy(l);
    return 0;
}
