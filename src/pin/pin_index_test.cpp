// The pins index on disk: the written form against golden files, the reader's table of accepted and refused
// files, the 200-entry limit with its files, a damaged index kept aside, and saves racing from many threads.
#include "pin/pin_index.h"
#include "pin/pin_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

using namespace kr;
namespace fs = std::filesystem;

namespace {

// Exercises the pin record writer and reader, the image path rule and PinIndex, mostly against
// real files in a fresh temporary folder. The writer and reader cases turn records into JSON and
// back, while the index cases point a PinIndex at a folder with set_dir, change its list and
// compare what reached index.json with what memory holds. Most changes go through add; put
// followed by persist lets a test look at the moment between the list change and the disk write.
// The helpers read and write whole files in binary, so comparisons are byte for byte.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The parent folder is made first because an ofstream does not create directories. The stream is a
// temporary, so it is flushed and closed at the end of its statement and the caller can read the
// file at once. Old content is replaced.
void spill(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The path starts from a macro set at build time, not from the working directory of the test run.
fs::path golden(const char* name) {
    return fs::path(KR_SOURCE_DIR) / "src/pin/testdata" / name;
}

// Owns its folder and removes it on destruction. Tests declare it before the PinIndex, so the
// index is destroyed first and the folder is still there while the index lives.
struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("pins-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path);
    }
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the whole test run.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Apart from id and size the values are fixed, so a test can call this again with the same id to
// rebuild the record it expects. The `at` values all tie and so cannot tell two such records
// apart.
PinItem image_item(std::string id, std::uint32_t w = 10, std::uint32_t h = 10) {
    return PinItem{std::move(id), "image", w, h, 2.0, 1765000000000, std::nullopt, std::nullopt};
}

std::string item_json(const PinItem& item) {
    std::string out;
    write_pin_item(out, item);
    return out;
}

// The golden files are compared as whole files, so even a newline added at the end by an editor
// breaks the match. The text case carries a newline, a quote, a backslash, a control byte and
// non-ASCII letters to cover escaping, and the 1.5 case shows that a fraction in the scale
// survives.
TEST(PinItemWriter, MatchesTheGoldenFilesKeyForKey) {
    struct Case {
        const char* file;
        PinItem item;
    } cases[] = {
        {"image_item.json", PinItem{"1765000000000007", "image", 4000, 3000, 2.0, 1765000000000, {}, {}}},
        {"text_item.json",
         PinItem{"1765000000001000", "text", 0, 0, 1.0, 1765000000001, "line one\nq\"uote\\ \x01 ünï", {}}},
        {"html_item.json",
         PinItem{"1765000000002001", "text", 0, 0, 1.0, 1765000000002, "bold", "<b>bold</b>"}},
        {"fraction_scale_item.json",
         PinItem{"1765000000003002", "image", 300, 200, 1.5, 1765000000003, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(item_json(c.item), slurp(golden(c.file)));
        // And it reads back to the same record.
        auto back = read_pin_items("[" + slurp(golden(c.file)) + "]");
        // ASSERT leaves the test here, since the next lines dereference the result.
        ASSERT_TRUE(back) << back.error();
        ASSERT_EQ(back->size(), 1u);
        EXPECT_EQ(back->front(), c.item);
    }
}

// Several refused texts begin with a valid record "9", which shows that good records before a
// fault are not returned. The width 4294967296 is one above the largest 32-bit value, so it must
// be refused and not wrap to 0. The 100000 nested brackets must give an ordinary error and not
// exhaust the stack.
TEST(PinItemReader, AcceptsAndRefusesWholeFilesPerTheTable) {
    const PinItem plain{"1", "image", 3, 4, 2.0, 5, {}, {}};
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::vector<PinItem>> want; // none: the whole file fails
    } cases[] = {
        {"keys in any order", R"([{"at":5,"scale":2,"h":4,"w":3,"kind":"image","id":"1"}])",
         std::vector{plain}},
        {"positional array", R"([["1","image",3,4,2,5]])", std::vector{plain}},
        {"positional with text and html", R"([["1","text",0,0,1,5,"t","<i>t</i>"]])",
         std::vector{PinItem{"1", "text", 0, 0, 1, 5, "t", "<i>t</i>"}}},
        {"null text is no text", R"([{"id":"1","kind":"image","w":3,"h":4,"scale":2.0,"at":5,"text":null}])",
         std::vector{plain}},
        {"extra key skipped", R"([{"id":"1","kind":"image","w":3,"h":4,"scale":2.0,"at":5,"x":[1,{"y":2}]}])",
         std::vector{plain}},
        {"empty array", "[]", std::vector<PinItem>{}},
        {"a repeated key fails everything",
         R"([{"id":"9","kind":"image","w":3,"h":4,"scale":2.0,"at":5},{"id":"1","id":"2","kind":"image","w":3,"h":4,"scale":2.0,"at":5}])",
         std::nullopt},
        {"a missing at fails everything",
         R"([{"id":"9","kind":"image","w":3,"h":4,"scale":2.0,"at":5},{"id":"1","kind":"image","w":3,"h":4,"scale":2.0}])",
         std::nullopt},
        {"w beyond 32 bits", R"([{"id":"1","kind":"image","w":4294967296,"h":4,"scale":2.0,"at":5}])",
         std::nullopt},
        {"negative h", R"([{"id":"1","kind":"image","w":3,"h":-4,"scale":2.0,"at":5}])", std::nullopt},
        {"fractional w", R"([{"id":"1","kind":"image","w":3.5,"h":4,"scale":2.0,"at":5}])", std::nullopt},
        {"negative at", R"([{"id":"1","kind":"image","w":3,"h":4,"scale":2.0,"at":-1}])", std::nullopt},
        {"scale as text", R"([{"id":"1","kind":"image","w":3,"h":4,"scale":"2","at":5}])", std::nullopt},
        {"text as number", R"([{"id":"1","kind":"text","w":0,"h":0,"scale":1,"at":5,"text":7}])",
         std::nullopt},
        {"short positional array", R"([["1","image",3,4,2]])", std::nullopt},
        {"not an array", R"({"id":"1"})", std::nullopt},
        {"truncated", R"([{"id":"1","kind":"image")", std::nullopt},
        {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = read_pin_items(c.text);
        // A refused text holds no list, so the case ends before the dereference below.
        if (!c.want) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, *c.want);
    }
}

// The empty id needs a rule of its own, because it contains no character that is not a digit.
// "12a" and "1\n" begin with digits, so a check that stops at the first mismatch and accepts what
// came before would let them through.
TEST(PinImagePath, RefusesEveryIdThatIsNotAllDigits) {
    const fs::path dir = "/data/pins";
    EXPECT_EQ(pin_image_path(dir, "1765000000000007"), dir / "1765000000000007.png");
    for (const char* bad : {"", "../../x", "12/34", "12a", " 12", "..", "%2e%2e", "1\n"})
        EXPECT_EQ(pin_image_path(dir, bad), std::nullopt) << bad;
}

// The old file has its keys out of order and its scale as 2. After the add, the same record is
// written in the fixed key order with scale 2.0, behind the new pin, because the list runs newest
// first.
TEST(PinIndexFile, AnExtraKeyOrNullTextIsGoneAfterTheNextSave) {
    TempDir t;
    spill(t.path / "index.json",
          R"([{"at":5,"extra":1,"scale":2,"h":4,"w":3,"kind":"text","id":"1","text":null}])");
    PinIndex index;
    index.set_dir(t.path);
    index.add(image_item("2"), nullptr);
    EXPECT_EQ(slurp(t.path / "index.json"),
              "[" + item_json(image_item("2")) +
                  R"(,{"id":"1","kind":"text","w":3,"h":4,"scale":2.0,"at":5}])");
}

TEST(PinIndexFile, FirstPinCreatesTheFolderImageAndOneElementIndex) {
    TempDir t;
    PinIndex index;
    index.set_dir(t.path / "deeper" / "pins");
    // The zero byte in the middle would cut the data short if it were ever handled as a C string.
    // The content is not a complete PNG, so it must be stored as given.
    const std::vector<std::uint8_t> bytes{0x89, 'P', 'N', 'G', 0, 1, 2};
    index.add(image_item("17650000000000001"), &bytes);
    const fs::path image = t.path / "deeper/pins/17650000000000001.png";
    EXPECT_EQ(slurp(image), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(slurp(t.path / "deeper/pins/index.json"),
              "[" + item_json(image_item("17650000000000001")) + "]");
}

TEST(PinIndexFile, The201stPinCutsTheOldestWithItsImage) {
    TempDir t;
    PinIndex index;
    index.set_dir(t.path);
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    // Ids run from 1001 to 1201, one more than the limit of 200. The last add pushes out 1001, the
    // first one in, and leaves 1002 to 1201.
    for (int i = 1; i <= 201; ++i)
        index.add(image_item(std::to_string(1000 + i)), &bytes);
    EXPECT_FALSE(fs::exists(t.path / "1001.png"));
    EXPECT_TRUE(fs::exists(t.path / "1002.png"));
    EXPECT_TRUE(fs::exists(t.path / "1201.png"));
    EXPECT_EQ(index.find("1001"), std::nullopt);
    // The order is checked on the file: newest at the front, oldest at the back.
    auto onDisk = read_pin_items(slurp(t.path / "index.json"));
    ASSERT_TRUE(onDisk);
    ASSERT_EQ(onDisk->size(), 200u);
    EXPECT_EQ(onDisk->front().id, "1201");
    EXPECT_EQ(onDisk->back().id, "1002");
}

// The list is full at 200 entries and its last, so oldest, id is "../victim". Joined to the pins
// folder with ".png", that id would name victim.png one level up, and the next add cuts exactly
// this entry.
TEST(PinIndexFile, ACutOffEntryWithAPathLikeIdNeverDeletesOutsideTheFolder) {
    TempDir t;
    const fs::path victim = t.path / "victim.png";
    spill(victim, "keep me");
    std::string list = "[";
    for (int i = 0; i < 200; ++i)
        list += std::string(i ? "," : "") + R"({"id":")" + (i == 199 ? "../victim" : std::to_string(i)) +
                R"(","kind":"image","w":1,"h":1,"scale":1.0,"at":1})";
    list += "]";
    spill(t.path / "pins" / "index.json", list);
    PinIndex index;
    index.set_dir(t.path / "pins");
    index.add(image_item("5000"), nullptr);
    EXPECT_EQ(slurp(victim), "keep me");
    // A count of 200 shows that the old list was accepted and one entry was cut, so the removal
    // step did meet the path-like id. Had the list been refused, only the new pin would remain.
    EXPECT_EQ(index.items().size(), 200u);
}

// The damaged indexes kept aside in `dir`, oldest name first.
std::vector<fs::path> kept_indexes(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("index-damaged-"))
            out.push_back(e.path());
    // Directory iteration has no promised order, so the names are sorted, shorter ones first. With
    // a plain number at the end, 9 then comes before 10, which a text comparison alone would
    // reverse.
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
        return std::pair(a.string().size(), a.string()) < std::pair(b.string().size(), b.string());
    });
    return out;
}

TEST(PinIndexFile, AnUnreadableIndexIsKeptAsBadBeforeTheNextSave) {
    struct Case {
        const char* what;
        std::string damaged;
    } cases[] = {
        {"one bad byte", R"([{"id":"1","kind":"image","w":1,"h":1,"scale":1.0,"at":1}x])"},
        {"missing at", R"([{"id":"1","kind":"image","w":1,"h":1,"scale":1.0}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        spill(t.path / "index.json", c.damaged);
        // The name is a valid id but the content is no image, so this file cannot come back as an
        // entry and the new index lists only pin 2. The file itself must stay untouched.
        spill(t.path / "1.png", "image of 1");
        PinIndex index;
        index.set_dir(t.path);
        index.add(image_item("2"), nullptr);
        // at(0) throws when nothing was kept aside, which fails the test instead of reading past
        // the end of an empty vector.
        EXPECT_EQ(slurp(kept_indexes(t.path).at(0)), c.damaged);
        EXPECT_EQ(slurp(t.path / "index.json"), "[" + item_json(image_item("2")) + "]");
        EXPECT_EQ(slurp(t.path / "1.png"), "image of 1");
    }
}

TEST(PinIndexFile, SavesFromManyThreadsEndWithTheNewestListInAFileThatParses) {
    TempDir t;
    PinIndex index;
    index.set_dir(t.path);
    // 8 times 30 gives 240 pins with distinct ids (n * 1000 + i), so the cut to 200 also runs
    // while the threads compete.
    constexpr int kThreads = 8, kEach = 30;
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n)
        threads.emplace_back([&, n] {
            for (int i = 0; i < kEach; ++i)
                index.add(image_item(std::to_string(n * 1000 + i)), nullptr);
        });
    for (auto& th : threads)
        th.join();
    // The order of the adds differs from run to run, so the file is compared with the list in
    // memory. A slow save that put an older list over a newer one would show up here.
    auto onDisk = read_pin_items(slurp(t.path / "index.json"));
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk, index.items());
    EXPECT_EQ(onDisk->size(), 200u);
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(t.path))
        EXPECT_EQ(e.path().filename(), "index.json");
}

// A plain file stands where a parent folder is needed, so creating the folder fails whatever
// rights the user has. Neither add may throw or drop its entry because of that.
TEST(PinIndexFile, TheMemoryCopyStaysTruthWhenTheDiskRefusesWrites) {
    TempDir t;
    spill(t.path / "blocker", "a file where the folder should be");
    PinIndex index;
    index.set_dir(t.path / "blocker" / "pins");
    index.add(image_item("1"), nullptr);
    index.add(image_item("2"), nullptr);
    ASSERT_EQ(index.items().size(), 2u);
    EXPECT_EQ(index.find("1"), image_item("1"));
}

} // namespace

namespace {

PinIndex::Bytes bytes_of(std::string_view text) {
    return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

// A null image becomes a visible marker, so it differs from an empty image and prints clearly in a
// failure.
std::string text_of(const PinIndex::Bytes& b) {
    return b ? std::string(b->begin(), b->end()) : std::string("<none>");
}

} // namespace

// A new pin is in the index before its files are written: its page must get the image from memory, and a
// delete that comes before the write must not leave the file behind.
TEST(PinIndexFile, AnImageOnItsWayToTheDiskIsServedAndNeverOutlivesItsEntry) {
    struct Case {
        const char* what;
        bool deleted_before_write;
        bool file_after;
    } cases[] = {
        {"kept", false, true},
        {"deleted before its file was written", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        PinIndex index;
        index.set_dir(t.path);
        const PinItem item = image_item("42");
        // put changes the list and keeps the bytes in memory, and it returns the entries pushed
        // over the limit. The caller hands those to persist, which does the disk work.
        const auto cut = index.put(item, bytes_of("png of 42"));
        EXPECT_TRUE(cut.empty());
        EXPECT_FALSE(fs::exists(t.path / "42.png"));
        EXPECT_EQ(index.find("42"), item);
        EXPECT_EQ(text_of(index.image("42")), "png of 42");
        EXPECT_EQ(text_of(index.pending_image("42")), "png of 42");
        // Emptying the list between put and persist plays the part of a delete that arrives before
        // the write.
        if (c.deleted_before_write)
            index.change([](std::vector<PinItem>& list) { list.clear(); });
        index.persist(item, cut);
        // persist lets go of the bytes in memory in both cases. For the kept pin, image must now
        // answer without them; for the deleted one it has nothing to give.
        EXPECT_EQ(index.pending_image("42"), nullptr);
        EXPECT_EQ(fs::exists(t.path / "42.png"), c.file_after);
        EXPECT_EQ(text_of(index.image("42")), c.file_after ? "png of 42" : "<none>");
        auto onDisk = read_pin_items(slurp(t.path / "index.json"));
        ASSERT_TRUE(onDisk);
        EXPECT_EQ(onDisk->size(), c.file_after ? 1u : 0u);
    }
}

TEST(PinIndexFile, TheOldestCutByAPinStillInMemoryLosesItsFileWhenThatPinIsWritten) {
    TempDir t;
    PinIndex index;
    index.set_dir(t.path);
    // The list is filled exactly to the limit with ids 1000 to 1199 and no image files, so the
    // next put cuts 1000. Its file is written by hand below to give persist something to remove.
    for (int i = 0; i < 200; ++i)
        index.add(image_item(std::to_string(1000 + i)), nullptr);
    spill(t.path / "1000.png", "oldest");
    const PinItem item = image_item("5000");
    const auto cut = index.put(item, bytes_of("newest"));
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].id, "1000");
    index.persist(item, cut);
    EXPECT_FALSE(fs::exists(t.path / "1000.png"));
    EXPECT_EQ(slurp(t.path / "5000.png"), "newest");
    EXPECT_EQ(index.items().size(), 200u);
}

namespace {

// A second damaged index keeps the first one's copy, and the images that no readable entry lists any more
// come back as entries (PNGs made by ImageMagick; a file that only has the name of one stays unlisted).
TEST(PinIndexFile, EachDamagedIndexIsKeptUnderItsOwnNameAndItsImagesComeBack) {
    TempDir t;
    // The "png:" prefix fixes the output format whatever the file name says. The command must be
    // on the PATH, or the status is not 0 and the check fails.
    auto convert = [&](const char* size, const char* name) {
        const std::string cmd = std::string("convert -size ") + size + " xc:red 'png:" + (t.path / name).string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    };
    convert("30x20", "1111.png");
    convert("40x10", "2222.png");
    // A real PNG whose name is not a number: the counterpart of 3333.png, which has a proper name
    // but no image inside. Neither may be listed.
    convert("5x5", "notes.png");
    spill(t.path / "3333.png", "not an image");
    const auto now = fs::file_time_type::clock::now();
    // Set times keep the order certain, as files made one after another could share a timestamp.
    // 2222 is the newer one and must be listed first with the larger `at`.
    fs::last_write_time(t.path / "1111.png", now - std::chrono::hours(2));
    fs::last_write_time(t.path / "2222.png", now - std::chrono::hours(1));

    const std::string damage[] = {R"([{"id":"1111","kind":"image"},)", R"({"broken":)"};
    // Each round uses a new PinIndex, so nothing is carried over in memory. The second round
    // overwrites the good index saved by the first with different damage, which makes the two kept
    // copies distinguishable.
    for (std::size_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        spill(t.path / "index.json", damage[round]);
        PinIndex index;
        index.set_dir(t.path);
        const auto items = index.items();
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].id, "2222");
        EXPECT_EQ(std::pair(items[0].w, items[0].h), std::pair(40u, 10u));
        EXPECT_EQ(items[1].id, "1111");
        EXPECT_EQ(std::pair(items[1].w, items[1].h), std::pair(30u, 20u));
        EXPECT_EQ(items[1].kind, "image");
        EXPECT_DOUBLE_EQ(items[1].scale, 1.0);
        EXPECT_GT(items[0].at, items[1].at);
        // The recovered entries are already in the list before this call; saving makes them a
        // readable index again.
        index.save();
        auto saved = read_pin_items(slurp(t.path / "index.json"));
        ASSERT_TRUE(saved);
        EXPECT_EQ(*saved, items);

        const auto kept = kept_indexes(t.path);
        ASSERT_EQ(kept.size(), round + 1) << "an earlier copy was replaced";
        // kept_indexes sorts the older name first, so copy i must still hold the bytes damaged in
        // round i.
        for (std::size_t i = 0; i <= round; ++i)
            EXPECT_EQ(slurp(kept[i]), damage[i]);
    }
    EXPECT_EQ(slurp(t.path / "3333.png"), "not an image") << "files are never removed on recovery";
}

} // namespace
