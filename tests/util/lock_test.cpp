// platform_lock under contention: every increment made under the lock is
// kept, and threads that find it held wait until it is left (the path that
// sleeps in the kernel on Linux) and then all get it; a quick hold gives up
// on a held lock, and the wake it owes a sleeping waiter is never lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/lock.h"

namespace {

TEST(PlatformLockTest, ContendedIncrementsAreAllKept) {
    bx::platform_lock lock;
    lock.create();
    long counter = 0;  // guarded by lock
    constexpr int threads = 4;
    constexpr int rounds = 50000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                bx::lock_guard hold(lock);
                ++counter;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
    lock.destroy();
}

TEST(PlatformLockTest, WaitersSleepUntilTheHolderLeavesThenEachGetsIt) {
    bx::platform_lock lock;
    lock.create();
    std::atomic<int> entered{0};
    lock.enter();
    std::vector<std::thread> waiters;
    for (int t = 0; t < 3; ++t) {
        waiters.emplace_back([&] {
            bx::lock_guard hold(lock);
            entered.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(entered.load(), 0) << "nobody enters while the lock is held";
    lock.leave();
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(entered.load(), 3);
    lock.destroy();
}

TEST(PlatformLockTest, AQuickHoldGivesUpOnAHeldLockAndTakesAFreeOne) {
    bx::platform_lock lock;
    lock.create();
    {
        bx::quick_lock_guard quick(lock);
        ASSERT_TRUE(quick.held());
        EXPECT_FALSE(quick.leave()) << "nobody waited";
        EXPECT_FALSE(quick.held());
    }
#if defined(__linux__)
    // Elsewhere the quick hold waits like any other.
    lock.enter();
    {
        bx::quick_lock_guard quick(lock);
        EXPECT_FALSE(quick.held());
    }
    lock.leave();
#endif
    // A quick hold not left explicitly leaves in its destructor.
    { bx::quick_lock_guard quick(lock); }
    {
        bx::quick_lock_guard quick(lock);
        EXPECT_TRUE(quick.held());
    }
    lock.destroy();
}

// A thread asleep on the lock a quick hold took: leaving the quick hold
// owes it a wake, and the wake lets it in. Where the wake is lost the test
// wakes the thread itself so as to fail rather than hang.
TEST(PlatformLockTest, AQuickHoldLeftOverASleepingWaiterOwesAndGivesItsWake) {
#if defined(__linux__)
    bx::platform_lock lock;
    lock.create();
    std::atomic<bool> entered{false};
    bx::quick_lock_guard quick(lock);
    ASSERT_TRUE(quick.held());
    std::thread waiter([&] {
        bx::lock_guard hold(lock);
        entered.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(entered.load()) << "entered a held lock";
    EXPECT_TRUE(quick.leave()) << "a thread waits: a wake is owed";
    lock.wake_waiter();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!entered.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(entered.load()) << "the waiter was left asleep";
    while (!entered.load()) {
        lock.wake_waiter();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    lock.destroy();
#else
    GTEST_SKIP() << "elsewhere a quick hold waits and its leave wakes";
#endif
}

// Quick holds on some threads and waiting holds on others, each the only
// writer of the counter while it holds the lock: every increment is kept
// and no thread is left asleep. A watchdog wakes a thread that made no
// progress for seconds, and counts it, so a lost wake fails the test
// instead of hanging it.
TEST(PlatformLockTest, QuickAndWaitingHoldsTogetherKeepEveryIncrementAndWakeEveryWaiter) {
    bx::platform_lock lock;
    lock.create();
    long counter = 0;  // guarded by lock
    std::atomic<long> quick_taken{0};
    constexpr int workers_count = 4;
    constexpr int rounds = 40000;
    std::atomic<int> progress[workers_count]{};
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                {
                    bx::lock_guard hold(lock);
                    ++counter;
                }
                progress[t].fetch_add(1, std::memory_order_relaxed);
            }
            finished.fetch_add(1);
        });
    }
    for (int t = 2; t < workers_count; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                bool owes_wake = false;
                {
                    bx::quick_lock_guard quick(lock);
                    if (quick.held()) {
                        ++counter;
                        quick_taken.fetch_add(1, std::memory_order_relaxed);
                        // One thread leaves through the destructor, which
                        // wakes by itself.
                        if (t == 2) owes_wake = quick.leave();
                    }
                }
                if (owes_wake) lock.wake_waiter();
                progress[t].fetch_add(1, std::memory_order_relaxed);
            }
            finished.fetch_add(1);
        });
    }
    int stalls = 0;
    int seen[workers_count] = {};
    auto last_change = std::chrono::steady_clock::now();
    while (finished.load() < workers_count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool moved = false;
        for (int t = 0; t < workers_count; ++t) {
            const int now = progress[t].load(std::memory_order_relaxed);
            if (now != seen[t]) moved = true;
            seen[t] = now;
        }
        if (moved) {
            last_change = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_change > std::chrono::seconds(3)) {
            ++stalls;
            lock.wake_waiter();
            last_change = std::chrono::steady_clock::now();
        }
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(stalls, 0) << "a thread was left asleep on a free lock";
    EXPECT_EQ(counter, 2L * rounds + quick_taken.load());
    lock.destroy();
}

}  // namespace
