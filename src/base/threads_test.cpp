#include "base/lifeline.h"
#include "base/main_thread.h"
#include "base/tasks.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

TEST(MainThread, PostRunsInlineOnMainAndWaitTimesOutWhenMainIsBusy) {
    kr::mark_main_thread();
    int ran = 0;
    kr::post_to_main([&] { ++ran; });
    EXPECT_EQ(ran, 1) << "a post made on the main thread must run at once";

    // From a worker, with nobody iterating the main loop: the bounded wait reports the channel timeout.
    kr::Result<int> got;
    std::thread([&] { got = kr::post_to_main_and_wait([] { return 7; }, std::chrono::milliseconds(50)); }).join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "timed out waiting on channel");
    while (g_main_context_iteration(nullptr, FALSE)) {
    }

    // With the loop running, the value comes back.
    std::atomic<bool> done{false};
    std::thread t([&] {
        got = kr::post_to_main_and_wait([] { return 9; }, std::chrono::seconds(5));
        done = true;
    });
    while (!done) g_main_context_iteration(nullptr, FALSE);
    t.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 9);
}

TEST(Tasks, ManyBlockingJobsRunConcurrently) {
    // Eight jobs that each wait for all the others: a pool that ran them one at a time would never finish.
    std::atomic<int> arrived{0};
    for (int i = 0; i < 8; ++i)
        kr::tasks::spawn([&] {
            ++arrived;
            while (arrived.load() < 8) std::this_thread::yield();
        });
    kr::tasks::drain();
    EXPECT_EQ(arrived.load(), 8);
}

namespace {

std::size_t vm_size_bytes() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    std::size_t kib = 0;
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1)
            break;
    if (f)
        std::fclose(f);
    return kib * 1024;
}

} // namespace

// A thread that could not be made threw std::system_error out of the pool's spawn, which ended the program.
TEST(Tasks, ThreadsThatCannotBeMadeEndNothingAndEveryJobStillRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A ceiling on the address space that the stacks of a few threads reach.
            rlimit as{};
            ::getrlimit(RLIMIT_AS, &as);
            as.rlim_cur = vm_size_bytes() + (std::size_t{48} << 20);
            if (::setrlimit(RLIMIT_AS, &as) != 0)
                std::exit(3);
            std::mutex m;
            std::condition_variable cv;
            bool release = false;
            std::atomic<int> ran{0};
            for (int i = 0; i < 64; ++i)
                kr::tasks::spawn([&] {
                    std::unique_lock lock(m);
                    cv.wait(lock, [&] { return release; });
                    ++ran;
                });
            int made = 0;
            for (int i = 0; i < 64; ++i)
                made += kr::tasks::detach_thread([] {}) ? 1 : 0;
            {
                std::lock_guard lock(m);
                release = true;
            }
            cv.notify_all();
            kr::tasks::drain();
            std::exit(ran == 64 && made < 64 ? 0 : 4);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Lifeline, EndWaitsForEveryPassRefusesNewOnesAndWakesHoldersWaitingForIt) {
    kr::mark_main_thread();
    auto line = std::make_unique<kr::Lifeline>();
    // One holder sleeps until the end, another waits for a step it posted to the main thread, as a session
    // thread syncing a shortcut does: end runs that step while it waits.
    std::atomic<bool> slept_to_end{false}, posted_ran{false}, after_end{false};
    std::thread sleeper([&, pass = line->enter()] {
        slept_to_end = pass.wait_for_end(std::chrono::hours(1));
        after_end = line->ending();
    });
    std::thread poster([&, pass = line->enter()] {
        while (!line->ending()) std::this_thread::yield();
        auto r = kr::post_to_main_and_wait([&] { posted_ran = true; }, std::chrono::hours(1));
        EXPECT_TRUE(r.has_value());
    });
    line->end();
    EXPECT_TRUE(slept_to_end);
    EXPECT_TRUE(after_end);
    EXPECT_TRUE(posted_ran) << "end returned before the holder's posted step ran";
    EXPECT_FALSE(line->enter()) << "a pass after the end";
    line.reset();
    sleeper.join();
    poster.join();
}
