// Win32 file modification time through _stat64.
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/file_time.h"

namespace bx {

bool file_mtime_seconds(const char* path, int64_t* seconds) {
    struct _stat64 info {};
    if (path == nullptr || _stat64(path, &info) != 0) return false;
    *seconds = static_cast<int64_t>(info.st_mtime);
    return true;
}

}  // namespace bx
