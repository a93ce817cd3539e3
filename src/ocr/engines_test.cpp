/*
 * Runs the engine pool against real Tesseract engines, so the English model has to be installed in
 * the default directory. Reuse is checked by comparing engine addresses and by counting the
 * engines the pool holds. Most tests set an idle limit of ten minutes to keep the reaper from
 * changing those counts; the release test uses 50 ms and polls instead.
 */
#include "ocr/engines.h"
#include "ocr/models.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <tesseract/baseapi.h>

#include <mutex>
#include <thread>
#include <vector>

using namespace kr;
using namespace kr::ocr;
using namespace std::chrono_literals;

namespace {
// Polls with a generous limit; the machine may be loaded.
template <class Pred>
bool eventually(Pred pred) {
    // 3000 rounds of 10 ms give about 30 seconds, then one last check decides.
    for (int i = 0; i < 3000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}
} // namespace

TEST(OcrEngines, AThreadGetsItsWarmEngineBackInsteadOfANewOne) {
    EnginePool pool(default_tessdata_dir(), 10min);
    tesseract::TessBaseAPI* first = nullptr;
    {
        // The lease must end with this block: while it is held its slot is busy, and the second
        // acquire would start another engine.
        auto lease = pool.acquire("eng");
        ASSERT_TRUE(lease.has_value()) << lease.error().text;
        first = &lease->api();
    }
    auto again = pool.acquire("eng");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(&again->api(), first);
    EXPECT_EQ(pool.engine_count(), 1u);
}

TEST(OcrEngines, ParallelUsersOfOneLanguageSetGetSeparateEngines) {
    EnginePool pool(default_tessdata_dir(), 10min);
    auto a = pool.acquire("eng");
    ASSERT_TRUE(a.has_value());
    tesseract::TessBaseAPI* other = nullptr;
    // The first lease is still held here, so the thread finds no idle slot. Its engine stays in
    // the pool after the thread ends, which keeps the address comparable.
    std::thread t([&] {
        auto b = pool.acquire("eng");
        if (b) other = &b->api();
    });
    t.join();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, &a->api()) << "an engine in use must never be handed to a second thread";
    EXPECT_EQ(pool.engine_count(), 2u);
}

TEST(OcrEngines, AnEngineWarmedElsewhereServesTheFirstRecognition) {
    EnginePool pool(default_tessdata_dir(), 10min);
    std::thread([&] { pool.warm("eng"); }).join();
    ASSERT_EQ(pool.engine_count(), 1u);
    // The warmed slot was never leased, so no thread matches it and acquire falls back to an idle
    // engine of the same languages.
    auto lease = pool.acquire("eng");
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(pool.engine_count(), 1u);
    pool.warm("eng"); // one exists (in use): no second one
    EXPECT_EQ(pool.engine_count(), 1u);
}

TEST(OcrEngines, IdleEnginesAreReleasedButBusyOnesAreNot) {
    EnginePool pool(default_tessdata_dir(), 50ms);
    auto busy = pool.acquire("eng");
    ASSERT_TRUE(busy.has_value());
    { auto idle = std::thread([&] { auto l = pool.acquire("eng"); }); idle.join(); }
    ASSERT_EQ(pool.engine_count(), 2u);
    EXPECT_TRUE(eventually([&] { return pool.engine_count() == 1u; })) << "the idle engine was never released";
    // The busy engine survived the idle limit and still works after it is given back.
    EXPECT_NE(busy->api().GetInitLanguagesAsString(), nullptr);
    { auto moved = std::move(*busy); }
    // Moving the lease out cleared its pool pointer, so the slot is given back once, when the
    // moved lease ends, and its idle time starts there.
    EXPECT_TRUE(eventually([&] { return pool.engine_count() == 0u; }));
}

TEST(OcrEngines, AMissingModelIsAFailureNotACrash) {
    // The directory is expected to hold no model, so Init fails and acquire returns before adding
    // a slot.
    EnginePool pool(::testing::TempDir(), 10min);
    auto lease = pool.acquire("eng");
    ASSERT_FALSE(lease.has_value());
    EXPECT_EQ(lease.error().kind, PlatformError::Kind::Failed);
}

TEST(OcrEngines, RecognitionThreadsKeepOpenMpTeamsAtOneEvenWithExplicitTeamSizes) {
    int team = 0;
    // The limit is applied per thread, so the thread that opens the parallel region has to be the
    // one that called the function.
    std::thread([&] {
        limit_openmp_to_one_thread();
        // Tesseract's own loops ask for a fixed team size like this one.
#pragma omp parallel num_threads(4)
        {
#pragma omp single
            team = omp_get_num_threads();
        }
    }).join();
    EXPECT_EQ(team, 1);
}

TEST(OcrEngines, WarmingForTwoBandsMakesTwoEnginesOnceOnly) {
    EnginePool pool(default_tessdata_dir(), 10min);
    // Returns after its helper thread has been joined, so the count can be read straight away.
    pool.warm("eng", 2);
    EXPECT_EQ(pool.engine_count(), 2u);
    pool.warm("eng", 2);
    pool.warm("eng", 1);
    EXPECT_EQ(pool.engine_count(), 2u) << "warming again must not stack engines";
}

TEST(OcrEngines, EnginesWarmedForFourBandsServeFourReadersAtOnceWithoutStartingMore) {
    EnginePool pool(default_tessdata_dir(), 10min);
    pool.warm("eng", 4);
    ASSERT_EQ(pool.engine_count(), 4u);
    // Four leases held together, each from its own thread, as the bands of one recognition hold them.
    std::vector<EnginePool::Lease> leases;
    std::mutex m;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            auto lease = pool.acquire("eng");
            // A failed assertion here leaves just the lambda, which is why the number of leases is
            // checked again after the joins.
            ASSERT_TRUE(lease.has_value());
            std::lock_guard lock(m);
            // Kept beyond the thread's end, so the slot stays busy and no later reader can pass by
            // reusing it.
            leases.push_back(std::move(*lease));
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(leases.size(), 4u);
    for (std::size_t i = 0; i < leases.size(); ++i)
        for (std::size_t j = i + 1; j < leases.size(); ++j) EXPECT_NE(&leases[i].api(), &leases[j].api());
    EXPECT_EQ(pool.engine_count(), 4u) << "warm engines must serve the bands, not new ones";
    pool.warm("eng", 4);
    EXPECT_EQ(pool.engine_count(), 4u) << "busy engines count as warm";
}
