// The scrolling capture over real documents: manuals and man pages in a WebKit view, source files in a GTK
// text view, with pinned bars, a fixed sidebar, blank stretches (one taller than the view), a dark theme, a
// bar that pins half a pixel off, wheel clicks of half and twice WebKit's size and smooth scrolling. Each
// result must be the whole document as it renders in one tall view, reached to its end.
#include "long/testing/doc_rig.h"

#include "e2e/app_fixture.h"
#include "long/session.h"
#include "shortcuts/testing/fake_backend.h"
#include "snip/commands.h"
#include "snip/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

using namespace kr;
using namespace kr::e2e;

namespace {

class LongDocs : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        fakes::install_fake_hotkeys(app->hotkeys());
        ASSERT_TRUE(register_snip_commands(*app));
        ASSERT_TRUE(register_long_commands(*app));
        app->action_targets().show_lookup_panel = [](Application&, LookupFailure) {};
        app->action_targets().hide_ocr_panel = [](Application&) {};
        // Any reachable bus counts as the accessibility bus; the session bus is one.
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            setenv("AT_SPI_BUS_ADDRESS", bus, 1);
        dir = std::filesystem::temp_directory_path() / ("kr-long-docs-" + std::to_string(getpid()));
    }
    void TearDown() override {
        app->states().long_shot.stop_requested = true;
        pump_until([&] { return app->states().long_shot.threads.load() == 0; }, std::chrono::seconds(60));
        end_snip_session(*app);
        AppFixture::TearDown();
        if (!std::getenv("KR_DOCS_KEEP")) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
    std::filesystem::path dir;
};

// The documents are dealt out to eight cases, each well inside a desktop test's time limit on a loaded machine
// (all of them took 90 s on two busy cores; a quarter of them 87 s with four busy processes per core).
constexpr std::size_t kDocHands = 8;
class LongDocsHand : public LongDocs, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LongDocsHand, EveryDocumentComesOutWholeWithBarsOnceAndEndsAtItsEnd) {
    const std::vector<docs::DocCase> corpus = docs::build_doc_corpus(dir, false);
    ASSERT_GE(corpus.size(), 10u) << "the machine lacks the documents the corpus is built from";
    for (std::size_t i = GetParam(); i < corpus.size(); i += kDocHands) {
        const docs::DocCase& doc = corpus[i];
        SCOPED_TRACE(doc.name);
        const docs::DocRun run = docs::run_doc(*app, doc, dir);
        EXPECT_EQ(run.reason, "bottom") << doc.name;
        EXPECT_LE(std::llabs(run.rows.height_delta), std::int64_t(run.height_slack))
            << doc.name << ": result " << run.result.height << " rows, truth " << run.truth.height;
        EXPECT_TRUE(run.rows.height_delta == 0 || run.rows.tail_alike)
            << doc.name << ": the row one image has more is page, not the background it ends in";
        EXPECT_EQ(run.rows.bad_rows, 0u) << doc.name << ": first unlike row " << run.rows.first_bad;
    }
}
INSTANTIATE_TEST_SUITE_P(Hand, LongDocsHand, ::testing::Range<std::size_t>(0, kDocHands));

// The manual's header shrinks by 77.4 px when it pins, so once scrolled the page is a fraction of a row
// shorter than its whole render, and that fraction can never be scrolled into view. Every row of the page
// must still come out, and the result may end a row before the truth's rounded-up end only in background.
TEST_F(LongDocs, AHeaderShrinkingByAFractionWhenItPinsLosesNoRowOfThePage) {
    std::vector<docs::DocCase> corpus = docs::build_doc_corpus(dir, true);
    const auto doc = std::find_if(corpus.begin(), corpus.end(),
                                  [](const docs::DocCase& c) { return c.name == "manual-node"; });
    if (doc == corpus.end())
        GTEST_SKIP() << "the machine has no Node.js manual";
    const docs::DocRun run = docs::run_doc(*app, *doc, dir);
    ASSERT_EQ(run.height_slack, 1u) << "the page no longer moves its flow by a fraction (" << run.drift
                                    << " px): this test no longer shows anything";
    EXPECT_EQ(run.reason, "bottom");
    EXPECT_EQ(run.rows.bad_rows, 0u) << "first unlike row " << run.rows.first_bad;
    EXPECT_LE(std::llabs(run.rows.height_delta), 1)
        << "result " << run.result.height << ", truth " << run.truth.height;
    EXPECT_TRUE(run.rows.exact);
}

} // namespace
