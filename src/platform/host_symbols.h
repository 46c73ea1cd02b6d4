// Finds a function exported by the executable that started the process
// (the broker), by name.
#pragma once

namespace bx {

// The address of the named function, or null when the executable has none.
void* find_host_function(const char* name);

}  // namespace bx
