// The status-bar menu and the pins: the real links between them. With a pin in pass-through the menu offers
// "pinsThrough" (read over D-Bus); clicking it gives the pin its clicks back; without one it is gone again.
#include "pin/pins.h"

#include "e2e/harness.h"
#include "image/encode.h"
#include "lib/application.h"
#include "settings/state.h"
#include "texts/texts.h"
#include "tray/links.h"
#include "tray/testing/bus_client.h"
#include "tray/tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>

using namespace kr;
using namespace kr::e2e;
using namespace kr::tray_testing;
using namespace std::chrono_literals;

namespace {

// 40 x 30 pixels at 4 bytes each. All channels have the same value, so their order does not
// matter.
std::vector<std::uint8_t> png() {
    std::vector<std::uint8_t> bgra(40 * 30 * 4, 200);
    return *encode_png_rgba(bgra, 40, 30);
}

TEST(PinTray, ThePinsThroughItemFollowsThePinsAndGivesTheirClicksBack) {
    init_gtk();
    fresh_xdg_dirs("pin-tray");
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    // Static, so it outlives the application that is built on it.
    static AppContext context = build_context();
    auto app = std::make_unique<Application>(context, platform());
    ASSERT_TRUE(app->install_commands());
    set_tray_links(TrayLinks{}); // the real links
    ASSERT_TRUE(create_tray(*app));
    ASSERT_TRUE(pump_until([&] { return !watcher.items().empty(); }));
    const std::string dest = watcher.items()[0].first, item = watcher.items()[0].second;
    const std::string menu = item_properties(dest, item)["Menu"].get<std::string>();
    const std::string label = native_text("en", "tray.pinsThrough");
    // Reads the layout afresh on each call, so it can be polled while the tray rebuilds its menu.
    auto offered = [&] { return find_item(menu_layout(dest, menu), label) >= 0; };
    EXPECT_FALSE(offered());

    // Runs on another thread because opening the pin posts work to the main thread and waits for
    // it; called here directly, it would block the loop that has to run that work.
    auto done = std::async(std::launch::async, [&] { return pin_image(*app, png(), Rect{100, 100, 40, 30}); });
    ASSERT_TRUE(pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 30s));
    ASSERT_TRUE(done.get());
    bool answered = false;
    // Window numbers start at 1 in a new application, so the first pin's label is "pin-1".
    app->commands().dispatch(Invoke{"pin_through", "pin-1", Json{{"on", true}},
                                    Responder([&](bool, std::string) { answered = true; })});
    ASSERT_TRUE(pump_until([&] { return answered; }));
    ASSERT_TRUE(pump_until(offered, 10s));

    ASSERT_TRUE(click_item(dest, menu, find_item(menu_layout(dest, menu), label)));
    // The record loses its flag before the tray is rebuilt, so the menu gets its own wait below.
    EXPECT_TRUE(pump_until([&] { return !any_pin_through(app->states().pin); }, 10s));
    EXPECT_TRUE(pump_until([&] { return !offered(); }, 10s));

    destroy_tray();
    for (const auto& l : app->host().labels()) app->host().destroy(l);
    // Lets work already posted to the main loop run while the application still exists.
    pump_for(100ms);
}

} // namespace
