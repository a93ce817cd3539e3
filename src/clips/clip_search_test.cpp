/*
 * Runs the clip store on a real database in a temporary folder and checks what it lists, counts,
 * prunes and clears. The fixture owns the settings and a fixed clock, which the store reads
 * through its hooks, so a test changes the limits by assigning to cfg between calls. Search is
 * checked against hand-written results for small cases, and against a separately built LIKE
 * statement on the same file for random queries. Both repeat the query under three search plans,
 * which must agree in rows and order.
 */
#include "clips/clip_fts.h"
#include "clips/clip_store.h"
#include "clips/clip_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

namespace kr {
namespace {
namespace fs = std::filesystem;
using cliptest::TempDir;

constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

// Trailing newlines and spaces are dropped because dump() writes none. A file that cannot be read
// gives an empty string, so the comparison fails rather than passing unnoticed.
std::string golden(const std::string& name) {
    std::ifstream in(fs::path(KR_SOURCE_DIR) / "src/clips/testdata" / name);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The hooks capture this, so the store must go before the members they read: store is declared
// last and is therefore destroyed first, joining its worker on the way.
struct SearchFixture : ::testing::Test {
    TempDir tmp;
    ClipCfg cfg;
    std::int64_t now = kNow;
    std::unique_ptr<ClipStore> store;
    void SetUp() override {
        cfg.enabled = true;
        // Zero turns the age limit off, so rows with any positive time stay until a test sets a
        // limit.
        cfg.max_days = 0;
        cfg.max_items = 5000;
        store = std::make_unique<ClipStore>(tmp.path() / "clips",
                                            ClipStore::Hooks{.read_cfg = [this] { return cfg; },
                                                             .emit_changed = [] {},
                                                             .now_ms = [this] { return now; }});
    }
    void add(const std::string& text, std::int64_t at, const std::string& app = "", const std::string& kind = "text") {
        ClipRecord r = cliptest::text_record(text, at, app);
        r.kind = kind;
        // The hash is the table's unique key, so it is recomputed for the replaced kind. Adding
        // the same kind and text again would bump the existing row instead of inserting one.
        r.hash = cliptest::fingerprint(kind, text);
        ASSERT_NE(store->store_clip(r), StoreOutcome::Failed);
    }
    std::vector<std::string> texts(const std::string& q, const std::string& kind = "",
                                   SearchPlan plan = SearchPlan::Auto) {
        std::vector<std::string> out;
        for (const auto& item : store->list(q, kind, plan)) out.push_back(item["text"].get<std::string>());
        return out;
    }
};

TEST_F(SearchFixture, ListItemsAndStatusKeepTheirKeyOrder) {
    ClipRecord files;
    files.kind = "file";
    files.files = {"/home/u/a.txt", "/home/u/b c.txt"};
    files.text = "a.txt\nb c.txt";
    files.hash = cliptest::fingerprint("file", "/home/u/a.txt\n/home/u/b c.txt");
    files.app = "Nautilus";
    files.at = kNow + 1;
    store->store_clip(files);
    ClipRecord img = cliptest::image_record(cliptest::fake_png(640, 480), kNow + 2, "Firefox");
    img.w = 640;
    img.h = 480;
    img.text = "https://example.com/cat.png";
    store->store_clip(img);
    ClipRecord rich = cliptest::text_record("bold words", kNow + 3, "LibreOffice");
    rich.html = "<b>bold</b> words";
    store->store_clip(rich);
    // Id 1 is the file clip, the first insert into a new table. Pinning moves it to the front of
    // the list although it is the oldest of the three.
    store->set_pinned(1, true);
    EXPECT_EQ(store->list("", "").dump(), golden("list_all.json"));
    EXPECT_EQ(clips_status_json(*store, cfg, true, false).dump(), golden("status.json"));
}

// The status opens the store only when the history is enabled or the database file exists, and
// constructing the store touches no file.
TEST_F(SearchFixture, StatusWithHistoryOffCreatesNoFileButCountsAnExistingOne) {
    cfg.enabled = false;
    EXPECT_EQ(clips_status_json(*store, cfg, false, true).dump(),
              R"({"enabled":false,"paused":false,"total":0,"pinned":0,"max":5000,"pasteBack":true,"canPaste":true})");
    EXPECT_FALSE(fs::exists(store->clips_dir())) << "asking must not create the history";
    // store_clip does not look at cfg.enabled, so this creates the database. It also marks the
    // store as opened, so the next status counts at once instead of answering that it is loading.
    add("kept", kNow);
    EXPECT_EQ(clips_status_json(*store, cfg, false, true)["total"], 1);
}

TEST_F(SearchFixture, ALongTextListsItsFirst400CodePointsAndItsWholeCount) {
    std::string text;
    // Alternates one-byte and three-byte characters: 1000 code points in 2000 bytes, so counting
    // or cutting by bytes would give other results.
    for (int i = 0; i < 1000; ++i) text += i % 2 ? "字" : "a";
    add(text, kNow);
    // The emoji is one code point of four bytes, which makes 501 with the 500 letters.
    add("😀" + std::string(500, 'b'), kNow + 1);
    auto items = store->list("", "");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1]["chars"], 1000);
    EXPECT_EQ(count_chars(items[1]["text"].get<std::string>()), 400);
    EXPECT_EQ(items[1]["text"].get<std::string>(), first_chars(text, 400));
    EXPECT_EQ(items[0]["chars"], 501);
    EXPECT_EQ(count_chars(items[0]["text"].get<std::string>()), 400);
}

struct SearchCase {
    const char* fault;
    const char* q;
    const char* kind;
    std::vector<std::string> expect; // texts, newest first
};

TEST_F(SearchFixture, WordsMatchAsLiteralSubstringsOfTextOrAppName) {
    add("rate 50% off", kNow + 1, "Firefox");
    add("rate 50 off", kNow + 2, "Firefox");
    add("my_var = 1", kNow + 3, "Code");
    add("myXvar = 2", kNow + 4, "Code");
    add("C:\\path\\x", kNow + 5, "Explorer");
    add("C:/path/x", kNow + 6, "Explorer");
    add("Hello World", kNow + 7, "Gedit");
    add("ÉCOLE normale", kNow + 8, "Gedit");
    add("école libre", kNow + 9, "Gedit");
    add("中文剪贴板记录", kNow + 10, "微信");
    add("日本語のテキスト", kNow + 11, "Mail");
    add("https://example.com/a", kNow + 12, "Firefox", "link");
    add("one two three four five six seven eight", kNow + 13, "Notes");
    // Each word may match in either column: "firefox" fits the app name of three rows, and "50%"
    // then leaves one. "Link" is not one of the four known kinds, so it does not filter. The blank
    // query is empty here only because no image was added.
    const SearchCase cases[] = {
        {"percent is literal", "50%", "", {"rate 50% off"}},
        {"underscore is literal, not any one character", "my_var", "", {"my_var = 1"}},
        {"backslash is literal", "\\path", "", {"C:\\path\\x"}},
        {"ASCII letters fold", "hello WORLD", "", {"Hello World"}},
        {"letters beyond ASCII do not fold", "école", "", {"école libre"}},
        {"one CJK character", "剪", "", {"中文剪贴板记录"}},
        {"a CJK character at the very end", "录", "", {"中文剪贴板记录"}},
        {"two CJK characters", "贴板", "", {"中文剪贴板记录"}},
        {"kana", "テキ", "", {"日本語のテキスト"}},
        {"the app name counts", "微信", "", {"中文剪贴板记录"}},
        {"one word in the app, another in the text", "firefox 50%", "", {"rate 50% off"}},
        {"all words must match", "rate absent", "", {}},
        {"kind filter", "example", "link", {"https://example.com/a"}},
        {"kind in another case filters nothing", "example", "Link", {"https://example.com/a"}},
        {"only the first 8 words count", "one two three four five six seven eight nine", "",
         {"one two three four five six seven eight"}},
        {"blank q lists everything", " \t\u3000", "image", {}},
        {"a double quote is a character too", "\"", "", {}},
    };
    for (const auto& c : cases) {
        // OrderedWalk tests every word with LIKE, while Index combines app names with the
        // full-text index. With 13 rows Auto's sample of 600 covers the whole table, so it answers
        // from the sample and reaches neither of the other two.
        for (SearchPlan plan : {SearchPlan::OrderedWalk, SearchPlan::Index, SearchPlan::Auto}) {
            SCOPED_TRACE(std::string(c.fault) + " plan " + std::to_string(static_cast<int>(plan)));
            EXPECT_EQ(texts(c.q, c.kind, plan), c.expect);
        }
    }
}

TEST_F(SearchFixture, UnpinningARowPastTheAgeLimitRemovesIt) {
    // Added while the age limit is still off; with max_days at 30 the prune inside store_clip
    // would remove it at once.
    add("old but pinned", kNow - 40 * kDay);
    store->set_pinned(1, true);
    cfg.max_days = 30;
    store->prune_clips();
    EXPECT_EQ(texts("", "").size(), 1u);
    // set_pinned prunes after its update. The row is 40 days old against a limit of 30, so it goes
    // without another prune call.
    store->set_pinned(1, false);
    EXPECT_TRUE(texts("", "").empty());
}

TEST_F(SearchFixture, ClearKeepsPinnedRowsWithTheirImagesAndEmptiesTheLog) {
    store->store_clip(cliptest::image_record(cliptest::fake_png(1, 1, 1), kNow));
    store->store_clip(cliptest::image_record(cliptest::fake_png(1, 1, 2), kNow + 1));
    for (int i = 0; i < 50; ++i) add("text " + std::to_string(i), kNow + 2 + i);
    store->set_pinned(1, true);
    store->clear();
    auto items = store->list("", "");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["id"], 1);
    EXPECT_TRUE(fs::exists(store->clip_image_path(1)));
    EXPECT_FALSE(fs::exists(store->clip_image_path(2)));
    // The list call above opens the reading connection after clear has truncated the log, so this
    // also requires that opening an up-to-date database writes nothing.
    EXPECT_EQ(fs::file_size(store->clips_dir() / "clips.db-wal"), 0u);
}

// The rows of the plain statement, built and run here exactly as written, on the same file.
OrderedJson plain_statement(const fs::path& db_file, const std::string& q, const std::string& kind) {
    sqlite3* db = nullptr;
    // This connection has no "bigram" tokenizer. The statement reads only the clip table, never
    // the full-text index, so it needs none.
    sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const auto words = search_words(q);
    std::string sql = "SELECT id, kind, text, html IS NOT NULL OR rtf IS NOT NULL, files, w, h, app, at, pinned FROM clip WHERE 1";
    std::vector<std::string> params;
    if (kind == "text" || kind == "link" || kind == "image" || kind == "file") {
        params.push_back(kind);
        sql += " AND kind = ?1";
    }
    for (const auto& w : words) {
        std::string e;
        for (char c : w) e += c == '\\' ? std::string("\\\\") : std::string(1, c);
        std::string e2;
        for (char c : e) e2 += c == '%' ? std::string("\\%") : std::string(1, c);
        std::string e3;
        for (char c : e2) e3 += c == '_' ? std::string("\\_") : std::string(1, c);
        params.push_back("%" + e3 + "%");
        // The number of the parameter just added, used for both columns so that one bind serves
        // them. With a kind filter the first word is ?2, without one ?1.
        const std::string n = std::to_string(params.size());
        sql += " AND (text LIKE ?" + n + " ESCAPE '\\' OR app LIKE ?" + n + " ESCAPE '\\')";
    }
    // Must stay the same as the store's order and limit; id settles rows with equal times, without
    // which the cut at 500 could differ between plans.
    sql += " ORDER BY pinned DESC, at DESC, id DESC LIMIT 500";
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    for (std::size_t i = 0; i < params.size(); ++i)
        sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    OrderedJson out = OrderedJson::array();
    while (sqlite3_step(st) == SQLITE_ROW) {
        auto col = [&](int i) {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            return p ? std::string(p, sqlite3_column_bytes(st, i)) : std::string();
        };
        OrderedJson item;
        item["id"] = sqlite3_column_int64(st, 0);
        item["kind"] = col(1);
        // Text and count are worked out here from the full text, whereas the store uses substr and
        // its saved chars column, so the comparison covers those as well.
        item["text"] = first_chars(col(2), 400);
        item["chars"] = count_chars(col(2));
        item["rich"] = sqlite3_column_int(st, 3) != 0;
        OrderedJson files = OrderedJson::array();
        if (sqlite3_column_type(st, 4) != SQLITE_NULL) files = OrderedJson::parse(col(4));
        item["files"] = files;
        item["w"] = sqlite3_column_int64(st, 5);
        item["h"] = sqlite3_column_int64(st, 6);
        item["app"] = col(7);
        item["at"] = sqlite3_column_int64(st, 8);
        item["pinned"] = sqlite3_column_int(st, 9) != 0;
        out.push_back(item);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST_F(SearchFixture, EveryPlanListsExactlyTheRowsOfThePlainStatement) {
    // Above 600 rows Auto must choose by the hits in its sample. It walks when 500 / (found / 600)
    // is at most 8000: 38 hits give about 7895 and walk, 37 give about 8108 and use the index.
    for (const auto& r : cliptest::corpus({.count = 2000, .seed = 11, .long_texts = false})) store->store_clip(r);
    // Pins ids 5, 102, 199 and so on, so pinned rows from all over the history must come first in
    // each plan. An id without a row updates nothing.
    for (int id = 5; id < 3000; id += 97) store->set_pinned(id, true);
    std::mt19937 rng(5);
    // "TEXT" differs in case from the known kind, so both sides must treat it as no filter.
    const std::vector<std::string> kinds = {"", "text", "link", "image", "file", "TEXT"};
    for (int i = 0; i < 200; ++i) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 3)(rng);
        std::string q;
        for (const auto& w : cliptest::query_words(rng, n)) q += (q.empty() ? "" : " ") + w;
        const std::string kind = kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(rng)];
        const OrderedJson want = plain_statement(store->db_path(), q, kind);
        for (SearchPlan plan : {SearchPlan::Index, SearchPlan::OrderedWalk, SearchPlan::Auto}) {
            const OrderedJson got = store->list(q, kind, plan);
            // Compares whole arrays, so a row in the wrong place fails just as a missing one does.
            ASSERT_EQ(got, want) << "q=" << q << " kind=" << kind << " plan=" << static_cast<int>(plan)
                                 << " got " << got.size() << " want " << want.size();
        }
    }
}

} // namespace
} // namespace kr
