// The process's frame workers: tasks handed in together all reach a worker (each woken worker
// wakes the next), however the bursts come, and an encode's task slots keep to their limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "encoder/internal/FramePool.h"

namespace {

// Counts tasks that ended; Wait gives up after a generous time so that a lost wake-up fails
// the test instead of hanging it.
struct Done {
    std::mutex lock;
    std::condition_variable changed;
    unsigned count = 0;
    void Add() {
        std::lock_guard<std::mutex> hold(lock);
        ++count;
        changed.notify_all();
    }
    bool WaitFor(unsigned n) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(60), [&] { return count >= n; });
    }
};

TEST(FramePool, TasksHandedInTogetherRunOnEveryWorkerAtOnce) {
    CFramePool& pool = CFramePool::Instance();
    const unsigned n = pool.Workers();
    ASSERT_EQ(n, CFramePool::Cores());
    // Each task stays until all n have started: they can only all end if every worker was
    // woken for the burst, although the burst itself woke at most one of them.
    for (int round = 0; round < 20; ++round) {
        std::mutex lock;
        std::condition_variable started;
        unsigned running = 0;
        bool allMet = true;
        Done done;
        for (unsigned i = 0; i < n; ++i) {
            pool.Submit([&] {
                std::unique_lock<std::mutex> hold(lock);
                ++running;
                started.notify_all();
                if (!started.wait_for(hold, std::chrono::seconds(60), [&] { return running == n; }))
                    allMet = false;
                hold.unlock();
                done.Add();
            });
        }
        ASSERT_TRUE(done.WaitFor(n)) << "round " << round;
        EXPECT_TRUE(allMet) << "round " << round << ": only " << running << " of " << n
                            << " tasks ran at once";
    }
}

TEST(FramePool, BurstsAndSingleTasksAllRun) {
    CFramePool& pool = CFramePool::Instance();
    Done done;
    std::atomic<unsigned> sum{0};
    unsigned expected = 0, tasks = 0;
    // Bursts of 1 to 9 tasks, some handed in while earlier ones still run.
    for (unsigned burst = 0; burst < 400; ++burst) {
        const unsigned size = 1 + burst % 9;
        for (unsigned i = 0; i < size; ++i) {
            const unsigned value = burst * 16 + i;
            expected += value;
            ++tasks;
            pool.Submit([&, value] {
                sum += value;
                done.Add();
            });
        }
        if (burst % 7 == 0) {
            ASSERT_TRUE(done.WaitFor(tasks));
        }
    }
    ASSERT_TRUE(done.WaitFor(tasks));
    EXPECT_EQ(sum.load(), expected);
}

TEST(FramePool, TaskSlotsKeepToTheirLimit) {
    for (size_t limit : {size_t(1), size_t(2), size_t(3)}) {
        std::atomic<int> now{0}, most{0};
        std::atomic<int> ran{0};
        {
            CFrameTasks tasks(12, limit);
            for (int k = 0; k < 120; ++k) {
                tasks.Start(size_t(k) % 12, [&] {
                    const int n = ++now;
                    int m = most.load();
                    while (n > m && !most.compare_exchange_weak(m, n)) {
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    --now;
                    ++ran;
                });
            }
            tasks.WaitAll();
        }
        EXPECT_EQ(ran.load(), 120) << "limit " << limit;
        EXPECT_LE(most.load(), int(limit)) << "limit " << limit;
        EXPECT_GE(most.load(), 1);
    }
}

} // namespace
