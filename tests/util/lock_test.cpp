// platform_lock under contention: every increment made under the lock is
// kept, and threads that find it held wait until it is left (the path that
// sleeps in the kernel on Linux) and then all get it.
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

}  // namespace
