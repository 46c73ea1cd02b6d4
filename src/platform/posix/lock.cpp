// POSIX locks. On Linux a futex word (see the header): a thread that finds
// the lock held marks it waited for and sleeps in the kernel until the
// holder's leave wakes one waiter. Elsewhere a plain pthread mutex placed in
// the lock's storage.
#include "platform/lock.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <pthread.h>

#include <new>
#endif

namespace bx {

#if defined(__linux__)

namespace {
void futex_call(std::atomic<int>& word, int operation, int value) {
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is a plain int");
    syscall(SYS_futex, reinterpret_cast<int*>(&word), operation | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}
}  // namespace

void platform_lock::create() { state_.store(0, std::memory_order_relaxed); }
void platform_lock::destroy() {}

void platform_lock::enter_contended() {
    // Whoever takes the lock from here on leaves it marked 2, so its leave
    // wakes the next waiter; a spurious wake only costs another round.
    while (state_.exchange(2, std::memory_order_acquire) != 0) futex_call(state_, FUTEX_WAIT, 2);
}

void platform_lock::wake_one() { futex_call(state_, FUTEX_WAKE, 1); }

#else

namespace {
pthread_mutex_t* native(unsigned char* storage) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}
}  // namespace

static_assert(sizeof(pthread_mutex_t) <= 64, "lock storage too small");

void platform_lock::create() { pthread_mutex_init(new (storage_) pthread_mutex_t, nullptr); }
void platform_lock::destroy() { pthread_mutex_destroy(native(storage_)); }
void platform_lock::enter() { pthread_mutex_lock(native(storage_)); }
void platform_lock::leave() { pthread_mutex_unlock(native(storage_)); }

#endif

}  // namespace bx
