// A mutual-exclusion lock and the scoped guards through which every lock is
// taken: one that waits, and one for a quick path that gives up at once. On
// Linux it is a futex word whose uncontended enter and leave are one atomic
// instruction each, inline; elsewhere a critical section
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
        if (leave_owing_wake()) wake_one();
    }
    // Takes the lock only when it is free: no wait and no call, for a quick
    // path that calls nothing. False when another thread holds it.
    bool try_enter() {
        int free_state = 0;
        return state_.compare_exchange_strong(free_state, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    // Leaves the lock without waking a waiter: true when one may wait, and
    // then the caller owes wake_waiter() (a call the quick path makes last,
    // as a tail call).
    [[nodiscard]] bool leave_owing_wake() { return state_.exchange(0, std::memory_order_release) == 2; }
    void wake_waiter() { wake_one(); }
#else
    void enter();
    void leave();
    // Elsewhere the lock is waited for and a waiter is woken by leave
    // itself: the same calls, no quick path.
    bool try_enter() {
        enter();
        return true;
    }
    [[nodiscard]] bool leave_owing_wake() {
        leave();
        return false;
    }
    void wake_waiter() {}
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

// A hold for a quick path that must call nothing: taken only when the lock
// is free at once (held() says whether), and left by leave(), which says
// whether a waiter is owed a wake (lock.wake_waiter(), called by the quick
// path after everything else, as a tail call). A guard not left explicitly
// leaves and wakes in its destructor, so no path can keep the lock held or
// forget a waiter.
class quick_lock_guard {
public:
    explicit quick_lock_guard(platform_lock& lock) : lock_(lock), held_(lock.try_enter()) {}
    ~quick_lock_guard() {
        if (held_) lock_.leave();
    }
    quick_lock_guard(const quick_lock_guard&) = delete;
    quick_lock_guard& operator=(const quick_lock_guard&) = delete;

    bool held() const { return held_; }
    // REQUIRES: held(). Leaves the lock; true when a waiter is owed a wake.
    [[nodiscard]] bool leave() {
        held_ = false;
        return lock_.leave_owing_wake();
    }

private:
    platform_lock& lock_;
    bool held_;
};

}  // namespace bx
