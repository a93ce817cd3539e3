// Recognition with the real models on images rendered for each test.
#include "ocr/han_form.h"
#include "ocr/line_merge.h"
#include "ocr/models.h"
#include "ocr/recognize.h"
#include "ocr/test_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <thread>
#include <unistd.h>

using namespace kr;
using namespace kr::ocr;
using fixtures::kCjkFont;
using fixtures::render_text;
using fixtures::TextAt;

namespace {

const std::string kJapanese = "日本語の文章を読みます"; // read as Han without kana by the first pass
const std::string kChinese = "中文字符识别测试";
const std::string kKana = "ひらがなとカタカナ";

// std::tolower takes an int that must fit an unsigned char, so each character goes in as unsigned
// char. A plain char is negative for UTF-8 bytes above 0x7F where char is signed, and that call
// would be undefined.
std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Each line gets its own break, so a search cannot match across two lines by accident. cer drops
// the breaks again before it counts.
std::string all_text(const std::vector<OcrLine>& lines) {
    std::string s;
    for (const auto& l : lines) s += l.text + "\n";
    return s;
}

// A model folder holding only the named models (links to the installed ones).
struct ModelDir {
    std::filesystem::path path;
    // An empty list leaves an empty folder, which the language list test uses. The links are made
    // without looking at their targets; create_symlink throws when a link of that name already
    // exists, so every folder needs a fresh name.
    explicit ModelDir(std::initializer_list<const char*> langs) {
        // The process id keeps test processes running side by side apart, and the counter
        // separates the folders of one process: for process 4711 they are models-4711-0,
        // models-4711-1 and so on.
        path = std::filesystem::path(::testing::TempDir()) /
               ("models-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(path);
        for (const char* l : langs)
            std::filesystem::create_symlink(std::filesystem::path(default_tessdata_dir()) / (std::string(l) + ".traineddata"),
                                            path / (std::string(l) + ".traineddata"));
    }
    ~ModelDir() {
        // With an error_code, remove_all reports a failed removal there instead of throwing out of
        // the destructor. It removes the links themselves and does not follow them, so the
        // installed models stay.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
};

// Leaves the band count at default_bands(), so it depends on the cores of the machine. Images
// under 300 rows are read in one band whatever that count is; a taller one may be cut, and what a
// test expects of it has to hold either way.
PResult<Recognition> recognize(EnginePool& pool, const std::vector<std::uint8_t>& png) {
    return recognize_bytes(pool, png);
}

} // namespace

// GoogleTest builds a new fixture for each test, so each one starts with a pool of its own and
// engines made by one test do not show in another's engine_count().
class OcrRecognize : public ::testing::Test {
protected:
    EnginePool pool{default_tessdata_dir()};
};

TEST_F(OcrRecognize, PlainEnglishRunsOnePassAndReadsEveryLine) {
    auto png = render_text(1000, 140, {{10, 36, "The quick brown fox jumps over"},
                                       {10, 80, "the lazy dog near the river bank"},
                                       {10, 124, "while seven wizards quietly watch"}});
    auto r = recognize(pool, png);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->passes, 1);
    ASSERT_EQ(r->lines.size(), 3u) << all_text(r->lines);
    // The first line is compared whole, which also catches lost or added spaces. The next two are
    // searched for a fragment in lower case, so a misread letter elsewhere in them does not fail
    // the test.
    EXPECT_EQ(r->lines[0].text, "The quick brown fox jumps over") << "only the line break may be removed";
    EXPECT_NE(lower(r->lines[1].text).find("lazy dog"), std::string::npos);
    EXPECT_NE(lower(r->lines[2].text).find("wizards"), std::string::npos);
    for (const auto& l : r->lines) EXPECT_FALSE(l.text.ends_with('\n'));
}

// The first pass reads kana as Latin letters at low confidence, never as kana: an all-kana line starts the
// second pass by what the first pass could not read (the rule for a line read as kana is in ocr_merge_test).
TEST_F(OcrRecognize, AKanaLineTheFirstPassCannotReadAndAHanLineStartTheSecondPass) {
    // The count in passes tells whether a second pass was started, not whether it helped:
    // recognize_image sets it to 2 even when that pass fails. The rows with 2 also need a Japanese
    // or Traditional Chinese model installed, else the count stays at 1.
    struct Row {
        const char* name;
        std::string text;
        const char* font;
        int passes;
    } rows[] = {
        {"all kana", kKana, kCjkFont, 2},
        {"Han without kana", kChinese, kCjkFont, 2},
        {"English", "Plain English text", fixtures::kLatinFont, 1},
    };
    for (const auto& row : rows) {
        auto png = render_text(700, 100, {{30, 60, row.text, row.font, 36}});
        auto r = recognize(pool, png);
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(r->passes, row.passes) << row.name << ": " << all_text(r->lines);
    }
}

// A mail client's window: a toolbar of icons beside a label, list rows each led by an icon. The first pass
// reads the toolbar as junk at low confidence; that alone must not cost a second pass and its engine.
TEST_F(OcrRecognize, IconsOnAnEnglishScreenDoNotStartTheSecondPass) {
    // The drawing options hold until changed: fill none with a stroke draws the outlined lens and
    // its handle, then the fill is switched back for the solid bars and the text. A circle is
    // given by its centre and a point on its edge, so "40,40 40,28" has a radius of 12. Each list
    // icon ends at or before x 44 and its label starts at 60.
    auto png = fixtures::run_convert(
        {"-size", "1000x300", "xc:white", "-fill", "black", "-font", fixtures::kLatinFont, "-pointsize", "22",
         "-draw", "circle 40,40 40,28", "-draw", "rectangle 80,28 104,52", "-draw", "polygon 140,28 152,52 128,52",
         "-fill", "none", "-stroke", "black", "-strokewidth", "3", "-draw", "circle 190,40 190,30", "-draw",
         "line 197,47 206,56", "-stroke", "none", "-fill", "black", "-draw", "rectangle 240,30 264,34", "-draw",
         "rectangle 240,38 264,42", "-draw", "rectangle 240,46 264,50", "-annotate", "+300+48", "Inbox",
         "-draw", "roundrectangle 20,100 44,124 5,5", "-annotate", "+60+120",
         "Quarterly report is attached for your review", "-draw", "circle 32,172 32,160", "-annotate", "+60+180",
         "Please confirm the meeting time before Friday", "-draw", "polygon 20,232 44,232 32,212", "-annotate",
         "+60+240", "Build 4182 passed all checks and is ready"});
    auto image = decode_image(png);
    ASSERT_TRUE(image.has_value());
    // Reading with the first pass alone makes that pass's engine before the count is taken. The
    // recognition below asks for the same language set when both models are installed and can use
    // that engine again, so a higher count means that another set was loaded.
    auto first = run_text_request(pool, *image, kFirstPassLangs);
    ASSERT_TRUE(first.has_value());
    ASSERT_GE(first->size(), 4u) << all_text(*first);
    const std::size_t engines = pool.engine_count();

    // One band is asked for because the default could cut this image of 300 rows in two (300 / 150
    // = 2). The second band could then need another first-pass engine, which would raise the count
    // without any second pass.
    auto r = recognize_image(pool, *image, Bands::One);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->passes, 1) << all_text(r->lines);
    EXPECT_EQ(pool.engine_count(), engines) << "no engine of the second pass's models was made";
    EXPECT_NE(all_text(r->lines).find("Please confirm the meeting"), std::string::npos) << all_text(r->lines);
}

TEST_F(OcrRecognize, AJapaneseLineReadAsChineseTakesTheKanaTextAndKeepsItsBox) {
    auto png = render_text(900, 300, {{30, 60, kChinese, kCjkFont, 36}, {30, 160, kJapanese, kCjkFont, 36}});
    auto image = decode_image(png);
    ASSERT_TRUE(image.has_value());
    auto first = run_text_request(pool, *image, kFirstPassLangs);
    ASSERT_TRUE(first.has_value());
    // The checks below index both lines, so the test has to stop here when the layout found
    // another number of them.
    ASSERT_EQ(first->size(), 2u) << all_text(*first);
    ASSERT_FALSE(contains_kana((*first)[1].text)) << "the first pass now reads the kana itself: " << (*first)[1].text;

    auto r = recognize_image(pool, *image);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->passes, 2);
    ASSERT_EQ(r->lines.size(), 2u) << all_text(r->lines);
    EXPECT_TRUE(contains_kana(r->lines[1].text)) << r->lines[1].text;
    EXPECT_NE(r->lines[1].text.find("の"), std::string::npos) << r->lines[1].text;
    // The merged line takes its text from the second pass and its box from the first. Exact
    // comparison works because each coordinate is a whole number of pixels divided by the image
    // size: the same pixels give the same double.
    EXPECT_EQ(r->lines[1].box.x, (*first)[1].box.x);
    EXPECT_EQ(r->lines[1].box.y, (*first)[1].box.y);
    EXPECT_EQ(r->lines[1].box.w, (*first)[1].box.w);
    EXPECT_EQ(r->lines[1].box.h, (*first)[1].box.h);
    EXPECT_EQ(r->lines[0].text, (*first)[0].text) << "a line without a kana reading keeps the first reading";
}

TEST_F(OcrRecognize, AKanaLineOnlyTheSecondPassFoundIsInsertedInTopToBottomOrder) {
    // The first pass sees the page without the kana line; the second sees it with the line between the others.
    std::vector<TextAt> without{{30, 60, kChinese, kCjkFont, 36}, {30, 260, "Plain English text", fixtures::kLatinFont, 36}};
    // The kana line is added last although it is drawn between the other two, at y 160. Its place
    // in the result must therefore come from the position of its box and not from the order of
    // drawing.
    std::vector<TextAt> with = without;
    with.push_back({30, 160, kKana, kCjkFont, 36});
    // Both canvases have the same size. Boxes are fractions of their own image, so the two lines
    // on both pages only match up in the merge when those sizes agree.
    auto first_image = decode_image(render_text(900, 300, without));
    auto second_image = decode_image(render_text(900, 300, with));
    ASSERT_TRUE(first_image && second_image);
    auto first = run_text_request(pool, *first_image, kFirstPassLangs);
    // One engine reads with the three models together here, whereas recognize_image gives each
    // second-pass model its own engine. The result goes straight to merge_passes, without
    // pick_readings or restore_simplified, so this test covers the merge alone.
    auto second = run_text_request(pool, *second_image, kSecondPassLangs);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), 2u) << all_text(*first);
    ASSERT_TRUE(std::ranges::any_of(*second, [](const OcrLine& l) { return contains_kana(l.text); }))
        << all_text(*second);

    auto merged = merge_passes(*first, *second);
    // Two lines from the first page plus the inserted one make three. A larger count would mean
    // that a line seen by both passes was kept twice.
    ASSERT_EQ(merged.size(), 3u) << all_text(merged);
    EXPECT_EQ(merged[0].text, (*first)[0].text);
    EXPECT_TRUE(contains_kana(merged[1].text)) << all_text(merged);
    EXPECT_EQ(merged[2].text, (*first)[1].text);
    EXPECT_LT(merged[0].box.y, merged[1].box.y);
    EXPECT_LT(merged[1].box.y, merged[2].box.y);
}

namespace {

// Code points of the UTF-8 text without white space: the engines put spaces between CJK characters.
std::u32string glyphs(std::string_view s) {
    // Expects valid UTF-8. The lead byte gives the length and its own low bits; each following
    // byte adds six more. For 日 (E6 97 A5): E6 & F0 is E0, so three bytes; the value goes 0x6,
    // then 0x197, then 0x65E5. The check on i + k keeps a sequence cut short at the end from being
    // read past the text.
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        i += len;
        // 0x3000 is the full-width space of CJK text. Line breaks go too, so a reading that splits
        // or joins lines differently costs no errors.
        if (cp != ' ' && cp != '\n' && cp != '\t' && cp != 0x3000) out.push_back(cp);
    }
    return out;
}

// Character error rate: edit distance over the length of the truth.
double cer(std::string_view truth, std::string_view read) {
    const std::u32string t = glyphs(truth), r = glyphs(read);
    // One row of the edit distance table is enough: after step i, row[j] is the distance between
    // the first i characters of the truth and the first j of the reading. It starts as 0, 1, 2 and
    // so on, since an empty truth needs j insertions.
    std::vector<std::size_t> row(r.size() + 1);
    for (std::size_t j = 0; j <= r.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= t.size(); ++i) {
        // diag keeps the previous row's value one column to the left, which the loop is about to
        // overwrite. It has to be saved before row[0] is set to i.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= r.size(); ++j) {
            std::size_t up = row[j];
            // The three choices are a character missing from the reading, one too many, and a
            // match or replacement. Truth "ab" against reading "b": the row starts as 0 1, becomes
            // 1 1 after "a" and 2 1 after "b". The distance is 1 and the rate 1 / 2 = 0.5.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (t[i - 1] == r[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    // An empty truth gives 0 instead of a division by zero. The rate can pass 1 when the reading
    // is much longer than the truth.
    return t.empty() ? 0 : static_cast<double>(row[r.size()]) / static_cast<double>(t.size());
}

// The tesseract command on the same image: the reading a user gets when naming the language by hand.
std::optional<std::string> tesseract_command(const std::vector<std::uint8_t>& png, const std::string& langs) {
    const std::string path = ::testing::TempDir() + "/cer-" + std::to_string(::getpid()) + ".png";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the command below opens it; a named stream would still be open, perhaps with
    // unwritten bytes.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                static_cast<std::streamsize>(png.size()));
    // The "-" in place of an output name sends the text to standard output, where the pipe
    // collects it. --oem 1 picks the LSTM engine. The list must end with a null pointer.
    const char* argv[] = {"tesseract", path.c_str(), "-", "-l", langs.c_str(), "--oem", "1", nullptr};
    // This replaces the whole environment of the command. OpenMP is held to one thread, and a
    // TESSDATA_PREFIX set for the test is not passed on, so the command looks in its built-in
    // model folder.
    const char* envp[] = {"OMP_THREAD_LIMIT=1", nullptr};
    GError* err = nullptr;
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    g_subprocess_launcher_set_environ(launcher, const_cast<char**>(envp));
    GSubprocess* proc = g_subprocess_launcher_spawnv(launcher, argv, &err);
    g_object_unref(launcher);
    std::optional<std::string> text;
    // proc is null when the command could not be started, for example because it is not installed.
    // The function then returns no text, and the table says "(no command)" instead of failing the
    // test.
    if (proc) {
        char* out = nullptr;
        // Reads the output to its end and waits for the process, so the exit status may be asked
        // for afterwards. Text counts only when the command also ended with status 0.
        if (g_subprocess_communicate_utf8(proc, nullptr, nullptr, &out, nullptr, &err) &&
            g_subprocess_get_successful(proc) && out)
            text = out;
        // The text was copied into the std::string above, so the C buffer can go. g_free accepts
        // the null pointer left when nothing was read.
        g_free(out);
        g_object_unref(proc);
    }
    g_clear_error(&err);
    std::filesystem::remove(path);
    return text;
}

} // namespace

// Japanese, Traditional Chinese and their neighbours as a user meets them, read with automatic detection and
// compared with the tesseract command given the right language by hand. Prints the character error rates.
TEST_F(OcrRecognize, JapaneseAndTraditionalChineseAreReadAsWellAsWithTheirOwnModel) {
    // Only the error rate of our own reading is held against a limit; the command's rate is
    // printed for comparison. Each limit covers both lines of a case together: the first case has
    // 22 characters, so two errors (0.091) pass a limit of 0.1 and three (0.136) do not.
    struct Row {
        const char* name;
        std::vector<std::string> lines;
        const char* model; // what the command is told
        double most;       // the highest error rate accepted
        int passes;
    } rows[] = {
        {"Japanese with kanji", {"日本語の文章を読みます", "今日は天気がいいですね"}, "jpn", 0.1, 2},
        {"Japanese without kanji", {"きょうはいいてんきですね", "わたしはコーヒーがすきです"}, "jpn", 0.1, 2},
        {"kana only", {"ひらがなとカタカナ", "カタカナのテスト"}, "jpn", 0.1, 2},
        {"Japanese and English", {"Tesseractで日本語を読む", "English と日本語のまざった文"}, "jpn", 0.1, 2},
        // The Simplified model misreads the corner brackets and loses confidence on the whole line; the
        // Traditional model reads the rest as well, in its own characters.
        {"Chinese with Japanese punctuation", {"中文的「引号」和句号。", "这是测试・结束"}, "chi_sim", 0.25, 2},
        {"Traditional Chinese", {"我們學習中文很有意思", "天氣很好，大家都來了"}, "chi_tra", 0.1, 2},
        {"dense Traditional Chinese", {"這個問題會議討論過，結論還沒有決定", "臺灣的鐵路與醫院"}, "chi_tra", 0.1, 2},
        {"Simplified Chinese stays Simplified", {"我们学习中文很有意思", "天气很好，大家都来了"}, "chi_sim", 0.1, 2},
        {"English", {"The quick brown fox jumps over", "the lazy dog near the river bank"}, "eng", 0.05, 1},
    };
    std::string table = "\ncase | CER here | CER of `tesseract -l <model>` | model\n";
    for (const auto& row : rows) {
        std::vector<TextAt> texts;
        std::string truth;
        for (std::size_t i = 0; i < row.lines.size(); ++i) {
            // Baselines lie 80 rows apart, at 60 and 140 for two lines. The canvas below is then 2
            // * 80 + 40 = 200 rows tall, under the 300 needed for a cut, so these cases are read
            // in one band on any machine.
            texts.push_back({30, 60 + static_cast<int>(i) * 80, row.lines[i], kCjkFont, 36});
            truth += row.lines[i] + "\n";
        }
        auto png = render_text(1400, 80 * static_cast<int>(row.lines.size()) + 40, texts);
        auto r = recognize(pool, png);
        ASSERT_TRUE(r.has_value()) << row.name << ": " << r.error().text;
        const double here = cer(truth, all_text(r->lines));
        auto command = tesseract_command(png, row.model);
        char line[200];
        // The two columns shorten differently: %.3f rounds, while substr cuts the six decimals of
        // to_string. A rate of 1/11 shows as 0.091 on the left and as 0.090 on the right. snprintf
        // stops at the size of the buffer, so a long name would lose its end.
        std::snprintf(line, sizeof line, "%s | %.3f | %s | %s\n", row.name, here,
                      command ? std::to_string(cer(truth, *command)).substr(0, 5).c_str() : "(no command)", row.model);
        table += line;
        EXPECT_LE(here, row.most) << row.name << ": " << all_text(r->lines);
        EXPECT_EQ(r->passes, row.passes) << row.name;
        // Simplified text comes back in Simplified characters, Traditional in Traditional ones.
        const std::string read = all_text(r->lines);
        // Conversion leaves text alone that has nothing to convert, so an unchanged result means
        // no character that to_simplified would replace is left. The line below wants the
        // opposite: at least one such character must have survived the merge.
        if (std::string_view(row.model) == "chi_sim") EXPECT_EQ(to_simplified(read), read) << row.name;
        if (std::string_view(row.model) == "chi_tra") EXPECT_NE(to_simplified(read), read) << row.name;
    }
    std::printf("%s", table.c_str());
}

// Engines are what a recognition keeps warm: a first-pass engine holds about 58 MB, the second pass's two
// 40-55 MB each. A mixed page keeps one per band for the first pass and one per model for the second.
TEST_F(OcrRecognize, AMixedPageKeepsOneEnginePerBandForTheFirstPassAndOnePerModelForTheSecond) {
    // Even lines are English and odd ones Japanese, so six lines hold kana and the check at the
    // end allows one of them to be misread.
    std::vector<TextAt> texts;
    for (int i = 0; i < 12; ++i)
        texts.push_back({30, 50 + i * 60, i % 2 ? kJapanese : "Plain English text line " + std::to_string(i),
                         i % 2 ? kCjkFont : fixtures::kLatinFont, 30});
    auto png = render_text(1200, 780, texts);
    // The band count is given outright so that the bound below does not depend on the cores of the
    // machine. 780 rows would allow five bands of 150, so all four can be used.
    auto r = recognize_bytes(pool, png, Bands{kMaxBands});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    ASSERT_EQ(r->passes, 2);
    // An upper bound, 4 + 2 = 6: fewer engines are made when a cut finds no blank row, or when a
    // band finishes early and its engine can serve the next.
    EXPECT_LE(pool.engine_count(), kMaxBands + kSecondPassEngines);
    EXPECT_GE(std::ranges::count_if(r->lines, [](const OcrLine& l) { return contains_kana(l.text); }), 5)
        << all_text(r->lines);
}

TEST_F(OcrRecognize, ABlankImageGivesAnEmptyListNotAnError) {
    // The larger page may be cut into as many as four bands, each of which must come back empty
    // without an error. The single pixel takes the path of one band.
    for (const char* size : {"800x600", "1x1"}) {
        auto png = fixtures::run_convert({"-size", size, "xc:white"});
        auto r = recognize(pool, png);
        ASSERT_TRUE(r.has_value()) << size << ": " << r.error().text;
        EXPECT_TRUE(r->lines.empty()) << size << ": " << all_text(r->lines);
    }
}

TEST_F(OcrRecognize, CoordinatesAreFractionsWithTheOriginAtTheTopLeft) {
    // With two or more usable cores this page of 400 rows can be cut in two, so the footer's
    // position also depends on its band's offset being added.
    auto png = render_text(800, 400, {{20, 30, "Heading at the very top"}, {400, 380, "Footer at the bottom"}});
    auto r = recognize(pool, png);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->lines.size(), 2u) << all_text(r->lines);
    const auto& top = r->lines[0].box;
    const auto& bottom = r->lines[1].box;
    // The heading's baseline is at row 30 of 400, so its top edge is above 0.075. Counted from the
    // bottom, its y would be near 0.9 and the footer's near 0.
    EXPECT_LT(top.y, 0.05) << "a line at the top must have y near 0";
    EXPECT_GT(bottom.y, 0.85);
    EXPECT_LT(top.x, 0.05);
    // The footer starts at x 400 of 800, hence 0.5; the tolerance of 0.02 is 16 pixels.
    EXPECT_NEAR(bottom.x, 0.5, 0.02);
    for (const auto& l : r->lines) EXPECT_FALSE(l.text.ends_with('\n')) << "paragraph ends add a second break";
    for (const Rect& b : {top, bottom}) {
        EXPECT_GT(b.w, 0);
        EXPECT_GT(b.h, 0);
        EXPECT_LE(b.x + b.w, 1.0);
        EXPECT_LE(b.y + b.h, 1.0);
    }
}

TEST_F(OcrRecognize, CorruptBytesFailWithTheDecodersDescription) {
    auto png = render_text(400, 100, {{10, 50, "Some text"}});
    // After the 8-byte signature, the chunk length and its type, the width fills bytes 16 to 19
    // and the height 20 to 23. Flipping byte 20 turns the height of 100 into 0xFF000064.
    png[20] ^= 0xFF; // inside IHDR: the checksum no longer matches
    auto r = recognize(pool, png);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, PlatformError::Kind::Failed);
    // Decoding the same bytes again gives the expected error, so the test requires it to pass
    // through unchanged without fixing its wording.
    EXPECT_EQ(r.error(), decode_image(png).error());
}

TEST(OcrModels, AMissingEnglishModelNamesItsPackageAMissingJapaneseOneSkipsThePass) {
    auto han = render_text(700, 100, {{30, 60, kChinese, kCjkFont, 36}});
    {
        // The folder is declared before the pool, so it is destroyed after it and the models stay
        // in place as long as the pool exists. Without "eng" the first pass has no language set,
        // and recognition stops with an error before any engine is asked for, whatever else is
        // installed.
        ModelDir dir{"chi_sim", "jpn"};
        EnginePool pool(dir.path.string());
        auto r = recognize_bytes(pool, han);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, PlatformError::Kind::Failed);
        EXPECT_NE(r.error().text.find("tesseract-ocr-eng"), std::string::npos) << r.error().text;
    }
    {
        // The line of Han characters asks for a second pass, but neither of its models is here.
        // recognize_image then returns the first reading and leaves the count at 1.
        ModelDir dir{"eng", "chi_sim"};
        EnginePool pool(dir.path.string());
        auto r = recognize_bytes(pool, han);
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(r->passes, 1);
        EXPECT_FALSE(r->lines.empty());
    }
}

TEST(OcrModels, AFailingSecondPassLeavesTheFirstPassLines) {
    auto han = render_text(700, 100, {{30, 60, kChinese, kCjkFont, 36}});
    ModelDir dir{"eng", "chi_sim"};
    // "jpn" is the only second-pass model in the folder, so read_second_pass takes its branch for
    // a single model and has no other reading to fall back on. Its failure reaches
    // recognize_image, which keeps the first pass's lines.
    std::ofstream(dir.path / "jpn.traineddata") << "not a model"; // present, but no engine can start on it
    EnginePool pool(dir.path.string());
    auto first = [&] {
        auto image = decode_image(han);
        return run_text_request(pool, *image, kFirstPassLangs);
    }();
    ASSERT_TRUE(first.has_value());
    auto r = recognize_bytes(pool, han);
    ASSERT_TRUE(r.has_value()) << "a failing second pass is not an error: " << r.error().text;
    // The failed pass is counted too, which shows that it was tried and not skipped as in the test
    // above.
    EXPECT_EQ(r->passes, 2);
    ASSERT_EQ(r->lines.size(), first->size());
    for (std::size_t i = 0; i < first->size(); ++i) EXPECT_EQ(r->lines[i].text, (*first)[i].text);
}

TEST(OcrModels, TheLanguageListShowsOnlyInstalledModelsInItsFixedOrder) {
    struct Row {
        std::initializer_list<const char*> models;
        std::vector<std::string> want;
    } rows[] = {
        {{}, {}},
        {{"eng"}, {"en-US"}},
        {{"chi_tra", "eng"}, {"en-US", "zh-Hant"}},
        {{"chi_sim", "jpn", "chi_tra", "eng"}, {"en-US", "ja-JP", "zh-Hans", "zh-Hant"}},
    };
    // The third row names "chi_tra" before "eng" and still expects English first: the order comes
    // from the function's own list, not from the folder.
    for (const auto& r : rows) {
        ModelDir dir(r.models);
        EXPECT_EQ(installed_ocr_langs(dir.path.string()), r.want);
    }
    EXPECT_EQ(installed_ocr_langs(default_tessdata_dir()),
              (std::vector<std::string>{"en-US", "ja-JP", "zh-Hans", "zh-Hant"}))
        << "the test machine has every model package installed";
}

namespace {
// A white image with dark rows [from, to) for each ink band, and optional light noise on blank rows.
GrayImage striped(std::uint32_t w, std::uint32_t h, std::vector<std::pair<std::uint32_t, std::uint32_t>> ink,
                  std::uint8_t background = 255) {
    // Ink rows are dark in every third column only. A row dark from end to end would have a single
    // tone, and blank_row would take it for blank. With 0 beside 255, or beside the grey 128, the
    // spread is well over its limit of 24.
    GrayImage g{w, h, std::vector<std::uint8_t>(std::size_t{w} * h, background)};
    for (auto [from, to] : ink)
        for (std::uint32_t y = from; y < to; ++y)
            for (std::uint32_t x = 0; x < w; x += 3) g.pixels[std::size_t{y} * w + x] = 0;
    return g;
}
} // namespace

TEST(OcrBands, TheCutFallsInTheBlankRunNearestTheMiddleNeverThroughInk) {
    // For 400 rows the target is 200 and the window runs from 100 up to 300. In the fourth case
    // the gap 150-160 has its middle at 155, 45 rows away, and the gap 230-240 at 235, 35 away, so
    // 235 wins. The gap 40-60 of the sixth case lies outside the window. 299 rows give 299 / 150 =
    // 1 band and no cut.
    struct Row {
        const char* name;
        GrayImage image;
        std::optional<std::uint32_t> want;
    } rows[] = {
        {"short images are read whole", striped(100, 299, {}), std::nullopt},
        {"an empty page is cut in the middle", striped(100, 400, {}), 200u},
        {"between two text blocks", striped(100, 400, {{0, 190}, {210, 400}}), 200u},
        {"the run nearer the middle wins", striped(100, 400, {{0, 150}, {160, 230}, {240, 400}}), 235u},
        {"no blank row: one band", striped(100, 400, {{0, 400}}), std::nullopt},
        {"a blank run only near the edge is not used", striped(100, 400, {{0, 40}, {60, 400}}), std::nullopt},
        {"a grey background counts as blank", striped(100, 400, {{0, 190}, {210, 400}}, 128), 200u},
    };
    for (const auto& r : rows) EXPECT_EQ(find_band_split(r.image), r.want) << r.name;
}

TEST(OcrBands, MoreBandsAreCutInBlankRunsNearTheirSharesAndNeverLeaveAThinBand) {
    using Cuts = std::vector<std::uint32_t>;
    // For 800 rows and four bands the targets are 200, 400 and 600, each with a window of 100 rows
    // either way. In the fourth case the gaps 195-200 and 205-210 have their middles at 197 and
    // 207; 197 is nearer to 200, and the next cut may not come before 297. In the last case 1000 *
    // 2 / 3 is rounded down to 666.
    struct Row {
        const char* name;
        GrayImage image;
        unsigned bands;
        Cuts want;
    } rows[] = {
        {"an empty page in four even bands", striped(100, 800, {}), 4, {200, 400, 600}},
        {"each cut in the gap nearest its share",
         striped(100, 800, {{0, 180}, {190, 390}, {420, 590}, {610, 800}}), 4, {185, 405, 600}},
        {"no gap near one share: that cut is left out, the others stay",
         striped(100, 800, {{0, 190}, {210, 780}}), 4, {200}},
        {"two gaps inside one share give one cut, not a band of ten rows",
         striped(100, 800, {{0, 195}, {200, 205}, {210, 800}}), 4, {197}},
        {"a page too short for four bands of 150 rows gets three", striped(100, 450, {}), 4, {150, 300}},
        {"under 300 rows: one band", striped(100, 299, {}), 4, {}},
        {"one band asked: no cut", striped(100, 800, {}), 1, {}},
        {"cuts ascend and stay inside the image", striped(7, 1000, {}), 3, {333, 666}},
    };
    for (const auto& r : rows) {
        Cuts got = find_band_splits(r.image, r.bands);
        EXPECT_EQ(got, r.want) << r.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const std::uint32_t from = i == 0 ? 0 : got[i - 1];
            // The bound uses the number of bands asked for, which is looser when the image gets
            // fewer. For 450 rows and four bands it is 450 / 8 = 56, while the finder works with
            // three bands and keeps 75.
            EXPECT_GE(got[i] - from, r.image.height / (2 * r.bands)) << r.name << ": a band thinner than half its share";
            // Each pixel of the cut row must equal the first one. This is stricter than blank_row,
            // which allows a spread of 24, and holds here because the blank rows of striped() have
            // one exact tone.
            for (std::uint32_t x = 0; x < r.image.width; ++x)
                EXPECT_EQ(r.image.pixels[std::size_t{got[i]} * r.image.width + x], r.image.pixels[std::size_t{got[i]} * r.image.width])
                    << r.name << ": cut through ink at row " << got[i];
        }
        // The loop measures the band above each cut; the one below the last cut is checked here.
        // With no cut there is no last element to ask for.
        if (!got.empty()) EXPECT_GE(r.image.height - got.back(), r.image.height / (2 * r.bands)) << r.name;
    }
}

TEST(OcrBands, DefaultBandsFollowTheUsableCoresUpToTheLimit) {
    // The expected number comes from the affinity mask, as in default_bands(). The hardware's core
    // count could be higher when the process is confined to some of the cores.
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const auto cores = static_cast<unsigned>(CPU_COUNT(&set));
    EXPECT_EQ(default_bands().count, std::clamp(cores, 1u, kMaxBands));
    // A process confined to one core reads in one band.
    std::thread([] {
        // On Linux the pid 0 means the calling thread, so only this helper thread is confined and
        // the rest of the test program keeps its cores. CPU 0 must be among those the process may
        // use, or the call fails.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(default_bands(), Bands::One);
    }).join();
}

TEST_F(OcrRecognize, PagesBeyondTheEnginesSideLimitFailAsTooLargeUnlessTheBandsFit) {
    // The width limit holds for each band, so cutting a wide page does not help. Height is checked
    // per band: 40000 rows cut at 20000 give two bands below the limit. 32767 itself still passes,
    // because only larger values are refused.
    struct Row {
        const char* name;
        GrayImage image;
        Bands bands;
        bool ok;
    } rows[] = {
        {"40000 wide", striped(40000, 20, {}), Bands::One, false},
        {"40000 wide in two bands", striped(40000, 400, {}), Bands::Two, false},
        {"40000 tall", striped(20, 40000, {}), Bands::One, false},
        {"40000 tall cut in two bands", striped(20, 40000, {}), Bands::Two, true},
        {"32767 wide", striped(32767, 20, {}), Bands::One, true},
    };
    for (const auto& r : rows) {
        auto lines = run_text_request(pool, r.image, "eng", r.bands);
        EXPECT_EQ(lines.has_value(), r.ok) << r.name;
        // The error may be read only when there is no value, so a row that wrongly succeeds is
        // reported by the check above and skipped here.
        if (!r.ok && !lines) {
            EXPECT_EQ(lines.error(), PlatformError::failed("image too large")) << r.name;
        }
    }
}

TEST_F(OcrRecognize, FourBandsReadEveryLineOnceInOrderWithWholeImageCoordinates) {
    // Lines near every cut: a band edge through a line would lose or split it, a wrong offset would misplace it.
    std::vector<TextAt> texts;
    const char* words[] = {"Alpha release notes",   "Bravo team meeting",    "Charlie fixed the build",
                           "Delta runs tomorrow",   "Echo answered the call", "Foxtrot moved the files",
                           "Golf course is closed", "Hotel booking confirmed", "India office opens"};
    // Baselines run from 50 to 610 in steps of 70. The 660 rows allow exactly four bands (660 /
    // 150 = 4), with cuts wanted near 165, 330 and 495.
    for (int i = 0; i < 9; ++i) texts.push_back({30, 50 + i * 70, words[i]});
    auto image = decode_image(render_text(800, 660, texts));
    ASSERT_TRUE(image.has_value());
    // All three cuts must exist, otherwise the run below would use fewer bands and the comparison
    // would not cover what the test is named for.
    ASSERT_EQ(find_band_splits(*image, 4).size(), 3u);
    auto one = run_text_request(pool, *image, "eng", Bands::One);
    auto four = run_text_request(pool, *image, "eng", Bands{4});
    ASSERT_TRUE(one && four);
    ASSERT_EQ(four->size(), 9u) << all_text(*four);
    ASSERT_EQ(one->size(), four->size());
    for (std::size_t i = 0; i < one->size(); ++i) {
        EXPECT_EQ((*four)[i].text, (*one)[i].text);
        // One pixel is 1 / 660, about 0.0015, so a tolerance of 1e-9 allows rounding but not a
        // shift by a single row. The left edge below may move by up to four pixels.
        EXPECT_NEAR((*four)[i].box.y, (*one)[i].box.y, 1e-9) << "each band's boxes must be moved down by its cut";
        // Left edges may move by a pixel or two: each band's layout finds its own line starts.
        EXPECT_NEAR((*four)[i].box.x, (*one)[i].box.x, 4.0 / 800);
        EXPECT_NEAR((*four)[i].box.h, (*one)[i].box.h, 1e-9);
    }
}

TEST_F(OcrRecognize, TwoBandsReadTheSameLinesInOrderWithWholeImageCoordinates) {
    std::vector<TextAt> texts;
    const char* words[] = {"Alpha release notes", "Bravo team meeting", "Charlie fixed the build",
                           "Delta runs tomorrow", "Echo answered the call", "Foxtrot moved the files"};
    for (int i = 0; i < 6; ++i) texts.push_back({30, 60 + i * 90, words[i]});
    auto image = decode_image(render_text(800, 560, texts));
    ASSERT_TRUE(image.has_value());
    // Without a cut, the run with two bands would read the whole page at once, and both results
    // would agree without testing the join.
    ASSERT_TRUE(find_band_split(*image).has_value());
    auto one = run_text_request(pool, *image, "eng", Bands::One);
    auto two = run_text_request(pool, *image, "eng", Bands::Two);
    ASSERT_TRUE(one && two);
    ASSERT_EQ(two->size(), 6u) << all_text(*two);
    ASSERT_EQ(one->size(), two->size());
    for (std::size_t i = 0; i < one->size(); ++i) {
        EXPECT_EQ((*two)[i].text, (*one)[i].text);
        // With a cut near row 280 of 560, a missing offset would put the lower band's lines about
        // half the page too high.
        EXPECT_NEAR((*two)[i].box.y, (*one)[i].box.y, 1e-9) << "lower band boxes must be moved down by the cut";
        EXPECT_NEAR((*two)[i].box.h, (*one)[i].box.h, 1e-9);
        if (i > 0) {
            // Lines are joined band by band, so y must keep growing across the cut as well as
            // inside each band.
            EXPECT_GT((*two)[i].box.y, (*two)[i - 1].box.y);
        }
    }
}
