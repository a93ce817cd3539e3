// The look-up panel's page: from show_lookup_panel to the English card on screen in the page (the frame after
// the card's node appeared), the service stand-in answering at once and the panel window built ahead.
// Needs a desktop:
//   bash scripts/test-session.sh build/bench/lookup_card_bench [shows]
#include "account/app_account.h"
#include "account/test_store.h"
#include "e2e/harness.h"
#include "lib/setup.h"
#include "lookup/panel.h"
#include "support/service_stub.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Wall time since the epoch, not a steady clock, because it is subtracted from the page's
// Date.now(), which counts from the same epoch in whole milliseconds.
double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Records, in the page, the wall time of the first frame that shows a card with this headword.
constexpr const char* kWatch = R"JS(
window.__cardAt = 0;
const want = WORD;
const seen = () => [...document.querySelectorAll('[data-testid="en-card"] [data-testid="headword"]')]
    .some((h) => h.textContent === want);
const done = () => requestAnimationFrame(() => { window.__cardAt = Date.now(); });
if (seen()) done();
else {
    const o = new MutationObserver(() => { if (seen()) { o.disconnect(); done(); } });
    o.observe(document.body, { childList: true, subtree: true, characterData: true });
}
return true;
)JS";

} // namespace

int main(int argc, char** argv) {
    // A count that is zero, negative or not a number becomes 1, so the percentiles have at least
    // one value.
    const int shows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const fs::path data = fs::temp_directory_path() / ("lookup-card-bench-" + std::to_string(::getpid()));
    fs::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    // Declared before the application, so it is still there when the application is destroyed.
    test_support::ServiceStub stub;
    ::setenv("KR_DESKTOP_API", stub.api_base().c_str(), 1);
    stub.add_user("ann@example.com", "secret-1", Json{{"id", 7}, {"email", "ann@example.com"}});
    for (int i = 0; i < shows; ++i) {
        // A different word for each show: 0 gives "wordaa", 27 gives "wordbb". A card left from
        // the show before can then not pass for the new one.
        const std::string w = "word" + std::string(1, char('a' + i % 26)) + std::string(1, char('a' + i / 26));
        stub.put_word("vocab", w, Json{{"id", i + 1}, {"word", w}, {"translation", "一\n二"}, {"brief", "一"}});
    }
    init_gtk();
    AppContext context(build_context());
    Application app(context, platform());
    if (!app.install_commands() || !setup(app, {})) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    install_account(app, std::make_shared<account::MemoryStore>());
    // The look-ups below run signed in, so a failed sign-in ends the bench.
    if (!call(app, "account_login", Json{{"email", "ann@example.com"}, {"password", "secret-1"}}).first) {
        std::fprintf(stderr, "sign-in failed\n");
        return 1;
    }
    // The panel is only looked up here, not opened: set-up has already made it, and its creation
    // stays out of the times.
    HostWindow* panel = app.host().find("panel");
    if (!panel || !wait_page(panel->web_view(), "document.querySelector('[data-view-root=\"panel\"]')")) {
        std::fprintf(stderr, "no panel page\n");
        return 1;
    }
    // Lets work left from loading the page finish before the first show is timed.
    pump_for(500ms);

    std::vector<double> ms;
    for (int i = 0; i < shows; ++i) {
        // Must build the same words as the loop that filled the stub.
        const std::string w = "word" + std::string(1, char('a' + i % 26)) + std::string(1, char('a' + i / 26));
        std::string watch = kWatch;
        // The word goes in as a quoted JSON string, which is also a valid script literal. Only the
        // first WORD, the placeholder, is replaced.
        watch.replace(watch.find("WORD"), 4, Json(w).dump());
        // Run before the clock starts: it sets the page's time back to 0 and has the observer in
        // place before the card can appear.
        eval_async(panel->web_view(), watch);
        const double start = now_ms();
        show_lookup_panel(app, ShortcutAction::Lookup, w, std::string("selection"));
        double at = 0;
        // Polling does not blur the result, since the page itself notes the time of the frame; a
        // late poll only reads it later.
        pump_until(
            [&] {
                Json r = eval_async(panel->web_view(), "return window.__cardAt;");
                // An answer that is not a number counts as not shown yet, and the wait goes on.
                at = r.is_number() ? r.get<double>() : 0;
                return at > 0;
            },
            20s);
        if (at <= 0) {
            std::fprintf(stderr, "show %d: the card never appeared\n", i);
            return 1;
        }
        ms.push_back(at - start);
        // Each show starts from a hidden panel, with a short pause for the hiding to take effect.
        hide_lookup_panel(app);
        pump_for(100ms);
    }
    std::sort(ms.begin(), ms.end());
    // Nearest rank in the sorted times: for 30 shows, p95 is 0.95 * 29 + 0.5 = 28.05, so index 28,
    // and p50 is index 15.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size() - 1) + 0.5))]; };
    std::printf("show_lookup_panel -> English card on screen, %zu shows: p50 %.1f ms, p95 %.1f ms, max %.1f ms "
                "(target p95 <= 200 ms)\n",
                ms.size(), at(0.5), at(0.95), ms.back());
    // The account is taken down while the application and the stub still exist, and before the
    // data folder is deleted.
    uninstall_account();
    fs::remove_all(data);
    return 0;
}
