// Win32 locks: a critical section placed in the lock's storage.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <new>

#include "platform/lock.h"

namespace bx {
namespace {
CRITICAL_SECTION* native(unsigned char* storage) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}
}  // namespace

static_assert(sizeof(CRITICAL_SECTION) <= 64, "lock storage too small");

void platform_lock::create() { InitializeCriticalSection(new (storage_) CRITICAL_SECTION); }
void platform_lock::destroy() { DeleteCriticalSection(native(storage_)); }
void platform_lock::enter() { EnterCriticalSection(native(storage_)); }
void platform_lock::leave() { LeaveCriticalSection(native(storage_)); }

}  // namespace bx
