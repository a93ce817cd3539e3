// The recent look-ups in their store file: reading, the add rules and what happens to a store that cannot be
// read.
#include "lookup/recent.h"

#include "settings/store.h"
#include "settings/store_test_support.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

using namespace store_test;

// Gives each test its own folder of stores and remembers the file of the newest one in `m_file`.
class RecentStore : public TempFolder {
  protected:
    // Each call takes a new numbered folder (0, 1, 2 and so on), so neither a store nor a copy
    // kept aside by an earlier call can affect the next one. Empty text writes no file, which is
    // how a case asks for a missing store.
    std::shared_ptr<KvStore> store_with(const std::string& text) {
        const fs::path file = root() / std::to_string(m_n++) / "recent.json";
        if (!text.empty())
            write_text(file, text);
        m_file = file;
        return KvStore::open_path(file);
    }
    // Parses the file itself rather than asking the store, so it shows what was really saved.
    Json on_disk() const { return parse_json(read_text(m_file)); }

    fs::path m_file;
    int m_n = 0;
};

// Joins the three texts because `Recent` has no equality operator; a failed comparison then also
// prints readable entries.
std::vector<std::string> words(const std::vector<Recent>& list) {
    std::vector<std::string> out;
    for (const auto& r : list)
        out.push_back(r.plugin + "/" + r.word + "/" + r.brief);
    return out;
}

// `fault` names the defect that a failing row points to. The rows that expect an empty list cover
// both plain absence and values the reader refuses; a load does not tell them apart.
TEST_F(RecentStore, ReadsObjectsAndThreeTextArraysAndEmptiesOnAnyBadEntry) {
    struct Case {
        const char* fault;
        std::string file;
        std::vector<std::string> expected;
    } cases[] = {
        {"objects with extra keys refused",
         R"({"recent":[{"plugin":"vocab","word":"a","brief":"x","n":1}]})",
         {"vocab/a/x"}},
        {"three-text arrays refused",
         R"({"recent":[["nihongo","猫","cat"],{"plugin":"v","word":"b","brief":""}]})",
         {"nihongo/猫/cat", "v/b/"}},
        {"a missing key is not an empty list", R"({"other":1})", {}},
        {"a missing file is not an empty list", "", {}},
        {"one entry without brief keeps the others",
         R"({"recent":[{"plugin":"v","word":"a","brief":"x"},{"plugin":"v","word":"b"}]})",
         {}},
        {"a two-element array accepted", R"({"recent":[["v","a"]]})", {}},
        {"a number as a word accepted", R"({"recent":[{"plugin":"v","word":5,"brief":""}]})", {}},
        {"a bare text entry accepted", R"({"recent":["apple"]})", {}},
        {"an object instead of the list accepted", R"({"recent":{"plugin":"v","word":"a","brief":""}})", {}},
        {"a file that is not JSON breaks the read", "not json", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(words(load_recent_lookups(*store_with(c.file))), c.expected) << c.fault;
}

// The fourth add removes vocab/apple/old and puts vocab/apple/new in front, while nihongo/apple
// stays because its plugin differs. "Apple" is a separate entry because the comparison is by
// bytes.
TEST_F(RecentStore, SameWordAndPluginMovesToTheFrontWithTheNewBriefOtherPluginIsSeparate) {
    auto store = store_with("");
    for (const Recent& r : std::vector<Recent>{{"vocab", "apple", "old"},
                                               {"vocab", "pear", "p"},
                                               {"nihongo", "apple", "j"},
                                               {"vocab", "apple", "new"},
                                               {"vocab", "Apple", "case"}})
        EXPECT_TRUE(recent_add_to(*store, r));
    EXPECT_EQ(
        words(load_recent_lookups(*store)),
        (std::vector<std::string>{"vocab/Apple/case", "vocab/apple/new", "nihongo/apple/j", "vocab/pear/p"}));
    // Loads the file into a second store, so a change that exists only in the first store's memory
    // would show up as a difference.
    EXPECT_EQ(words(load_recent_lookups(*KvStore::load_unshared(m_file))), words(load_recent_lookups(*store)))
        << "the file does not hold what the list shows";
}

TEST_F(RecentStore, BlankWordIgnoredSurroundingSpacesKeptAsADifferentEntry) {
    auto store = store_with("");
    EXPECT_FALSE(recent_add_to(*store, {"vocab", " \t\u3000", "x"}));
    EXPECT_FALSE(recent_add_to(*store, {"vocab", "", "x"}));
    // The key itself must be absent: a refused add may not even write an empty list.
    EXPECT_FALSE(store->get("recent")) << "a blank word was stored";
    recent_add_to(*store, {"vocab", "cat", "a"});
    recent_add_to(*store, {"vocab", " cat ", "b"});
    // White space counts only for the blank check. Matching uses the word untouched, so "cat" and
    // " cat " remain two entries.
    EXPECT_EQ(words(load_recent_lookups(*store)), (std::vector<std::string>{"vocab/ cat /b", "vocab/cat/a"}));
}

// The words run from w0 to w50. The last add makes 51 entries and the cut drops w0, which leaves
// w50 in front and w1 at the back.
TEST_F(RecentStore, The51stDistinctAddDropsTheOldest) {
    auto store = store_with("");
    for (int i = 0; i < 51; ++i)
        recent_add_to(*store, {"vocab", "w" + std::to_string(i), ""});
    const auto list = load_recent_lookups(*store);
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front().word, "w50");
    EXPECT_EQ(list.back().word, "w1") << "the oldest was not the one dropped";
    EXPECT_EQ(on_disk()["recent"].size(), 50u);
}

// The second entry has no `brief`, which makes the whole list unreadable. The extra key "keep"
// lets the comparison with the kept copy cover the file beyond the list.
TEST_F(RecentStore, ABadListIsKeptAsideBeforeTheOneEntryListReplacesIt) {
    const std::string bad =
        R"({"recent":[{"plugin":"v","word":"a","brief":"x"},{"plugin":"v","word":"b"}],"keep":true})";
    auto store = store_with(bad);
    EXPECT_TRUE(load_recent_lookups(*store).empty()) << "the user sees the list as empty";
    recent_add_to(*store, {"vocab", "new", "n"});
    EXPECT_EQ(words(load_recent_lookups(*store)), (std::vector<std::string>{"vocab/new/n"}));
    EXPECT_EQ(on_disk()["recent"].size(), 1u);
    std::vector<std::string> kept;
    // Every other name in the folder counts as a kept copy, which works because `store_with` gives
    // this store a folder of its own.
    for (const auto& name : entries(m_file.parent_path()))
        if (name != "recent.json")
            kept.push_back(name);
    ASSERT_EQ(kept.size(), 1u) << "the unreadable list was lost with the overwrite";
    EXPECT_TRUE(kept[0].starts_with("recent.json.") && kept[0].ends_with(".bak")) << kept[0];
    EXPECT_EQ(read_text(m_file.parent_path() / kept[0]), bad);
    // The first add left a valid list behind, so this read succeeds and nothing more is set aside:
    // the folder still holds the store and one copy.
    recent_add_to(*store, {"vocab", "more", "m"});
    EXPECT_EQ(entries(m_file.parent_path()).size(), 2u) << "a later add kept another copy";
}

// Only the missing field pins the exact words. The array with a number has the right length, so it
// is refused by the text check on its third element and not by the length check.
TEST(RecentItem, ReaderErrorsNameTheProblem) {
    EXPECT_EQ(read_recent(Json{{"plugin", "v"}, {"word", "w"}}).error(), "missing field `brief`");
    EXPECT_FALSE(read_recent(Json("apple")).has_value());
    EXPECT_FALSE(read_recent(Json::array({"a", "b", 3})).has_value());
    EXPECT_TRUE(read_recent(Json::array({"a", "b", "c"})).has_value());
}

} // namespace
} // namespace kr
