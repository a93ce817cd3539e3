// The library's pure parts: the pins_list reply against a golden file, moving an entry first, clearing all
// but the open pins; the text card's cuts; the RTF conversion through the real unrtf and its failure paths.
#include "pin/clipboard_pin.h"
#include "pin/pin_index.h"
#include "pin/pin_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

using namespace kr;
namespace fs = std::filesystem;

namespace {

// Opened in binary so a comparison sees the exact bytes. A file that cannot be opened reads as an
// empty string, so a wrong path shows up as a failed comparison, not as an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

PinItem image(std::string id, std::uint32_t w, std::uint32_t h, double scale, std::uint64_t at) {
    return PinItem{std::move(id), "image", w, h, scale, at, std::nullopt, std::nullopt};
}

// The shared fixture, newest first, so tests that move or remove entries can check the order by
// id. The scales differ, and the card's text holds quotes and a newline to exercise the JSON
// escaping.
std::vector<PinItem> three() {
    return {image("1765000000000001", 300, 200, 2, 1765000000000),
            image("1765000000000002", 40, 30, 1.5, 1764000000000),
            PinItem{"1765000000000003", "text", 0, 0, 1, 1763000000000, "a \"card\"\n", std::nullopt}};
}

std::vector<std::string> ids(const std::vector<PinItem>& list) {
    std::vector<std::string> out;
    for (const auto& p : list)
        out.push_back(p.id);
    return out;
}

// Compares the whole string, so field order, spacing and even a trailing newline in the golden
// file count. The second entry's window has pass-through set, so both its flags are expected true.
TEST(PinsList, ThreeEntriesWithTheSecondOpenAndClickThroughMatchTheGoldenReply) {
    const std::string want = slurp(fs::path(KR_SOURCE_DIR) / "src/pin/testdata/pins_list_three.json");
    EXPECT_EQ(pins_list_json(three(), {{"1765000000000002", true}}), want);
}

// A card's HTML can be megabytes and the library page never shows it: the list leaves it out, the index keeps it.
TEST(PinsList, CardHtmlStaysInTheIndexButNotInTheList) {
    auto items = three();
    items[2].html = "<b>a \"card\"</b>";
    const std::string reply = pins_list_json(items, {});
    // Searching the whole reply for the bare word works because no id, kind or text in the fixture
    // contains it.
    EXPECT_EQ(reply.find("html"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("text":"a \"card\"\n","open":false)"), std::string::npos) << reply;
    EXPECT_NE(pin_items_json(items).find(R"("html":"<b>a \"card\"</b>")"), std::string::npos);
}

TEST(PinsList, OpenAndThroughComeFromTheWindowsOfEachId) {
    struct Case {
        const char* name;
        std::vector<OpenPin> open;
        const char* second; // the second entry's two window fields
    } cases[] = {
        {"no window", {}, R"("open":false,"through":false})"},
        {"a window without pass-through", {{"1765000000000002", false}}, R"("open":true,"through":false})"},
        {"the first of two windows decides",
         {{"1765000000000002", false}, {"1765000000000002", true}},
         R"("open":true,"through":false})"},
        {"a window of another id", {{"999", true}}, R"("open":false,"through":false})"},
    };
    for (const auto& c : cases) {
        const std::string reply = pins_list_json(three(), c.open);
        // The slice runs from the second entry's id to the next closing brace. This relies on an
        // entry being a flat object and on an image having no text that could hold a brace.
        // Matching the end of the slice also fixes the two flags as the entry's last fields.
        const auto at = reply.find("\"id\":\"1765000000000002\"");
        ASSERT_NE(at, std::string::npos) << c.name;
        const auto end = reply.find('}', at);
        EXPECT_TRUE(reply.substr(at, end - at + 1).ends_with(c.second)) << c.name << ": " << reply;
    }
    EXPECT_EQ(pins_list_json({}, {}), "[]");
}

TEST(PinsOpen, MovesTheEntryFirstWithTheNewTimeAndKeepsTheRestInOrder) {
    struct Case {
        const char* id;
        bool found;
        std::vector<std::string> order;
    } cases[] = {
        {"1765000000000003", true, {"1765000000000003", "1765000000000001", "1765000000000002"}},
        {"1765000000000001", true, {"1765000000000001", "1765000000000002", "1765000000000003"}},
        {"42", false, {"1765000000000001", "1765000000000002", "1765000000000003"}},
    };
    for (const auto& c : cases) {
        auto list = three();
        EXPECT_EQ(move_pin_first(list, c.id, 1800000000000), c.found) << c.id;
        EXPECT_EQ(ids(list), c.order) << c.id;
        // 1800000000000 is later than every time in the fixture, so an entry moved without its new
        // time cannot pass.
        if (c.found)
            EXPECT_EQ(list[0].at, 1800000000000u);
        EXPECT_EQ(list.size(), 3u);
    }
}

// Windows given as 3, 1 must still leave the entries as 1, 3: the order is the list's, not the
// windows'. The pass-through flag varies between the cases and must not affect what is kept.
TEST(PinsClear, KeepsExactlyTheOpenPinsInTheirOrderAndHandsBackTheOthers) {
    struct Case {
        const char* name;
        std::vector<OpenPin> open;
        std::vector<std::string> kept, gone;
    } cases[] = {
        {"nothing open", {}, {}, {"1765000000000001", "1765000000000002", "1765000000000003"}},
        {"two open, named out of order",
         {{"1765000000000003", false}, {"1765000000000001", true}},
         {"1765000000000001", "1765000000000003"},
         {"1765000000000002"}},
        {"everything open",
         {{"1765000000000001", false}, {"1765000000000002", false}, {"1765000000000003", false}},
         {"1765000000000001", "1765000000000002", "1765000000000003"},
         {}},
    };
    for (const auto& c : cases) {
        auto list = three();
        // The list is edited in place and the removed entries are returned, so both halves are
        // compared with the fixture's order.
        auto gone = keep_open_pins(list, c.open);
        EXPECT_EQ(ids(list), c.kept) << c.name;
        EXPECT_EQ(ids(gone), c.gone) << c.name;
    }
}

std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

// Limits count code points, not bytes. The mixed HTML unit is 3 + 1 + 4 = 8 code points in 10
// bytes, so 37,500 units make 300,000 and the cut leaves 25,000 whole units. The accented word has
// 6 bytes but 5 code points: limit 5 keeps it all, and limit 2 keeps 3 bytes.
TEST(CardCuts, CutAtCodePointsNeverInsideOne) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string want;
    } cases[] = {
        {"25,000 ASCII to 20,000", repeat("a", 25'000), kCardTextLimit, repeat("a", 20'000)},
        {"four-byte code points counted once", repeat("\xF0\x9F\x98\x80", 25'000), kCardTextLimit,
         repeat("\xF0\x9F\x98\x80", 20'000)},
        {"300,000 of mixed HTML to 200,000", repeat("<b>\xE4\xBD\xA0</b>", 37'500), kCardHtmlLimit,
         repeat("<b>\xE4\xBD\xA0</b>", 25'000)},
        {"shorter than the limit stays", "h\xC3\xA9llo", 5, "h\xC3\xA9llo"},
        {"cut right after a two-byte one", "h\xC3\xA9llo", 2, "h\xC3\xA9"},
        {"limit 0", "abc", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cut_code_points(c.text, c.limit), c.want) << c.name;
}

// The third case is an ideographic space (U+3000) and a no-break space (U+00A0), which a
// byte-by-byte ASCII check would take for content. Empty text counts as blank.
TEST(CardCuts, BlankMeansOnlyUnicodeWhiteSpace) {
    struct Case {
        std::string text;
        bool blank;
    } cases[] = {{"", true},
                 {" \t\r\n", true},
                 {"\xE3\x80\x80\xC2\xA0", true},
                 {" x ", false},
                 {"\xE4\xBD\xA0", false}};
    for (const auto& c : cases)
        EXPECT_EQ(blank_text(c.text), c.blank) << c.text;
}

// PATH narrowed to one folder for the length of a test.
class PathOnly {
  public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive the change.
    explicit PathOnly(const fs::path& dir) : m_old(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", dir.c_str(), 1);
    }
    // Restoring in the destructor also covers a test that returns early from a failed ASSERT.
    ~PathOnly() { setenv("PATH", m_old.c_str(), 1); }

  private:
    std::string m_old;
};

// The random number keeps parallel runs out of each other's folder. The caller removes it.
fs::path temp_dir() {
    std::random_device rd;
    fs::path p = fs::temp_directory_path() / ("rtf-test-" + std::to_string(rd()));
    fs::create_directories(p);
    return p;
}

const char* kRtf = "{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}\\f0 Plain {\\b bold} words\\par}";

TEST(RtfToHtml, TheRealConverterTurnsStyledRtfIntoHtml) {
    auto html = rtf_to_html(kRtf);
    // An ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(html) << "is unrtf installed?";
    EXPECT_NE(html->find("<b>bold</b>"), std::string::npos) << *html;
    EXPECT_NE(html->find("Plain"), std::string::npos) << *html;
}

TEST(RtfToHtml, NoHtmlWhenTheConverterIsMissingFailsOrHangs) {
    const fs::path dir = temp_dir();
    struct Case {
        const char* name;
        const char* script; // the stand-in "unrtf"; none: no program at all
    } cases[] = {
        {"not installed", nullptr},
        {"fails", "#!/bin/sh\necho '<b>half</b>'\nexit 3\n"},
        {"never ends", "#!/bin/sh\nexec sleep 30\n"},
        {"writes bytes that are not UTF-8", "#!/bin/sh\nprintf '\\377\\376<b>x</b>'\n"},
        // Valid UTF-8, so only the size can refuse it.
        {"writes more than the cap", "#!/bin/sh\nyes '<p>a</p>' | head -c 20000000\n"},
    };
    for (const auto& c : cases) {
        // Clears the previous round's script; removing a file that does not exist is not an error.
        fs::remove(dir / "unrtf");
        if (c.script) {
            // The temporary stream closes at the end of this statement. Linux refuses to execute a
            // file that is still open for writing.
            std::ofstream(dir / "unrtf") << c.script;
            fs::permissions(dir / "unrtf", fs::perms::owner_all);
        }
        // The stand-in comes first; without one nothing named unrtf can be found.
        PathOnly path(c.script ? fs::path(dir.string() + ":/usr/bin:/bin") : dir);
        // The 5 s limit is well below the 30 s sleep, so the hanging case can end in time only
        // through the timeout.
        EXPECT_FALSE(rtf_to_html(kRtf, std::chrono::seconds(5))) << c.name;
    }
    fs::remove_all(dir);
}

} // namespace
