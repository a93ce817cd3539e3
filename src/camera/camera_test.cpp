// The bubble's texts and the meaning of a failed show.
#include "camera/camera.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <set>

namespace kr {
namespace {

// The expected names are written out by hand, not built with the rule under test, so a change to
// the rule or to a key shows up here.
TEST(CameraTexts, EveryLabelKeyTakesItsTextKey) {
    struct Row {
        const char* label;
        const char* text;
    } rows[] = {
        {"shape", "cam.shape"},
        {"shape.circle", "cam.shapes.circle"},
        {"shape.rounded", "cam.shapes.rounded"},
        {"shape.square", "cam.shapes.square"},
        {"shape.wide", "cam.shapes.wide"},
        {"shape.tall", "cam.shapes.tall"},
        {"size", "cam.size"},
        {"size.s", "cam.sizes.s"},
        {"size.m", "cam.sizes.m"},
        {"size.l", "cam.sizes.l"},
        {"size.xl", "cam.sizes.xl"},
        {"size.hint", "cam.sizeHint"},
        {"mirror", "cam.mirror"},
        {"border", "cam.border"},
        {"key", "cam.key"},
        {"key.off", "cam.keys.off"},
        {"key.green", "cam.keys.green"},
        {"key.blue", "cam.keys.blue"},
        {"key.edges", "cam.keys.edges"},
        {"key.pick", "cam.keys.pick"},
        {"key.weak", "cam.keys.weak"},
        {"key.mid", "cam.keys.mid"},
        {"key.strong", "cam.keys.strong"},
        {"device", "cam.device"},
        {"close", "cam.close"},
        {"tip", "cam.tip"},
    };
    std::set<std::string> keys(std::begin(kCameraLabelKeys), std::end(kCameraLabelKeys));
    // A set drops duplicates, so 26 entries mean that no key is listed twice. With the 26
    // different rows each found in it, the table and the key list match exactly.
    EXPECT_EQ(keys.size(), 26u);
    for (const auto& r : rows) {
        EXPECT_EQ(camera_text_key(r.label), r.text) << r.label;
        EXPECT_TRUE(keys.count(r.label)) << r.label;
    }
}

TEST(CameraTexts, LabelsComeFromTheCataloguesOfTheLanguage) {
    for (const char* lang : {"en", "zh-CN", "ja"}) {
        CameraLabels labels = camera_labels(lang);
        EXPECT_EQ(labels.texts.size(), 26u) << lang;
        // A missing text can surface in two forms: as the "desktop." answer of native_text, or as
        // the bare text key that camera_labels puts in its place. Both are ruled out for each
        // label.
        for (const auto& [key, text] : labels.texts) {
            EXPECT_FALSE(text.empty()) << lang << " " << key;
            EXPECT_EQ(text.find("desktop."), std::string::npos) << lang << " " << key << ": " << text;
            EXPECT_NE(text, camera_text_key(key)) << lang << " " << key << " has no text";
        }
    }
    // One known text per language shows that the catalogue of that language answered and not
    // another one.
    EXPECT_EQ(camera_labels("en").texts.at("size.hint"), "Scroll on the camera to resize");
    EXPECT_EQ(camera_labels("ja").texts.at("close"), "カメラをオフ");
    EXPECT_EQ(camera_labels("zh-CN").texts.at("shape.circle"), "圆形");
}

TEST(CameraTexts, FailedShowsMapToTheirErrorTexts) {
    // "media" and "camera" must not come out: for those two kinds the answer is a fixed word, and
    // just the Failed rows hand their own text on.
    struct Row {
        PlatformError error;
        const char* text;
    } rows[] = {
        {PlatformError::unsupported("media"), "unsupported"},
        {PlatformError::no_permission("camera"), "noCamera"},
        {PlatformError::failed("noDevice"), "noDevice"},
        {PlatformError::failed("badJob"), "badJob"},
        {PlatformError::failed("failed"), "failed"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(camera_show_error(r.error), r.text) << r.error.debug_text();
}

} // namespace
} // namespace kr
