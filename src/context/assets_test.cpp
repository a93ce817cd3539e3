/*
 * Tests asset lookup on a small hand-made table and on the one compiled into the program. The
 * first three tests pack short texts with Brotli, so the exact key, type and bytes are known. The
 * last two cannot know the built file names and check relations instead: as many hashes as
 * scripts, and no script naming another that the table lacks.
 */
#include "context/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace kr;

namespace {
// n goes in as the buffer's capacity and comes back as the compressed length, so the vector is cut
// to it afterwards.
std::vector<unsigned char> pack(const std::string& s) {
    std::size_t n = BrotliEncoderMaxCompressedSize(s.size()) + 16;
    std::vector<unsigned char> out(n);
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, s.size(), reinterpret_cast<const uint8_t*>(s.data()), &n,
                          out.data());
    out.resize(n);
    return out;
}

// The eight signature bytes plus filler: type detection looks at the first eight.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

// Member order matters, since members are initialised from top to bottom: entries point into
// blobs, and table holds spans over entries and hashes. Resizing one of those vectors, or copying
// the fixture, would leave a table that refers to the wrong storage.
struct Fixture {
    // The last blob is raw bytes, not packed text; its decoding fails, which makes broken.js count
    // as missing.
    std::vector<std::vector<unsigned char>> blobs{pack("window.en=1"), pack("body{}"), pack("<!doctype html>"),
                                                  pack(kPng), {1, 2, 3}};
    // Sorted by key, as the generator writes them.
    std::vector<AssetEntry> entries{
        {"/assets/broken.js", blobs[4].data(), blobs[4].size()},
        {"/assets/en-C0EuY3MQ.js", blobs[0].data(), blobs[0].size()},
        {"/assets/icon--zDAIHYI.png", blobs[3].data(), blobs[3].size()},
        {"/assets/index-CQJzVpr6.css", blobs[1].data(), blobs[1].size()},
        {"/index.html", blobs[2].data(), blobs[2].size()},
    };
    std::vector<std::string_view> hashes{"'sha256-a'", "'sha256-b'"};
    AssetTable table{entries, hashes};
};
} // namespace

TEST(AssetTable, ServesByPathWithTheFallbacksAndTypes) {
    Fixture f;
    // key is the entry that answered, and type follows it, not the path asked for. "/index" is
    // found on the second try, with ".html" added; "/Index.html" fails three tries and ends at the
    // entry document.
    struct Row {
        const char* path;
        const char* key;
        const char* type;
    } rows[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {"/assets/en-C0EuY3MQ.js", "/assets/en-C0EuY3MQ.js", "text/javascript"},
        {"/assets/en-C0EuY3MQ.js/", "/assets/en-C0EuY3MQ.js", "text/javascript"},
        {"/assets/index-CQJzVpr6.css", "/assets/index-CQJzVpr6.css", "text/css"},
        {"/assets/icon--zDAIHYI.png", "/assets/icon--zDAIHYI.png", "image/png"},
        {"/assets/%65n-C0EuY3MQ.js", "/assets/en-C0EuY3MQ.js", "text/javascript"}, // percent-decoded
        {"/assets/missing-XXXXXXXX.js", "/index.html", "text/html"},           // a missing script gets HTML
        {"/assets/broken.js", "/index.html", "text/html"},                      // a corrupt stream is missing
        {"/Index.html", "/index.html", "text/html"},                            // keys are exact
    };
    for (const auto& r : rows) {
        auto got = f.table.serve(r.path);
        ASSERT_TRUE(got.has_value()) << r.path;
        EXPECT_EQ(got->key, r.key) << r.path;
        EXPECT_EQ(got->content_type, r.type) << r.path;
    }
    // The rows compare key and type, so the decompressed content is checked once here.
    auto index = f.table.serve("/").value();
    EXPECT_EQ(std::string(index.bytes.begin(), index.bytes.end()), "<!doctype html>");
}

TEST(AssetTable, FailsOnlyWhenTheEntryDocumentIsMissing) {
    Fixture f;
    f.entries.pop_back(); // drop /index.html
    // A new table is needed because f.table still spans five entries. The entry document sorts
    // last, so removing it leaves the rest in order.
    AssetTable table(f.entries, f.hashes);
    auto got = table.serve("/nothing");
    ASSERT_FALSE(got.has_value());
    // The message carries the path without its leading slash.
    EXPECT_EQ(got.error(), "asset not found: nothing");
    EXPECT_FALSE(table.get("/index.html"));
}

TEST(AssetTable, HtmlDocumentsGetTheGlobalScriptHashesOnly) {
    Fixture f;
    auto hashes = f.table.script_hashes_for("/index.html");
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0], "'sha256-a'");
}

TEST(EmbeddedAssets, HoldTheBuiltPagesWithHashesForEveryScript) {
    const AssetTable& t = embedded_assets();
    auto doc = t.serve("/index.html?view=settings");
    // The query is the page's business; the table is asked for the path only.
    auto index = t.serve("/");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->content_type, "text/html");
    std::size_t scripts = 0;
    for (const auto& e : t.entries())
        if (e.key.ends_with(".js")) ++scripts;
    EXPECT_GE(scripts, 3u) << "bundle plus the two language chunks";
    // Compares counts: a script added without its hash, or a hash left behind by a removed script,
    // breaks the equality.
    EXPECT_EQ(t.script_hashes_for("/index.html").size(), scripts);
    for (auto h : t.script_hashes_for("/index.html")) {
        EXPECT_TRUE(h.starts_with("'sha256-")) << h;
        // 8 characters for the opening quote and "sha256-", 44 for a 32-byte digest in base64, and
        // 1 for the closing quote make 53.
        EXPECT_EQ(h.size(), 53u) << h;
    }
}

// Views are chunks of their own, fetched by name from the entry script and from one another; a name that is
// not in the table would be answered with the HTML fallback and the view would never start.
TEST(EmbeddedAssets, EveryScriptAScriptImportsIsInTheTable) {
    const AssetTable& t = embedded_assets();
    // Group 1 is the bare file name, so "./a.js" and "assets/a.js" both lead to the key
    // "/assets/a.js". This is a text search, not a parse: a name inside any string counts as a
    // reference.
    const std::regex named(R"((?:assets/|\./)([A-Za-z0-9_.-]+\.js))");
    // Counted so that a pattern that stops matching fails the test at the end instead of passing
    // with nothing checked.
    std::size_t references = 0;
    for (const auto& e : t.entries()) {
        if (!e.key.ends_with(".js")) continue;
        auto bytes = t.get(e.key);
        ASSERT_TRUE(bytes.has_value()) << e.key;
        // Kept in a named string because the regex iterators and their matches point into it.
        const std::string text(bytes->begin(), bytes->end());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator(); ++it) {
            ++references;
            const std::string key = "/assets/" + (*it)[1].str();
            // Uses get, not serve: serve would answer a missing script with the entry document and
            // hide the gap.
            EXPECT_TRUE(t.get(key).has_value()) << e.key << " imports " << key;
        }
    }
    // The entry names at least every view's chunk.
    EXPECT_GE(references, 20u);
}
