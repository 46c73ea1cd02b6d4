// POSIX locks: a plain pthread mutex placed in the lock's storage.
#include "platform/lock.h"

#include <pthread.h>

#include <new>

namespace bx {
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

}  // namespace bx
