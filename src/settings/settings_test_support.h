#pragma once
// Shared by the settings tests: capability records, reader-row checking and golden files.
#include "settings/settings_read.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string>

namespace kr::settings_test {

inline Capabilities caps_without_features() {
    Capabilities c;
    c.local_translate = false;
    c.menubar_divider = false;
    return c;
}

inline Capabilities caps_with_features() {
    Capabilities c;
    c.local_translate = true;
    c.menubar_divider = true;
    return c;
}

using Edit = std::function<void(Settings&)>;
inline void no_edit(Settings&) {}

// One reading case: the JSON text, and either the exact error text or the edits that turn the default record
// into the expected one (the whole record is compared, so a stray change anywhere is caught).
struct ReadRow {
    const char* name;
    const char* json;
    Edit expect = no_edit;
    const char* error = nullptr;
};

using SettingsReader = Result<Settings> (*)(const Json&, const Capabilities&);

// Checks every row with `reader`, and that the other reader answers the same for the same JSON.
inline void check_read_rows(std::span<const ReadRow> rows, SettingsReader reader, SettingsReader other) {
    const Capabilities caps = caps_without_features();
    for (const ReadRow& row : rows) {
        SCOPED_TRACE(row.name);
        const Json value = parse_json(row.json);
        ASSERT_FALSE(value.is_discarded()) << row.json;
        const auto got = reader(value, caps);
        const auto twin = other(value, caps);
        ASSERT_EQ(got.has_value(), twin.has_value());
        if (row.error) {
            ASSERT_FALSE(got.has_value()) << "read although it should fail: " << row.json;
            EXPECT_EQ(got.error(), row.error);
            EXPECT_EQ(twin.error(), got.error());
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        Settings expected = build_default_settings(caps);
        row.expect(expected);
        EXPECT_TRUE(*got == expected) << row.json;
        EXPECT_TRUE(*twin == *got);
    }
}

inline std::string golden_path(const std::string& name) {
    return std::string(KR_SOURCE_DIR) + "/src/settings/testdata/" + name;
}

// Compares byte for byte; KR_UPDATE_GOLDEN=1 rewrites the file instead (review the diff before committing).
inline void expect_golden(const std::string& name, const std::string& actual) {
    const std::string path = golden_path(name);
    if (std::getenv("KR_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing golden file " << path;
    std::stringstream buf;
    buf << in.rdbuf();
    EXPECT_EQ(actual, buf.str()) << "differs from " << path;
}

} // namespace kr::settings_test
