// POSIX lookup of the broker's functions: the executable's own symbol table
// through dlopen(NULL) and dlsym.
#include <dlfcn.h>

#include "platform/host_symbols.h"

namespace bx {

void* find_host_function(const char* name) {
    void* self = dlopen(nullptr, RTLD_LAZY);
    if (self == nullptr) return nullptr;
    void* found = dlsym(self, name);
    dlclose(self);
    return found;
}

}  // namespace bx
