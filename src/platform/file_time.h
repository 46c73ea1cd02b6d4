// A file's modification time, in whole seconds since the epoch.
#pragma once

#include <cstdint>

namespace bx {

// True and *seconds set when the file can be examined; false otherwise.
bool file_mtime_seconds(const char* path, int64_t* seconds);

}  // namespace bx
