// POSIX file modification time through stat().
#include <sys/stat.h>

#include "platform/file_time.h"

namespace bx {

bool file_mtime_seconds(const char* path, int64_t* seconds) {
    struct stat info {};
    if (path == nullptr || stat(path, &info) != 0) return false;
    *seconds = static_cast<int64_t>(info.st_mtime);
    return true;
}

}  // namespace bx
