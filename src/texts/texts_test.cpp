/*
 * Checks the choice of language and the lookup of texts against the built-in catalogues. The
 * language tests change the environment of the whole process, so they share a fixture that saves
 * the four locale variables and restores them after each test. The lookup tests pass their
 * language directly and do not depend on it. Expected wording is written out in full, so an edit
 * to one of these catalogue texts has to be made here as well. The last test starts lookups from
 * many threads at once.
 */
#include "texts/texts.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kr {
namespace {

// The arrays of values in the fixture and the cases are matched to these names by index, so the
// order must stay the same in all of them.
constexpr std::array<const char*, 4> kLocaleVars{"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Runs each case with exactly the given locale variables set, and puts the caller's back afterwards.
class SystemLanguage : public ::testing::Test {
  protected:
    // Copies each value, since the pointer from getenv may not survive the setenv calls that
    // follow. An absent optional records a variable that was unset, which is not the same as one
    // set to "".
    void SetUp() override {
        for (std::size_t i = 0; i < kLocaleVars.size(); ++i) {
            const char* v = std::getenv(kLocaleVars[i]);
            m_saved[i] = v ? std::optional<std::string>(v) : std::nullopt;
        }
    }
    // A variable that was unset before is removed again, not left behind as an empty one.
    void TearDown() override {
        for (std::size_t i = 0; i < kLocaleVars.size(); ++i)
            set(kLocaleVars[i], m_saved[i]);
    }
    // The 1 makes setenv overwrite a value that is already there; without it a case would keep the
    // value of the one before.
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Writes all four variables for each case, so nothing from the caller's shell or from the
    // previous case shows through.
    static void use(std::array<std::optional<std::string>, 4> values) {
        for (std::size_t i = 0; i < kLocaleVars.size(); ++i)
            set(kLocaleVars[i], values[i]);
    }

  private:
    std::array<std::optional<std::string>, 4> m_saved;
};

// In `env`, an absent value means unset and "" means set but empty. The code under test has to
// skip both, so both appear in the cases.
struct LanguageCase {
    const char* name;
    const char* setting;
    std::array<std::optional<std::string>, 4> env; // LANGUAGE, LC_ALL, LC_MESSAGES, LANG
    const char* expected;
};

// Where the setting is not "auto", the system is given a language that would lead to another
// answer, so reading the environment by mistake would fail the case.
TEST_F(SystemLanguage, UiLanguageResolvesSettingAndSystemLikeTheCatalogueRule) {
    const std::optional<std::string> none;
    // In ":zh_TW:ja" the empty first entry is skipped and "zh_TW" decides, by its first two
    // letters. "C" is too short to match and "POSIX" has neither prefix, so both end as English.
    // "Auto" and "ZH" are taken as ordinary settings, which match nothing because case counts.
    const LanguageCase cases[] = {
        {"auto with Traditional Chinese of Hong Kong", "auto", {none, none, none, "zh_HK.UTF-8"}, "zh-CN"},
        {"auto with Simplified Chinese", "auto", {none, none, none, "zh_CN.UTF-8"}, "zh-CN"},
        {"auto with Japanese", "auto", {none, none, none, "ja_JP.UTF-8"}, "ja"},
        {"auto with Korean", "auto", {none, none, none, "ko_KR.UTF-8"}, "en"},
        {"auto with French", "auto", {none, none, none, "fr_FR.UTF-8"}, "en"},
        {"auto with the C locale", "auto", {none, none, none, "C"}, "en"},
        {"auto with POSIX", "auto", {none, none, none, "POSIX"}, "en"},
        {"auto with nothing set", "auto", {none, none, none, none}, "en"},
        {"auto with only empty values", "auto", {"", "", "", ""}, "en"},
        {"LANGUAGE comes first", "auto", {"ja:en", "zh_CN.UTF-8", none, "en_US.UTF-8"}, "ja"},
        {"LANGUAGE's first non-empty entry counts",
         "auto",
         {":zh_TW:ja", none, none, "en_US.UTF-8"},
         "zh-CN"},
        {"LC_ALL before LC_MESSAGES and LANG", "auto", {none, "ja_JP.UTF-8", "zh_CN.UTF-8", "en_US"}, "ja"},
        {"LC_MESSAGES before LANG", "auto", {none, none, "zh_CN.UTF-8", "ja_JP.UTF-8"}, "zh-CN"},
        {"an empty LC_ALL is skipped", "auto", {none, "", none, "ja_JP"}, "ja"},
        {"setting en ignores the system", "en", {none, none, none, "ja_JP.UTF-8"}, "en"},
        {"setting ja", "ja", {none, none, none, "en_US.UTF-8"}, "ja"},
        {"setting zh-CN", "zh-CN", {none, none, none, "en_US.UTF-8"}, "zh-CN"},
        {"setting zh-Hant-TW is Chinese", "zh-Hant-TW", {none, none, none, "en_US"}, "zh-CN"},
        {"unknown setting de is English, not the system", "de", {none, none, none, "ja_JP.UTF-8"}, "en"},
        {"the comparison is case-sensitive", "ZH", {none, none, none, "ja_JP.UTF-8"}, "en"},
        {"Auto is not auto", "Auto", {none, none, none, "ja_JP.UTF-8"}, "en"},
        {"one byte is too short", "j", {none, none, none, "ja_JP.UTF-8"}, "en"},
        {"empty setting", "", {none, none, none, "ja_JP.UTF-8"}, "en"},
    };
    for (const auto& c : cases) {
        use(c.env);
        EXPECT_EQ(ui_language(c.setting), c.expected) << c.name;
    }
}

// The web views get this list: its first entry must give the UI language the core gives, or window titles and
// tray would speak one language and the pages another.
TEST_F(SystemLanguage, WebLanguageListIsOrderedBcp47AndLeadsToTheCoresLanguage) {
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        std::array<std::optional<std::string>, 4> env; // LANGUAGE, LC_ALL, LC_MESSAGES, LANG
        std::vector<std::string> expected;
    };
    // The list "zh_TW::ja_JP:zh_TW" with LANG "ja_JP.UTF-8" yields four raw entries once the empty
    // one is skipped. As tags, the last two repeat earlier ones, which leaves "zh-TW" and "ja-JP".
    // Of LC_ALL, LC_MESSAGES and LANG only the first non-empty one is used, so "ja-JP" is absent
    // from the second case.
    const Case cases[] = {
        {"LANGUAGE over LANG", {"ja", none, none, "en_US.UTF-8"}, {"ja", "en-US"}},
        {"LC_MESSAGES over LANG", {none, none, "en_US.UTF-8", "ja_JP.UTF-8"}, {"en-US"}},
        {"LANG alone", {none, none, none, "ja_JP.UTF-8"}, {"ja-JP"}},
        {"a LANGUAGE list, empty entries skipped, duplicates once",
         {"zh_TW::ja_JP:zh_TW", none, none, "ja_JP.UTF-8"},
         {"zh-TW", "ja-JP"}},
        {"modifier and encoding dropped", {none, "sr_RS.UTF-8@latin", none, none}, {"sr-RS"}},
        {"C is English", {none, none, none, "C.UTF-8"}, {"en"}},
        {"POSIX is English", {none, "POSIX", none, "ja_JP.UTF-8"}, {"en"}},
        {"nothing set", {none, none, none, none}, {"en"}},
        {"only empty values", {"", "", "", ""}, {"en"}},
    };
    for (const auto& c : cases) {
        use(c.env);
        EXPECT_EQ(preferred_languages(), c.expected) << c.name;
        // One side sees a tag and the other a raw locale, but only the first two letters matter:
        // "zh-TW" and "zh_TW" both give "zh-CN". For "C.UTF-8" the tag is "en", while the raw form
        // matches no prefix and ends as English too.
        EXPECT_EQ(ui_language(preferred_languages().front()), ui_language("auto")) << c.name;
    }
}

// `expected` is either the catalogue's wording or the key with "desktop." in front, which is how a
// miss in all the catalogues shows.
struct TextCase {
    const char* name;
    const char* lang;
    const char* key;
    const char* expected;
};

TEST(NativeText, LooksUpWithFallbacksAndAnswersTheKeyWhenNothingMatches) {
    // `cam.shape` is a text and `cam.shapes` a group, so "cam.shape.circle" fails while
    // "cam.shapes.circle" is found. A doubled, leading or trailing dot leaves an empty segment,
    // which ends the walk; an empty key does the same, since "desktop." ends in a dot. "zh" reads
    // English because only the exact "zh-CN" selects the Chinese catalogue.
    const TextCase cases[] = {
        {"English window title", "en", "window.settings", "Corvane Capture · Preferences"},
        {"Japanese window title", "ja", "window.settings", "Corvane Capture · 環境設定"},
        {"Chinese window title", "zh-CN", "window.settings", "Corvane Capture · 偏好设置"},
        {"an unknown language reads English", "de", "window.settings", "Corvane Capture · Preferences"},
        {"an empty language reads English", "", "tray.quit", "Quit"},
        {"zh (not zh-CN) reads English", "zh", "tray.quit", "Quit"},
        {"placeholders come back unfilled", "en", "tray.update", "Update to {v} (restarts)"},
        {"a missing key is the full key", "en", "tray.nothing", "desktop.tray.nothing"},
        {"a missing key in Japanese too", "ja", "tray.nothing", "desktop.tray.nothing"},
        {"a missing key in Chinese too", "zh-CN", "tray.nothing", "desktop.tray.nothing"},
        {"a group is not a text", "en", "tray", "desktop.tray"},
        {"below a text there is nothing", "en", "cam.shape.circle", "desktop.cam.shape.circle"},
        {"a nested text", "en", "cam.shapes.circle", "Circle"},
        {"two dots never match", "en", "cam..shape", "desktop.cam..shape"},
        {"a leading dot never matches", "en", ".tray.quit", "desktop..tray.quit"},
        {"a trailing dot never matches", "en", "tray.quit.", "desktop.tray.quit."},
        {"an empty key", "en", "", "desktop."},
        {"desktop is not part of the key", "en", "desktop.tray.quit", "desktop.desktop.tray.quit"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(native_text(c.lang, c.key), c.expected) << c.name;
}

// The texts the core shows itself, in all three languages: a catalogue edit that loses one shows up here.
struct CoreText {
    // The columns run English, Chinese, Japanese, which is not the order of the language enum;
    // keep to it when adding a row.
    const char* key;
    const char* en;
    const char* zh;
    const char* ja;
};

// Compares the exact wording and not just presence: a text lost from the Japanese or Chinese
// catalogue would still come back, in English, through the fallback.
TEST(NativeText, CatalogueHoldsTheCoresOwnTextsInEveryLanguage) {
    // Placeholders such as {v}, {n} and {status} are part of the expected strings, so a
    // translation that drops or renames one fails here.
    const CoreText cases[] = {
        {"window.settings", "Corvane Capture · Preferences", "Corvane Capture · 偏好设置",
         "Corvane Capture · 環境設定"},
        {"window.input", "Look Up", "查词", "単語を調べる"},
        {"window.account", "Corvane Capture · Account", "Corvane Capture · 账号",
         "Corvane Capture · アカウント"},
        {"window.image", "Corvane Capture · Translate Image", "Corvane Capture · 图片翻译",
         "Corvane Capture · 画像翻訳"},
        {"window.feedback", "Corvane Capture · Feedback", "Corvane Capture · 问题反馈",
         "Corvane Capture · フィードバック"},
        {"window.pins", "Corvane Capture · Pin Library", "Corvane Capture · 贴图库",
         "Corvane Capture · ピン画像ライブラリ"},
        {"window.frame", "Corvane Capture · Framed Screenshot", "Corvane Capture · 带壳截图",
         "Corvane Capture · フレーム付きスクリーンショット"},
        {"window.video", "Corvane Capture · Video Player", "Corvane Capture · 视频播放",
         "Corvane Capture · 動画プレーヤー"},
        {"window.convert", "Corvane Capture · Convert Video", "Corvane Capture · 视频转换",
         "Corvane Capture · 動画変換"},
        {"tray.settings", "Preferences…", "偏好设置…", "環境設定…"},
        {"tray.signIn", "Sign in…", "登录…", "ログイン…"},
        {"tray.update", "Update to {v} (restarts)", "更新到 {v}（重启后生效）",
         "{v} にアップデート（再起動後に反映）"},
        {"tray.updating", "Downloading update… {n}%", "正在下载更新… {n}%",
         "アップデートをダウンロード中… {n}%"},
        {"tray.pinsThrough", "Make Pins Clickable Again", "让贴图重新接鼠标（关掉穿透）",
         "ピン画像のクリック透過をオフ"},
        {"tray.recordStop", "Stop Recording {t}", "停止录屏 {t}", "画面収録を停止 {t}"},
        {"tray.audioStop", "Stop Audio Recording {t}", "停止录音 {t}", "録音を停止 {t}"},
        {"tray.recPaused", "(paused)", "（已暂停）", "（一時停止中）"},
        {"err.network", "Can't reach the server. Check your network.", "连不上服务器，请检查网络",
         "サーバーに接続できません。ネットワークを確認してください"},
        {"err.http", "Unexpected server response (HTTP {status})", "服务器返回异常（HTTP {status}）",
         "サーバーから異常な応答がありました（HTTP {status}）"},
        {"err.code", "Request failed ({code})", "请求失败（{code}）", "リクエストに失敗しました（{code}）"},
        {"err.signIn", "Please sign in first", "请先登录", "先にログインしてください"},
        {"err.expired", "Your session has expired. Please sign in again.", "登录已失效，请重新登录",
         "ログインの有効期限が切れました。もう一度ログインしてください"},
        {"video.videoFiles", "Videos", "视频", "動画"},
        {"video.subtitleFiles", "Subtitles", "字幕", "字幕"},
        {"video.appName", "Video Player", "视频播放", "動画プレーヤー"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(native_text("en", c.key), c.en) << c.key;
        EXPECT_EQ(native_text("zh-CN", c.key), c.zh) << c.key;
        EXPECT_EQ(native_text("ja", c.key), c.ja) << c.key;
    }
}

// Apart from two English texts, this checks that labels exist without fixing their wording. A loss
// shows in one of two ways: as the full key when no catalogue has the text, or as the English text
// when only the asked language lacks it.
TEST(NativeText, CameraBubbleLabelsExistInEveryLanguage) {
    const char* keys[] = {
        "cam.shape",       "cam.shapes.circle", "cam.shapes.rounded", "cam.shapes.square", "cam.shapes.wide",
        "cam.shapes.tall", "cam.size",          "cam.sizes.s",        "cam.sizes.m",       "cam.sizes.l",
        "cam.sizes.xl",    "cam.sizeHint",      "cam.mirror",         "cam.border",        "cam.key",
        "cam.keys.off",    "cam.keys.green",    "cam.keys.blue",      "cam.keys.edges",    "cam.keys.pick",
        "cam.keys.weak",   "cam.keys.mid",      "cam.keys.strong",    "cam.device",        "cam.close",
        "cam.tip"};
    EXPECT_EQ(native_text("en", "cam.keys.edges"), "Use the color around the edges");
    EXPECT_EQ(native_text("en", "cam.tip"),
              "Drag to move · scroll to resize · right-click for shape and background");
    for (const char* key : keys)
        for (const char* lang : {"en", "zh-CN", "ja"}) {
            const std::string text = native_text(lang, key);
            EXPECT_FALSE(text.starts_with("desktop.")) << lang << " " << key;
            // A lookup that fell back returns the English text, so an equal result means a missing
            // or untranslated entry. This also requires each label to differ from the English one,
            // even short ones such as `cam.sizes.s`.
            if (std::string_view(lang) != "en") {
                EXPECT_NE(text, native_text("en", key)) << lang << " " << key;
            }
        }
}

TEST(NativeText, ConcurrentFirstLookupsAllSeeTheSameText) {
    // The first lookup of each language parses its document; racing first lookups must not see half a tree.
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector never reallocates under them; each thread
    // writes only its own element, and no lock is needed.
    std::vector<std::string> seen(24);
    // 24 threads over three languages make eight racing lookups for each.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] {
            // `i % 3` picks the language, so thread 4 asks for "ja". The `expected` array below is
            // indexed the same way and must keep this order.
            const char* langs[] = {"en", "ja", "zh-CN"};
            seen[i] = native_text(langs[i % 3], "tray.quit");
        });
    // The joins must come before the checks: they make each thread's write visible here.
    for (auto& t : threads)
        t.join();
    const std::array<const char*, 3> expected{"Quit", "終了", "退出"};
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], expected[i % 3]) << i;
}

} // namespace
} // namespace kr
