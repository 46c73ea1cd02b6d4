// Win32 lookup of the broker's functions in the executable that started the
// process.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/host_symbols.h"

namespace bx {

void* find_host_function(const char* name) {
    HMODULE self = GetModuleHandleA(nullptr);
    if (self == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(self, name));
}

}  // namespace bx
