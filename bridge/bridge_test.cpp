// The bridge's inner parts: argument texts, language sameness, mode files and lines, the waiting routine and
// the warm pipelines (with a stand-in stage, so stalls and crashes can be staged).
#include "detect.h"
#include "languages.h"
#include "modes.h"
#include "pipeline.h"
#include "reply.h"
#include "run_sync.h"
#include "translate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>

namespace cvb {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each refused byte becomes one U+FFFD, while a sequence cut short at the end gives a single one:
// E2 82 turns into one replacement, but the surrogate ED A0 80 into three. Well-formed text passes
// unchanged.
TEST(BridgeText, InvalidUtf8BecomesReplacementCharacters) {
    // Literals are split after some escapes because a hex escape takes in every hex digit that
    // follows: "\xFFb" would be read as one oversized character.
    const struct {
        std::string in, out;
    } rows[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong: each byte is refused
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\xE2\x82", "\xEF\xBF\xBD"},                          // cut short: one replacement
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // past U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& r : rows) EXPECT_EQ(repair_utf8(r.in), r.out) << r.in;
    // A null argument is read as an empty text, so code past this point has no null to handle.
    EXPECT_EQ(read_text(nullptr), "");
}

TEST(BridgeText, RepliesAreCompactAndAlwaysText) {
    char* reply = make_reply({{"ok", true}, {"text", "x\xFFy"}});
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply), "{\"ok\":true,\"text\":\"x\xEF\xBF\xBDy\"}");
    // The reply is allocated with malloc's family, so it is released with free and not with
    // delete.
    std::free(reply);
}

// The primary codes decide: two- and three-letter forms match, letter case is ignored, and "_"
// separates like "-". Chinese is the exception, where the script counts: plain "zh" equals
// "zh-Hans", but neither "zh-Hans" nor "zh-TW" equals "zh-Hant".
TEST(BridgeLanguages, SameLanguageIgnoresRegionsButNotChineseScripts) {
    const struct {
        const char *a, *b;
        bool same;
    } rows[] = {
        {"en-US", "en-GB", true}, {"pt-BR", "pt-PT", true}, {"sr-Latn", "sr-Cyrl", true},
        {"zh", "zh-Hans", true},  {"zh-Hans", "zh-Hant", false}, {"zh-TW", "zh-Hant", false},
        {"en", "eng", true},      {"en", "es", false},      {"", "", true},
        {"", "en", false},        {"AUTO", "auto", true},   {"en_US", "en", true},
    };
    for (const auto& r : rows) EXPECT_EQ(same_language(r.a, r.b), r.same) << r.a << " / " << r.b;
}

// Short phrases, where CLD2 is never sure: the script, common words and the interface language decide.
TEST(BridgeDetect, ShortTextsAreToldByScriptWordsAndTheInterfaceLanguage) {
    const struct {
        const char *text, *lang, *want;
    } rows[] = {
        {"I like coffee.", "en_US.UTF-8", "en"},
        {"I like coffee.", "zh_CN.UTF-8", "en"},
        {"Hello", "C", "en"},
        {"Me gusta el café.", "en_US.UTF-8", "es"},
        {"Hola", "C", "es"},
        {"¿Dónde está?", "C", "es"},
        {"J'aime le café.", "en_US.UTF-8", "fr"},
        {"Bonjour", "C", "fr"},
        {"Danke schön", "C", "de"},
        {"我喜欢咖啡。", "en_US.UTF-8", "zh-Hans"},
        {"你好", "C", "zh-Hans"},
        {"我們喜歡咖啡", "en_US.UTF-8", "zh-Hant"}, // CLD2 is sure of this one
        {"珈琲", "ja_JP.UTF-8", "ja"},
        {"珈琲", "zh_TW.UTF-8", "zh-Hant"},
        {"コーヒーが好きです。", "en_US.UTF-8", "ja"},
        {"こんにちは", "C", "ja"},
        {"ありがとう", "en_US.UTF-8", "ja"},
        {"안녕", "C", "ko"},
        // Nothing in the words: the interface language when it writes the same script, else no answer.
        {"Kaffee", "de_DE.UTF-8", "de"},
        {"Kaffee", "ja_JP.UTF-8", ""},
        {"ok", "C", ""},
        {"Привет", "ru_RU.UTF-8", "ru"},
        {"Привет", "en_US.UTF-8", ""},
        {"12345 67890", "en_US.UTF-8", ""},
        {"", "en_US.UTF-8", ""},
    };
    // These variables take precedence over LANG, so a value inherited from the developer's session
    // would override the rows.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(name);
    const char* saved = std::getenv("LANG");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string lang = saved ? saved : "";
    for (const auto& r : rows) {
        setenv("LANG", r.lang, 1);
        EXPECT_EQ(detect_language(r.text), r.want) << r.text << " under " << r.lang;
    }
    // The environment belongs to the whole process, so LANG is put back for the tests that follow,
    // or unset if it was not there before.
    if (saved) setenv("LANG", lang.c_str(), 1); else unsetenv("LANG");
}

// LANGUAGE wins over LC_ALL, which wins over LANG. Only the first entry of a LANGUAGE list counts
// ("fr:en" gives "fr"), whatever follows "." or "@" is dropped, and C and POSIX name no language.
// For Chinese the region selects the script, so zh_TW becomes "zh-Hant".
TEST(BridgeDetect, TheInterfaceLanguageComesFromTheSessionsLocaleVariables) {
    const struct {
        const char *language, *lc_all, *lang, *want;
    } rows[] = {
        {"", "", "zh_TW.UTF-8", "zh-Hant"}, {"", "", "zh_CN.UTF-8", "zh-Hans"}, {"", "", "de_DE@euro", "de"},
        {"fr:en", "", "de_DE.UTF-8", "fr"}, {"", "es_ES.UTF-8", "de_DE.UTF-8", "es"}, {"", "", "C.UTF-8", ""},
        {"", "", "POSIX", ""},              {"", "", "", ""},
    };
    unsetenv("LC_MESSAGES");
    const char* saved = std::getenv("LANG");
    const std::string lang = saved ? saved : "";
    for (const auto& r : rows) {
        // An empty cell means the variable is unset, not set to an empty text, so nothing carries
        // over from the row before.
        for (auto [name, value] : {std::pair{"LANGUAGE", r.language}, {"LC_ALL", r.lc_all}, {"LANG", r.lang}})
            if (*value) setenv(name, value, 1); else unsetenv(name);
        EXPECT_EQ(session_language(), r.want) << r.language << "|" << r.lc_all << "|" << r.lang;
    }
    for (const char* name : {"LANGUAGE", "LC_ALL"}) unsetenv(name);
    if (saved) setenv("LANG", lang.c_str(), 1); else unsetenv("LANG");
}

// Both codes are brought to three letters, so "en-es" and "eng-spa" yield the same keys. A region
// may follow the target after "_", but must not be empty. Names with three parts, one-letter codes
// or capitals in the language code are refused.
TEST(BridgeModes, NamesAreTwoLanguageCodesWithAnOptionalRegion) {
    const struct {
        const char* name;
        bool ok;
        const char *source, *target, *region;
    } rows[] = {
        {"eng-spa", true, "eng", "spa", ""},   {"en-es", true, "eng", "spa", ""},
        {"spa-eng_US", true, "spa", "eng", "US"}, {"fr-es", true, "fra", "spa", ""},
        {"eco-es-fr", false, "", "", ""},      {"eng", false, "", "", ""},
        {"eng-spa_", false, "", "", ""},       {"e-spa", false, "", "", ""},
        {"ENG-spa", false, "", "", ""},
    };
    for (const auto& r : rows) {
        auto m = mode_from_name(r.name);
        // This has to be a fatal assertion: after it, an empty result can only belong to a row
        // that expects refusal, and the next line skips those before the fields are read.
        ASSERT_EQ(m.has_value(), r.ok) << r.name;
        if (!m) continue;
        EXPECT_EQ(m->source_key, r.source) << r.name;
        EXPECT_EQ(m->target_key, r.target) << r.name;
        EXPECT_EQ(m->target_region, r.region) << r.name;
    }
}

TEST(BridgeModes, RegionVariantServesItsRegionAndPlainPairServesTheRest) {
    std::vector<ModeFile> modes;
    for (auto name : {"spa-eng", "spa-eng_US", "eng-spa"}) {
        auto m = mode_from_name(name);
        m->path = std::string(name) + ".mode";
        modes.push_back(*m);
    }
    // Both Spanish to English modes fit "en-US", and the one naming that region is preferred. For
    // "en-GB" the US variant does not qualify, so the plain pair is used, as it is when no region
    // is asked for.
    EXPECT_EQ(find_mode(modes, "es", "en-US")->name, "spa-eng_US");
    EXPECT_EQ(find_mode(modes, "es", "en-GB")->name, "spa-eng");
    EXPECT_EQ(find_mode(modes, "es", "en")->name, "spa-eng");
    EXPECT_EQ(find_mode(modes, "en", "es")->name, "eng-spa");
    EXPECT_FALSE(find_mode(modes, "en", "ja"));
    EXPECT_FALSE(find_mode(modes, "", "es"));
}

// A line is split at single pipes into stages, each a list of arguments. Single quotes keep spaces
// together, "$1" becomes "-n", and "$2" vanishes without leaving an empty argument. One final
// newline is accepted. Other shell syntax, an empty stage or an empty line refuses the whole line;
// "$10" is refused too, not read as "$1" followed by 0.
TEST(BridgeModes, ModeLinesAreReadWithoutAShell) {
    const struct {
        const char* line;
        bool ok;
        std::vector<Stage> stages;
    } rows[] = {
        {"lt-proc 'a b.bin' | apertium-tagger -g $2 'x.prob' | lt-proc $1 'g.bin'\n", true,
         {{"lt-proc", "a b.bin"}, {"apertium-tagger", "-g", "x.prob"}, {"lt-proc", "-n", "g.bin"}}},
        {"a -b c=d/e.f", true, {{"a", "-b", "c=d/e.f"}}},
        {"a; rm -rf x", false, {}},
        {"a && b", false, {}},
        {"a > out", false, {}},
        {"a `id`", false, {}},
        {"a $(id)", false, {}},
        {"a $HOME", false, {}},
        {"a $10", false, {}},
        {"a \"q\"", false, {}},
        {"a 'unterminated", false, {}},
        {"a || b", false, {}},
        {"| a", false, {}},
        {"a |", false, {}},
        {"a\nb", false, {}},
        {"a *", false, {}},
        {"", false, {}},
    };
    for (const auto& r : rows) {
        auto parsed = parse_mode_line(r.line);
        // The parsed value is only dereferenced for rows that expect success, so a wrongly refused
        // line must end the test here.
        ASSERT_EQ(parsed.has_value(), r.ok) << r.line;
        if (parsed) {
            EXPECT_EQ(*parsed, r.stages) << r.line;
        }
    }
}

TEST(BridgeWait, AnswerWithinTheLimitIsReturned) {
    auto v = run_sync<int>(1s, [] { return 7; });
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 7);
}

TEST(BridgeWait, TimeOutCancelsAndDropsTheLateAnswer) {
    std::atomic<bool> cancelled{false};
    // The gate is shared because the work can outlive both the call and this test's stack frame.
    // The work therefore holds its own reference and touches no local variable.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    // The work cannot finish before the gate opens, and only the cancel callback opens it, so the
    // 50 ms limit must run out first.
    auto v = run_sync<int>(
        50ms,
        [gate] {
            while (!*gate) std::this_thread::sleep_for(1ms);
            return 1;
        },
        [&] {
            cancelled = true;
            *gate = true; // the late answer arrives after the caller has gone
        });
    EXPECT_FALSE(v);
    // Checked straight after the return, so the cancel callback must have run before run_sync gave
    // up. That is also what allows the callback to capture locals by reference.
    EXPECT_TRUE(cancelled);
}

// A data folder with mode files that run the stand-in stage.
class BridgeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("kr-bridge-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left, so stale mode files
        // cannot add pairs.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "apertium" / "modes");
        setenv("XDG_DATA_HOME", m_dir.c_str(), 1);
        // Points the system folders at nothing, so the only pairs in reach are those a test writes
        // itself.
        setenv("XDG_DATA_DIRS", "/nonexistent", 1);
    }
    void TearDown() override {
        // The pipelines live in one process-wide instance. Without this, a warm one would survive
        // into the next test, and its stages would outlast the folder removed below.
        Pipelines::instance().stop_all();
        fs::remove_all(m_dir);
    }
    void mode(const std::string& name, const std::string& line) {
        // The stream is a temporary, so the file is flushed and closed by the end of the statement
        // and complete before the next translate call reads it.
        std::ofstream(m_dir / "apertium" / "modes" / (name + ".mode")) << line;
    }
    fs::path m_dir;
};

const std::string kStage = KR_FAKE_STAGE;

// With only en-es present, "ja" is no mode's source and "ja" is no mode's target, which gives the
// two one-sided errors. Adding fr-de makes "de" a known target while "en" is already a known
// source, so en to de then fails as a pairing. The new file has to be noticed without a restart.
TEST_F(BridgeFixture, MissingPairsAreToldApartBySide) {
    mode("en-es", kStage + " --echo");
    const Limits quick{1s, 5s};
    EXPECT_EQ(translate("hi", "ja", "es", "", quick)["code"], "unsupportedSourceLanguage");
    EXPECT_EQ(translate("hi", "en", "ja", "", quick)["code"], "unsupportedTargetLanguage");
    mode("fr-de", kStage + " --echo");
    EXPECT_EQ(translate("hi", "en", "de", "", quick)["code"], "unsupportedLanguagePairing");
    EXPECT_EQ(translate("  \n", "en", "es", "", quick)["code"], "nothingToTranslate");
    EXPECT_EQ(translate_status("en", "es", quick), 2);
    EXPECT_EQ(translate_status("en", "de", quick), 0);
}

TEST_F(BridgeFixture, ShellSyntaxInAModeIsAnInternalErrorAndRunsNothing) {
    // This file would appear if the part after the semicolon were ever run by a shell.
    const fs::path marker = m_dir / "ran";
    mode("en-es", kStage + " --echo; touch " + marker.string());
    auto reply = translate("hi", "en", "es", "", {1s, 5s});
    EXPECT_EQ(reply["code"], "internalError");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(BridgeFixture, StageThatDiesReportsItsLastErrorLine) {
    mode("en-es", kStage + " --die");
    auto reply = translate("hi", "en", "es", "", {1s, 5s});
    EXPECT_EQ(reply["code"], "internalError");
    EXPECT_EQ(reply["detail"], "boom: stage broke");
    EXPECT_EQ(reply["from"], "en");
    EXPECT_EQ(reply["to"], "es");
}

TEST_F(BridgeFixture, AStageThatAbortsIsAFailureWithItsReasonNotAnEmptyTranslation) {
    // The stages after the one that aborted flush an empty record when their input ends: that is no answer.
    const struct {
        const char* name;
        std::string line;
        const char* detail;
    } rows[] = {
        {"aborts before reading", kStage + " --abort-on-start | " + kStage + " --flush-at-end",
         "  what():  locale::facet::_S_create_c_locale name not valid"},
        {"exits non-zero", kStage + " --die | " + kStage + " --flush-at-end", "boom: stage broke"},
    };
    for (const auto& r : rows) {
        mode("en-es", r.line);
        auto reply = translate("hi", "en", "es", "", {1s, 5s});
        EXPECT_EQ(reply["ok"], false) << r.name << ": " << reply.dump();
        EXPECT_EQ(reply["code"], "internalError") << r.name;
        EXPECT_EQ(reply["detail"], r.detail) << r.name;
        // Every row rewrites the same mode file, so the pipelines are stopped to give the next row
        // freshly started stages.
        Pipelines::instance().stop_all();
    }
}

TEST_F(BridgeFixture, StagesRunInCUtf8WhateverTheUsersLocale) {
    mode("en-es", kStage + " --locale");
    const char* saved = std::getenv("LANG");
    const std::string lang = saved ? saved : "";
    // Both variables name locales other than the one the stages must see, and neither may show in
    // the reply. They are set before the first translation because a process gets its environment
    // when it starts.
    setenv("LANG", "de_DE.UTF-8", 1);
    setenv("LC_MESSAGES", "xx_YY.UTF-8", 1);
    auto reply = translate("hi", "en", "es", "", {1s, 5s});
    unsetenv("LC_MESSAGES");
    if (saved) setenv("LANG", lang.c_str(), 1); else unsetenv("LANG");
    EXPECT_EQ(reply["text"], "C.UTF-8 - -") << reply.dump();
}

// The pairs installed on the system, with the user's locale named but not generated on this machine.
TEST_F(BridgeFixture, RealPairsTranslateUnderALocaleThatIsNotGeneratedAndKeepWordsWithoutATranslation) {
    // Undoes the fixture's setting to bring the installed pairs back; the user's data folder
    // remains the empty fixture one.
    setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    // LC_ALL overrides every other locale variable, so a stage that inherited it would try to use
    // a locale the machine may lack.
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    const struct {
        const char* text;
        const char* want;
    } rows[] = {{"hello world", "hola Mundo"}, {"will", "will"}};
    // "will" has to come back as the plain word, with no unknown-word mark and not as an empty
    // text.
    for (const auto& r : rows) {
        auto reply = translate(r.text, "en", "es", "", {5s, 60s});
        EXPECT_EQ(reply["ok"], true) << r.text << ": " << reply.dump();
        EXPECT_EQ(reply["text"], r.want) << reply.dump();
    }
    unsetenv("LC_ALL");
}

TEST_F(BridgeFixture, WarmPipelineAnswersEachCallWithItsOwnText) {
    mode("en-es", kStage + " --echo");
    for (auto text : {"first text", "second text", "third"}) {
        auto reply = translate(text, "en", "es", "", {1s, 5s});
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["text"], text);
    }
    // One pipeline after three calls shows that it was reused, which makes the text checks above
    // meaningful: an answer left over from an earlier call would have surfaced there.
    EXPECT_EQ(Pipelines::instance().count(), 1u);
}

TEST_F(BridgeFixture, TimedOutCallNeverHandsItsLateAnswerToTheNextCall) {
    mode("en-es", kStage + " --slow-on first 1500");
    // The stage holds back its answer to "first" for 1500 ms, well past the 300 ms limit, so the
    // call times out while the answer is still on its way.
    auto late = translate("first text", "en", "es", "", {1s, 300ms});
    EXPECT_EQ(late["code"], "failed");
    EXPECT_EQ(late["detail"], "timeout");
    // A reused pipeline would answer this call with "first text" once its delay ran out.
    auto next = translate("second text", "en", "es", "", {1s, 5s});
    // The 5 s limit of this call outlasts the 1.5 s delay, so a stale answer would arrive in time
    // to be caught here.
    EXPECT_EQ(next["text"], "second text") << next.dump();
}

TEST_F(BridgeFixture, StalledStageTimesOutAndIsKilled) {
    mode("en-es", kStage + " --stall");
    auto reply = translate("hi", "en", "es", "", {1s, 200ms});
    EXPECT_EQ(reply["detail"], "timeout");
    // The stalled stage's processes go away with it.
    for (int i = 0; i < 200 && Pipelines::instance().count() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Pipelines::instance().count(), 0u);
}

TEST_F(BridgeFixture, IdlePipelinesAreStoppedAndTheirProcessesReaped) {
    mode("en-es", kStage + " --echo");
    // The limit is set on the shared instance and therefore outlasts this test unless it is reset,
    // as the last line does.
    Pipelines::instance().set_idle_limit(1s);
    ASSERT_EQ(translate("hi", "en", "es", "", {1s, 5s})["ok"], true);
    auto p = Pipelines::instance().acquire((m_dir / "apertium/modes/en-es.mode").string(), {});
    // The process ids are copied while the pipeline is held, since they are needed after it has
    // gone. The hold is then dropped so that the test itself does not keep the pipeline in use.
    const auto pids = p->pids();
    p.reset();
    ASSERT_FALSE(pids.empty());
    // The reaper forgets the pipeline first and reaps its stages right after, outside its lock.
    auto stages_left = [&] {
        // Signal 0 sends nothing and only asks whether the process exists. It also succeeds for
        // one that has exited but has not been waited for, so a count of zero proves that the
        // stages were reaped and not merely ended.
        return std::count_if(pids.begin(), pids.end(), [](pid_t pid) { return ::kill(pid, 0) == 0; });
    };
    // Waits up to about 5 s (500 times 10 ms) for an idle limit of 1 s, and for both conditions,
    // because an empty count alone can come before the reaping.
    for (int i = 0; i < 500 && (Pipelines::instance().count() > 0 || stages_left() > 0); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Pipelines::instance().count(), 0u);
    EXPECT_EQ(stages_left(), 0);
    Pipelines::instance().set_idle_limit(std::chrono::minutes(5));
}

} // namespace
} // namespace cvb
