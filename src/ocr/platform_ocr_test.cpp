// The platform operation and the warm-up hook, on the process's shared engines and Debian's models.
#include "base/tasks.h"
#include "ocr/models.h"
#include "ocr/recognize.h"
#include "ocr/test_images.h"
#include "ocr/warm_up.h"
#include "platform/linux/linux_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace kr;

TEST(OcrPlatform, RecognizeTextAnswersLinesOrTheDecodersFailure) {
    LinuxPlatform p;
    auto png = ocr::fixtures::render_text(600, 120, {{20, 60, "Recognised through the platform"}});
    auto lines = p.recognize_text(png);
    ASSERT_TRUE(lines.has_value()) << lines.error().text;
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ((*lines)[0].text, "Recognised through the platform");

    auto big = p.recognize_text(std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a', 0xff, 0xff, 0xff, 0xff, 0x80,
                                                          0, 0, 0, 0, 0, 255, 255, 255, ',', 0, 0, 0, 0, 0xff, 0xff,
                                                          0xff, 0xff, 0, 2, 2, 0x4c, 0x01, 0, ';'});
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error(), PlatformError::failed("image too large"));
}

// The pixbuf loader read a PNG cut short with made-up rows, and the page said no text was found.
TEST(OcrPlatform, APngCutShortFailsWithTheDecodersDescription) {
    LinuxPlatform p;
    auto png = ocr::fixtures::render_text(600, 120, {{20, 60, "Cut short"}});
    png.resize(png.size() * 2 / 3);
    auto lines = p.recognize_text(png);
    ASSERT_FALSE(lines.has_value()) << lines->size() << " lines";
    EXPECT_EQ(lines.error().kind, PlatformError::Kind::Failed);
    EXPECT_FALSE(lines.error().text.empty());
}

TEST(OcrPlatform, TheCapabilityListsTheInstalledModels) {
    LinuxPlatform p;
    EXPECT_EQ(p.platform_capabilities().ocr_langs,
              ocr::installed_ocr_langs(ocr::default_tessdata_dir()));
}

TEST(OcrPlatform, WarmUpMakesTheFirstPassEnginesBeforeAnyRecognition) {
    // Alone (as ctest runs it) the pool starts empty; after the test above it holds one first-pass engine.
    ocr::warm_up_text_recognition();
    tasks::drain();
    std::size_t want = ocr::default_bands().count;
    EXPECT_EQ(ocr::shared_engine_pool().engine_count(), want);
}

TEST(OcrPlatform, AProgramThatQuitsDuringTheWarmUpEndsCleanly) {
    // The warm-up's engines load dictionaries into Tesseract's own cache, a static that the exit destroys.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int ms : {0, 100, 250, 500})
        EXPECT_EXIT(
            {
                ocr::warm_up_text_recognition();
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                std::exit(0);
            },
            testing::ExitedWithCode(0), "")
            << "quit " << ms << " ms into the warm-up";
}
