// A file's version: its modification time at the file system's full
// resolution together with its size, so a rewrite within the same second is
// still a new version. Pure reads of the file system; no state.
#pragma once

#include <cstdint>
#include <cstdio>

namespace bx {

struct file_version {
    int64_t mtime_seconds;      // since the epoch, rounded down
    int32_t mtime_nanoseconds;  // 0 to 999999999 within that second
    int64_t size;               // bytes
};

inline bool same_file_version(const file_version& a, const file_version& b) {
    return a.mtime_seconds == b.mtime_seconds && a.mtime_nanoseconds == b.mtime_nanoseconds && a.size == b.size;
}

// True and *version set when the file at `path` can be examined.
bool read_file_version(const char* path, file_version* version);
// The same for a file already open, so a reader learns the version of the
// very file it reads even when the path is replaced meanwhile.
bool read_open_file_version(std::FILE* file, file_version* version);

}  // namespace bx
