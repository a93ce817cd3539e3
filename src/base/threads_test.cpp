#include "base/main_thread.h"
#include "base/tasks.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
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
