/*
 * Pins the exact limits of the row comparison, the content flag and the bucket layout, then the
 * counting of changed rows. The signature tests paint a one-row image and read back its only
 * signature; the comparison tests build signatures directly, so they do not depend on how
 * signatures are computed. The counting tests view generated documents of noise rows as whole
 * frames.
 */
#include "stitch/signature.h"
#include "stitch/test_frames.h"

#include <gtest/gtest.h>

#include <array>

using namespace kr::stitch;

namespace {

RowSignature flat_signature(std::uint8_t v) {
    // Value-initialised, so content starts at 0 in both operands of a comparison.
    RowSignature s{};
    for (auto& b : s.buckets)
        b = v;
    return s;
}

// One row of `width` pixels, all `base`, with the given pixels overridden.
struct Row {
    std::vector<std::uint8_t> px;
    explicit Row(std::uint32_t width, std::array<std::uint8_t, 4> base = {100, 100, 100, 255})
        : px(width * 4) {
        for (std::uint32_t x = 0; x < width; ++x)
            for (int k = 0; k < 4; ++k)
                px[x * 4 + k] = base[std::size_t(k)];
    }
    void set(std::uint32_t x, std::array<std::uint8_t, 4> v) {
        for (int k = 0; k < 4; ++k)
            px[x * 4 + k] = v[std::size_t(k)];
    }
    // The width is recovered from the byte count: 160 bytes make 40 pixels. The view is built on
    // px.data(), so the Row has to stay alive while it is used.
    [[nodiscard]] ImageView view() const { return {px.data(), std::uint32_t(px.size() / 4), 1}; }
};

} // namespace

TEST(RowsEqual, ToleranceLimitsAreExact) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> deltas; // bucket, difference
        bool equal;
    };
    std::vector<std::pair<int, int>> twelve_of_ten, thirteen_of_ten;
    for (int i = 0; i < 12; ++i)
        twelve_of_ten.push_back({i, 10}); // sum 120
    for (int i = 0; i < 13; ++i)
        thirteen_of_ten.push_back({i, 10}); // sum 130
    // Twelve tens and an 8 make 128, with a 9 they make 129. No bucket passes 10 in either list,
    // so the sum alone decides.
    auto sum128 = twelve_of_ten;
    sum128.push_back({12, 8});
    auto sum129 = twelve_of_ten;
    sum129.push_back({12, 9});
    const std::vector<Case> cases = {
        {"identical", {}, true},
        {"one bucket 10 apart", {{5, 10}}, true},
        {"one bucket 11 apart", {{5, 11}}, false},
        {"one bucket 11 below", {{63, -11}}, false},
        {"sum 120", twelve_of_ten, true},
        {"sum 128", sum128, true},
        {"sum 129", sum129, false},
        {"sum 130", thirteen_of_ten, false},
    };
    for (const Case& c : cases) {
        RowSignature a = flat_signature(100), b = flat_signature(100);
        for (auto [bucket, d] : c.deltas)
            b.buckets[bucket] = std::uint8_t(100 + d);
        EXPECT_EQ(rows_equal(a, b), c.equal) << c.name;
        // The swap turns a positive difference into a negative one, so both directions of the
        // absolute difference are exercised.
        EXPECT_EQ(rows_equal(b, a), c.equal) << c.name << " (swapped)";
    }
}

TEST(RowsEqual, ContentFlagIsNotCompared) {
    RowSignature a = flat_signature(50), b = flat_signature(50);
    a.content = 1;
    b.content = 0;
    EXPECT_TRUE(rows_equal(a, b));
}

TEST(RowSignatures, ContentFlagThresholdIsSixInAnyByteIncludingAlpha) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 4> pixel;
        std::uint8_t flag;
    };
    const std::vector<Case> cases = {
        {"all equal", {100, 100, 100, 255}, 0}, {"byte 0 +6", {106, 100, 100, 255}, 0},
        {"byte 0 +7", {107, 100, 100, 255}, 1}, {"byte 1 -7", {100, 93, 100, 255}, 1},
        {"byte 2 -6", {100, 100, 94, 255}, 0},  {"alpha -7", {100, 100, 100, 248}, 1},
        {"alpha -6", {100, 100, 100, 249}, 0},
    };
    for (const Case& c : cases)
        for (std::uint32_t at : {1u, 5u, 37u}) { // vector body and scalar tail both
            Row row(40);
            row.set(at, c.pixel);
            EXPECT_EQ(row_signatures(row.view(), 0, 40)[0].content, c.flag) << c.name << " at " << at;
        }
}

TEST(RowSignatures, FlagComparesWithTheRangesFirstPixelNotColumnZero) {
    Row row(16);
    row.set(0, {200, 200, 200, 255}); // outside the range [2, 16)
    // Column 2 is the reference here and everything after it is equal; starting at 0 makes the 200
    // pixel the reference, and column 1 is then 100 away from it.
    EXPECT_EQ(row_signatures(row.view(), 2, 16)[0].content, 0);
    EXPECT_EQ(row_signatures(row.view(), 0, 16)[0].content, 1);
}

TEST(RowSignatures, BucketsAreLuminanceMeansOverTheirColumns) {
    // 128 columns: bucket i covers columns 2i and 2i + 1. Luminance is (b0 + 2 b1 + b2) / 4, alpha ignored.
    Row row(128, {0, 0, 0, 255});
    row.set(0, {4, 8, 12, 0});      // (4 + 16 + 12) / 4 = 8
    row.set(1, {0, 0, 0, 255});     // 0 -> bucket 0 = 4
    row.set(2, {255, 255, 255, 7}); // 255
    row.set(3, {1, 1, 2, 255});     // (1 + 2 + 2) / 4 = 1 -> bucket 1 = 128
    row.set(127, {3, 0, 0, 255});   // 0 (integer division per pixel) -> bucket 63 = 0
    const Signatures s = row_signatures(row.view(), 0, 128);
    EXPECT_EQ(s[0].buckets[0], 4);
    EXPECT_EQ(s[0].buckets[1], 128);
    EXPECT_EQ(s[0].buckets[63], 0);
}

TEST(RowSignatures, NarrowRangesUseOneColumnBucketsThatOverlap) {
    // 3 columns: bucket i covers column 3i/64 alone.
    Row row(3);
    row.set(0, {10, 10, 10, 255});
    row.set(1, {20, 20, 20, 255});
    row.set(2, {30, 30, 30, 255});
    const Signatures s = row_signatures(row.view(), 0, 3);
    // The integer quotient 3 * i / 64 is 0 up to bucket 21, 1 from 22 and 2 from 43, giving 10, 20
    // and 30.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(s[0].buckets[i], 10 * (1 + 3 * i / 64)) << i;
}

TEST(RowSignatures, EmptyOrReversedRangeReadsOneColumnAndNeverPastTheRow) {
    Row row(8);
    row.set(7, {60, 60, 60, 255});
    EXPECT_EQ(row_signatures(row.view(), 7, 7)[0].buckets[0], 60);
    EXPECT_EQ(row_signatures(row.view(), 50, 2)[0].buckets[0], 60); // clamped to the last column
    // The end is cut to 8, where bucket 63 starts at 8 * 63 / 64 = 7, the painted column.
    EXPECT_EQ(row_signatures(row.view(), 0, 500)[0].buckets[63], 60);
}

TEST(CountChangedRows, SizeMismatchCountsTheLargerHeight) {
    const test::Document a = test::make_document(64, 30, test::Rows::distinct);
    const test::Document b = test::make_document(64, 20, test::Rows::distinct);
    EXPECT_EQ(count_changed_rows({a.px.data(), 64, 30}, {b.px.data(), 64, 20}, 16), 30u);
    // The same bytes read at two widths: equal heights do not help, a different width alone counts
    // all 20 rows.
    EXPECT_EQ(count_changed_rows({a.px.data(), 64, 20}, {a.px.data(), 32, 20}, 16), 20u);
}

TEST(CountChangedRows, ChangesInsideTheRightEdgeAreLeftOut) {
    const test::Document a = test::make_document(64, 10, test::Rows::distinct);
    test::Document b = a;
    for (std::uint32_t y = 0; y < 10; ++y) // rewrite the last 16 columns of every row
        for (std::uint32_t x = 48; x < 64; ++x)
            test::put_grey(b.px.data() + (y * 64 + x) * 4, 0);
    // Edge 16 compares columns [0, 48), just short of the rewritten ones.
    EXPECT_EQ(count_changed_rows({a.px.data(), 64, 10}, {b.px.data(), 64, 10}, 16), 0u);
    // Edge 15 lets in column 48, which has bucket 63 to itself because 49 * 63 / 64 = 48. Its grey
    // falls from at least 40 to 0, well past the limit of 10 for one bucket.
    EXPECT_EQ(count_changed_rows({a.px.data(), 64, 10}, {b.px.data(), 64, 10}, 15), 10u);
}
