/*
 * Fixes the two views of an update status: the JSON text that the pages read and the tray item
 * built from phase, latest version and percentage. Both tests are tables that build a status,
 * convert it and compare the outcome, without running an actual update.
 */
#include "update/status.h"

#include <gtest/gtest.h>

namespace kr::update {
namespace {

// The pages read these exact texts: key order, null for absent values, phase names.
TEST(UpdateStatusJson, CompactFormHasFixedKeyOrderAndNulls) {
    struct Case {
        UpdateStatus status;
        const char* json;
    };
    // The statuses are filled by position, in the order current, phase, latest, notes, percent,
    // error. Reordering the fields of UpdateStatus would therefore change what these rows mean.
    const Case cases[] = {
        {{"0.1.18", UpdatePhase::Idle, {}, {}, {}, {}},
         R"({"current":"0.1.18","phase":"idle","latest":null,"notes":null,"percent":null,"error":null})"},
        {{"0.1.18", UpdatePhase::Available, "0.2.0", "Fixes", {}, {}},
         R"({"current":"0.1.18","phase":"available","latest":"0.2.0","notes":"Fixes","percent":null,"error":null})"},
        {{"0.1.18", UpdatePhase::Downloading, "0.2.0", {}, 37, {}},
         R"({"current":"0.1.18","phase":"downloading","latest":"0.2.0","notes":null,"percent":37,"error":null})"},
        {{"0.1.18", UpdatePhase::Error, {}, {}, {}, "boom"},
         R"({"current":"0.1.18","phase":"error","latest":null,"notes":null,"percent":null,"error":"boom"})"},
        {{"0.1.18", UpdatePhase::Checking, {}, {}, {}, {}},
         R"({"current":"0.1.18","phase":"checking","latest":null,"notes":null,"percent":null,"error":null})"},
        {{"0.1.18", UpdatePhase::Latest, {}, {}, {}, {}},
         R"({"current":"0.1.18","phase":"latest","latest":null,"notes":null,"percent":null,"error":null})"},
        {{"0.1.18", UpdatePhase::Installing, "0.2.0", {}, 100, {}},
         R"({"current":"0.1.18","phase":"installing","latest":"0.2.0","notes":null,"percent":100,"error":null})"},
    };
    // Comparing the dumped text rather than parsed values makes a changed key order or added
    // whitespace fail.
    for (const auto& c : cases)
        EXPECT_EQ(to_json(c.status).dump(), c.json);
}

// The tray's update item: shown only while an update is pending, labelled by phase, enabled only when it
// can be started.
TEST(UpdateMenuRow, FollowsPhaseAndPercent) {
    struct Case {
        UpdatePhase phase;
        std::optional<std::string> latest;
        std::optional<int> percent;
        std::optional<UpdateMenuRow> row;
    };
    // A known version is not enough: Checking with "0.2.0" gives no item, and neither does
    // Available without a version. Installing with 100 percent still uses the text without a
    // percentage, because only Downloading shows one.
    const Case cases[] = {
        {UpdatePhase::Idle, {}, {}, {}},
        {UpdatePhase::Latest, {}, {}, {}},
        {UpdatePhase::Error, {}, {}, {}},
        {UpdatePhase::Checking, "0.2.0", {}, {}},
        {UpdatePhase::Available, {}, {}, {}},
        {UpdatePhase::Available, "0.2.0", {}, UpdateMenuRow{"update", "{v}", "0.2.0", true}},
        {UpdatePhase::Downloading, "0.2.0", 37, UpdateMenuRow{"updating", "{n}", "37", false}},
        {UpdatePhase::Downloading, "0.2.0", {}, UpdateMenuRow{"updatingNoPct", "", "", false}},
        {UpdatePhase::Installing, "0.2.0", 100, UpdateMenuRow{"updatingNoPct", "", "", false}},
    };
    for (const auto& c : cases) {
        UpdateStatus s{"0.1.18", c.phase, c.latest, {}, c.percent, {}};
        auto row = update_menu_row(s);
        // Must stop on a mismatch, since the comparisons below read c.row, which is empty when no
        // item is expected.
        ASSERT_EQ(row.has_value(), c.row.has_value()) << phase_name(c.phase);
        // Both sides are empty here, so there are no fields to compare.
        if (!row)
            continue;
        EXPECT_EQ(row->text_key, c.row->text_key);
        EXPECT_EQ(row->placeholder, c.row->placeholder);
        EXPECT_EQ(row->value, c.row->value);
        EXPECT_EQ(row->enabled, c.row->enabled);
    }
}

} // namespace
} // namespace kr::update
