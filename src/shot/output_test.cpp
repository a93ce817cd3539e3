// The output steps with the platform steps replaced: their order, what a failure stops, what is written.
#include "image/decode.h"
#include "shot/commands.h"
#include "shot/output.h"
#include "shot/testing/images.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kr;
namespace fs = std::filesystem;

namespace {

// Gives a path under the temp directory where nothing exists: leftovers of an earlier run are
// removed and the folder is not created, so a test can tell by fs::exists whether the output made
// it. The process id keeps test processes running side by side apart, the name keeps the tests of
// one process apart.
fs::path fresh_dir(const std::string& name) {
    fs::path d = fs::temp_directory_path() / ("kr-output-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(d);
    return d;
}

// A file that cannot be opened reads as empty, so a missing output shows up as a failed
// comparison, not as an exception.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the platform steps and logs their calls in one list, so a single comparison checks both
// the order and that no other step ran. The lambdas hold `this`: the recorder must outlive the
// jobs made from it and stay where it is.
struct Recorder {
    std::vector<std::string> steps;
    bool copy_fails = false;
    // Left empty it plays a cancelled dialog.
    std::optional<fs::path> dialog_answer;
    SaveDialog asked;

    OutputServices services() {
        OutputServices s;
        s.copy_image = [this](const RgbaImage& img) -> Result<void> {
            steps.push_back("copy " + std::to_string(img.width) + "x" + std::to_string(img.height));
            // The step is logged before it fails, so a failed copy still appears in `steps`.
            if (copy_fails) return fail(std::string("clipboard: no display"));
            return {};
        };
        s.bring_to_front = [this] { steps.push_back("front"); };
        s.save_dialog = [this](const SaveDialog& d) -> Result<std::optional<fs::path>> {
            asked = d;
            steps.push_back("dialog");
            return dialog_answer;
        };
        s.remember = [this](const fs::path& p) { steps.push_back("remember " + p.filename().string()); };
        s.reveal = [this](const fs::path& p) { steps.push_back("reveal " + p.filename().string()); };
        return s;
    }
};

// Leaves `jpg`, `reveal` and `jpg_quality` at their defaults (PNG, no reveal, 90); tests that need
// more change the job afterwards. The 4x3 image is what the log shows as "copy 4x3".
OutputJob job_for(Recorder& r, const fs::path& dir, OutputPlan plan) {
    OutputJob j;
    j.services = r.services();
    j.png = test_images::png_of(test_images::gradient(4, 3));
    j.save_dir = dir.string();
    j.prefix = "Corvane Capture ";
    j.stamp = "2026-05-01 09.30.05";
    j.copy = plan.copy;
    j.save = plan.save;
    j.ask = plan.ask;
    return j;
}

// The rows with a known action pair it with a setting that would give a different plan, so an
// accidental fallback shows. Matching is by exact bytes: "Copy" with Save plans a save. The
// fallback does not ask for a dialog either: "SAVEAS" with Copy just copies.
TEST(Output, TheActionTableAndItsFallbackToTheAfterSetting) {
    struct Case {
        const char* action;
        ShotAfter after;
        OutputPlan plan;
    };
    const Case cases[] = {
        {"copy", ShotAfter::Save, {true, false, false}},
        {"copyKeep", ShotAfter::Save, {true, false, false}},
        {"save", ShotAfter::Copy, {false, true, false}},
        {"saveAs", ShotAfter::Copy, {false, true, true}},
        {"both", ShotAfter::Copy, {true, true, false}},
        {"Copy", ShotAfter::Save, {false, true, false}},
        {"", ShotAfter::Both, {true, true, false}},
        {"", ShotAfter::Copy, {true, false, false}},
        {"SAVEAS", ShotAfter::Copy, {true, false, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_output(c.action, c.after), c.plan) << "'" << c.action << "'";
}

TEST(Output, BothCopiesThenSavesThePngByteForByteAndRemembersIt) {
    Recorder r;
    const fs::path dir = fresh_dir("both") / "deep" / "er";
    OutputJob j = job_for(r, dir, {true, true, false});
    j.reveal = true;
    ASSERT_TRUE(output_image_blocking(j));
    // Prefix, stamp and extension are joined as they are; the space before the date is the one
    // that ends the prefix.
    const fs::path saved = dir / "Corvane Capture 2026-05-01 09.30.05.png";
    EXPECT_EQ(read_bytes(saved), j.png) << "the folder is created with its parents and the PNG written as received";
    EXPECT_EQ(r.steps, (std::vector<std::string>{"copy 4x3", "remember " + saved.filename().string(),
                                                 "reveal " + saved.filename().string()}));
}

TEST(Output, AFailedCopySavesNothing) {
    Recorder r;
    r.copy_fails = true;
    const fs::path dir = fresh_dir("copyfail");
    auto result = output_image_blocking(job_for(r, dir, {true, true, false}));
    EXPECT_EQ(result.error(), "clipboard: no display");
    // The folder is missing too, which shows that the copy comes before the folder is made and not
    // merely before the file is written.
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(r.steps, (std::vector<std::string>{"copy 4x3"}));
}

TEST(Output, AnUndecodableBodyFailsEvenAPngSaveWithTheDecodersMessage) {
    Recorder r;
    const fs::path dir = fresh_dir("undecodable");
    OutputJob j = job_for(r, dir, {false, true, false});
    // 40 bytes still hold the 8-byte signature and the 25-byte header chunk, so the data is
    // recognised as a PNG and fails later, where the pixels should be.
    j.png.resize(40); // a PNG cut short
    auto result = output_image_blocking(j);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
    EXPECT_FALSE(fs::exists(dir)) << "nothing is created or written";
    EXPECT_TRUE(r.steps.empty());
}

TEST(Output, AnAbsentStampGivesPrefixDotExtensionAndRepeatsGetNumbers) {
    Recorder r;
    const fs::path dir = fresh_dir("stamp");
    OutputJob j = job_for(r, dir, {false, true, false});
    j.stamp = "";
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(output_image_blocking(j));
    // The prefix ends in a space, so one stands before the dot. A repeat adds " (2)" with a space
    // of its own, hence the double space below. Counting starts at 2 because the first file
    // carries no number.
    EXPECT_TRUE(fs::exists(dir / "Corvane Capture .png"));
    EXPECT_TRUE(fs::exists(dir / "Corvane Capture  (2).png"));
    EXPECT_TRUE(fs::exists(dir / "Corvane Capture  (3).png"));
}

TEST(Output, JpegIsFlattenedOntoWhiteWhileTheClipboardGetsTheRgbaImage) {
    Recorder r;
    const fs::path dir = fresh_dir("jpeg");
    OutputJob j = job_for(r, dir, {true, true, false});
    // With alpha 0 everywhere, flattening onto white must give white whatever the gradient's
    // colours are.
    j.png = test_images::png_of(test_images::gradient(8, 8, 0)); // wholly transparent
    j.jpg = true;
    j.jpg_quality = 95;
    RgbaImage copied;
    // Takes the place of the recorder's copy step to keep the image itself; `steps` therefore
    // shows no copy in this test.
    j.services.copy_image = [&](const RgbaImage& img) -> Result<void> {
        copied = img;
        return {};
    };
    ASSERT_TRUE(output_image_blocking(j));
    EXPECT_EQ(copied.pixels[3], 0) << "the clipboard keeps the alpha";
    auto back = decode_image(read_bytes(dir / "Corvane Capture 2026-05-01 09.30.05.jpg"));
    ASSERT_TRUE(back.has_value()) << back.error();
    // JPEG is lossy, so white may come back slightly off 255.
    EXPECT_GE(back->pixels[0], 250);
    EXPECT_GE(back->pixels[1], 250);
    EXPECT_GE(back->pixels[2], 250);
}

TEST(Output, SaveAsOpensTheDialogInTheSaveFolderAndCancelChangesNothing) {
    Recorder r;
    const fs::path dir = fresh_dir("saveas-cancel");
    OutputJob j = job_for(r, dir, {false, true, true});
    ASSERT_TRUE(output_image_blocking(j)) << "a cancel is no failure";
    // The program is brought to the front before the dialog opens, and after a cancel nothing is
    // remembered or revealed.
    EXPECT_EQ(r.steps, (std::vector<std::string>{"front", "dialog"}));
    EXPECT_EQ(r.asked.folder, dir);
    EXPECT_EQ(r.asked.name, "Corvane Capture 2026-05-01 09.30.05.png");
    EXPECT_EQ(r.asked.filter_name, "png");
    EXPECT_EQ(r.asked.extension, "png");
    EXPECT_FALSE(fs::exists(dir)) << "the folder is not created for the dialog";
}

TEST(Output, SaveAsReplacesTheChosenFileInTheFormatOfTheSetting) {
    Recorder r;
    const fs::path dir = fresh_dir("saveas-replace");
    fs::create_directories(dir);
    const fs::path chosen = dir / "mine.png";
    std::ofstream(chosen) << "old";
    r.dialog_answer = chosen;
    OutputJob j = job_for(r, dir, {false, true, true});
    // The format comes from the setting, although the chosen name ends in .png; the name itself is
    // kept.
    j.jpg = true;
    ASSERT_TRUE(output_image_blocking(j));
    auto bytes = read_bytes(chosen);
    ASSERT_GE(bytes.size(), 3u);
    // FF D8 is the marker every JPEG stream starts with.
    EXPECT_EQ(bytes[0], 0xFF) << "JPEG content whatever the typed extension";
    EXPECT_EQ(bytes[1], 0xD8);
    EXPECT_FALSE(fs::exists(dir / "mine (2).png")) << "no numbered name after a confirmed replace";
    EXPECT_EQ(r.steps.back(), "remember mine.png");
}

TEST(Output, AFolderThatCannotBeCreatedFailsTheSave) {
    Recorder r;
    // A regular file sits where a parent folder is needed, so creating "sub" below it has to fail.
    const fs::path blocker = fresh_dir("blocker");
    std::ofstream(blocker) << "a file where the folder should be";
    auto result = output_image_blocking(job_for(r, blocker / "sub", {false, true, false}));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("could not create"), std::string::npos) << result.error();
}

TEST(ColorPick, TheRecentColoursKeepTheNewestFirstWithoutRepeatsAndAtMostTwenty) {
    EXPECT_EQ(normalize_colour("  #ABCDEF "), "#abcdef");
    EXPECT_EQ(normalize_colour("rgb(1, 2, 3)"), "rgb(1, 2, 3)");
    struct Case {
        const char* name;
        std::vector<std::string> before;
        std::string colour;
        std::vector<std::string> after;
    };
    std::vector<std::string> twenty;
    // Pads to two digits, giving "#000000" to "#000019": twenty distinct texts, not a hexadecimal
    // count.
    for (int i = 0; i < 20; ++i) twenty.push_back("#0000" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    std::vector<std::string> dropped = {"#ffffff"};
    // The new colour followed by the first nineteen; "#000019", the last and so the oldest, falls
    // out.
    dropped.insert(dropped.end(), twenty.begin(), twenty.end() - 1);
    const Case cases[] = {
        {"into an empty list", {}, "#abcdef", {"#abcdef"}},
        {"in front", {"#111111", "#222222"}, "#abcdef", {"#abcdef", "#111111", "#222222"}},
        {"a repeat moves to the front", {"#111111", "#abcdef", "#222222"}, "#abcdef", {"#abcdef", "#111111", "#222222"}},
        {"the 21st drops the oldest", twenty, "#ffffff", dropped},
    };
    for (const auto& c : cases) EXPECT_EQ(colors_after_pick(c.before, c.colour), c.after) << c.name;
}

} // namespace
