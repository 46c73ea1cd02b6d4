// A mutual-exclusion lock and the scoped guard through which every lock is
// taken. On Linux it is a futex word whose uncontended enter and leave are
// one atomic instruction each, inline; elsewhere a critical section
// (Windows) or a pthread mutex. The lock owns no heap memory; create() and
// destroy() bracket its life.
#pragma once

#include <atomic>
#include <cstdint>

namespace bx {

class platform_lock {
public:
    constexpr platform_lock() = default;
    platform_lock(const platform_lock&) = delete;
    platform_lock& operator=(const platform_lock&) = delete;

    // Makes the lock usable. Must not be called on a lock that is in use.
    void create();
    // Ends the lock's life. REQUIRES: no thread holds or waits for it.
    void destroy();

#if defined(__linux__)
    void enter() {
        int free_state = 0;
        if (!state_.compare_exchange_strong(free_state, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            enter_contended();
        }
    }
    void leave() {
        if (state_.exchange(0, std::memory_order_release) == 2) wake_one();
    }
#else
    void enter();
    void leave();
#endif

private:
#if defined(__linux__)
    // Waits until the lock is free and takes it, marked as waited for.
    void enter_contended();
    // Wakes one thread waiting in enter_contended.
    void wake_one();
    // 0: free; 1: held, nobody waits; 2: held, someone may wait.
    std::atomic<int> state_{0};
#else
    // Big enough for a CRITICAL_SECTION (40 bytes) and a pthread_mutex_t.
    alignas(16) unsigned char storage_[64] = {};
#endif
};

// Holds a lock for the lifetime of the guard, so no path can leave it held.
class lock_guard {
public:
    explicit lock_guard(platform_lock& lock) : lock_(lock) { lock_.enter(); }
    ~lock_guard() { lock_.leave(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    platform_lock& lock_;
};

}  // namespace bx
