/*
 * Runs the event-then-open steps of open_settings_page without GTK. FakeEvents records what would
 * be emitted, a lambda records each page the opener is asked for, and every table row is compared
 * with both records.
 */
#include "windows/settings_page.h"

#include "lib/events.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kr {
namespace {

struct Sent {
    std::string target, name, payload;
    bool operator==(const Sent&) const = default;
};

class FakeEvents : public Events {
  public:
    void emit_all(std::string_view name, std::string payload) override {
        // The "*" target marks a broadcast, so an event sent to all windows would not equal a row
        // that expects "settings".
        sent.push_back({"*", std::string(name), std::move(payload)});
    }
    void emit_to(std::string_view label, std::string_view name, std::string payload) override {
        sent.push_back({std::string(label), std::string(name), std::move(payload)});
    }
    std::vector<Sent> sent;
};

struct PageCase {
    const char* name;
    bool open;
    std::string page;
    std::vector<Sent> events;
};

TEST(OpenSettingsPage, TellsOnlyAnOpenWindowAndAlwaysOpensOnThePage) {
    const PageCase cases[] = {
        {"open window gets the page as a JSON string",
         true,
         "menubar",
         {{"settings", "settings:page", "\"menubar\""}}},
        {"closed window: no event, it opens on the page", false, "menubar", {}},
        {"a page id with quotes stays one JSON string",
         true,
         "a\"b",
         {{"settings", "settings:page", "\"a\\\"b\""}}},
    };
    for (const auto& c : cases) {
        FakeEvents events;
        std::vector<std::optional<std::string>> opened;
        // Passing an Events object and a bool picks the overload that works on the calling thread,
        // so both records are complete when it returns.
        open_settings_page(events, c.open, c.page,
                           [&](std::optional<std::string> p) { opened.push_back(p); });
        EXPECT_EQ(events.sent, c.events) << c.name;
        // Stops the test on a wrong count, because opened[0] is read next.
        ASSERT_EQ(opened.size(), 1u) << c.name;
        EXPECT_EQ(opened[0], c.page) << c.name;
    }
}

} // namespace
} // namespace kr
