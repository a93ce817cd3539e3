/*
 * Holds the permission lists and the label matcher to tables of expected answers. The two list
 * sizes are fixed here as well, so a change to either list has to be made in this test too.
 */
#include "context/permissions.h"

#include <gtest/gtest.h>

using namespace kr;

TEST(PermissionSet, GrantsTheDefaultSetToTheTwentyWindowLabelsOnly) {
    const auto& set = PermissionSet::built_in();
    EXPECT_EQ(set.entries().size(), 93u);
    EXPECT_EQ(PermissionSet::window_patterns().size(), 20u);
    // Each refused row fails exactly one of the three conditions: operation, label or local page.
    // "pins-1" is refused because "pins" matches as a whole and "pin-*" needs a hyphen where the
    // label has an s; "snipper" fails on "snip-*" in the same way.
    struct Row {
        const char* op;
        const char* label;
        bool local;
        bool allowed;
    } rows[] = {
        {"window|outer_position", "pin-3", true, true},
        {"window|scale_factor", "pin-12", true, true},
        {"menu|popup", "pin-1", true, true},
        {"event|listen", "snip-0", true, true},
        {"event|emit", "settings", true, true},
        {"window|internal_toggle_maximize", "panel", true, true},
        {"window|start_dragging", "ocr", true, true},
        {"app|version", "feedback", true, true},
        {"window|hide", "settings", true, false},   // changing a window goes through a core command
        {"window|close", "pin-1", true, false},
        {"window|set_size", "panel", true, false},
        {"store|get", "settings", true, false},     // plugin operations are never open to pages
        {"dialog|open", "settings", true, false},
        {"event|listen", "pin-", true, true},       // '*' matches the empty run too
        {"event|listen", "pins-1", true, false},
        {"event|listen", "snipper", true, false},
        {"event|listen", "Settings", true, false},
        {"event|listen", "stranger", true, false},  // a label outside the twenty gets no host operation
        {"app|version", "settings", false, false},  // a remote page gets nothing
    };
    // A failed row does not stop the loop, so one run reports every wrong answer with its
    // operation and label.
    for (const auto& r : rows)
        EXPECT_EQ(set.allows(r.op, r.label, r.local), r.allowed) << r.op << " from " << r.label;
}

// The full key, bar included, goes into the text unchanged.
TEST(PermissionSet, RefusalText) { EXPECT_EQ(acl_refusal("window|close"), "Command window|close not allowed by ACL"); }

TEST(PermissionSet, GlobMatching) {
    // "axxbyy" runs out while c is still unmatched. The empty label skips the matching loop, and
    // "*" passes through the trailing-star step alone.
    struct Row {
        const char* pattern;
        const char* label;
        bool match;
    } rows[] = {{"pin-*", "pin-7", true}, {"pin-*", "pin", false}, {"a*b*c", "axxbyyc", true},
                {"a*b*c", "axxbyy", false}, {"*", "", true}, {"settings", "settings", true}};
    for (const auto& r : rows) EXPECT_EQ(label_matches(r.pattern, r.label), r.match) << r.pattern << " " << r.label;
}
