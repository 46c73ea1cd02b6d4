// A mutual-exclusion lock (a critical section on Windows, a pthread mutex
// elsewhere) and the scoped guard through which every lock is taken.
// The lock owns no heap memory; create() and destroy() bracket its life.
#pragma once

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

    void enter();
    void leave();

private:
    // Big enough for a CRITICAL_SECTION (40 bytes) and a pthread_mutex_t.
    alignas(16) unsigned char storage_[64] = {};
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
