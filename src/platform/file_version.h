// A file's version: which file it is, when its contents and its metadata
// last changed, and its size. The modification time is at the file
// system's full resolution, so a rewrite within the same second is still a
// new version; the identity tells apart a new file renamed into place with
// the old one's size and modification time; the change time, which the
// system sets at every write, rename or change of times and no writer can
// set, tells apart a rewrite in place that keeps size and modification
// time once the file system's clock has moved on. Pure reads of the file
// system; no state.
#pragma once

#include <cstdint>
#include <cstdio>

namespace bx {

struct file_version {
    int64_t mtime_seconds;      // since the epoch, rounded down
    int32_t mtime_nanoseconds;  // 0 to 999999999 within that second
    int64_t size;               // bytes
    // POSIX: st_dev and st_ino. Windows: the volume serial number and the
    // file index.
    uint64_t volume;
    uint64_t file_index;
    // POSIX: st_ctim. Windows: the change time of FileBasicInfo.
    int64_t change_seconds;
    int32_t change_nanoseconds;
};

// Any part that differs makes another version.
inline bool same_file_version(const file_version& a, const file_version& b) {
    return a.mtime_seconds == b.mtime_seconds && a.mtime_nanoseconds == b.mtime_nanoseconds && a.size == b.size &&
           a.volume == b.volume && a.file_index == b.file_index && a.change_seconds == b.change_seconds &&
           a.change_nanoseconds == b.change_nanoseconds;
}

// True and *version set when the file at `path` can be examined.
bool read_file_version(const char* path, file_version* version);
// The same for a file already open, so a reader learns the version of the
// very file it reads even when the path is replaced meanwhile.
bool read_open_file_version(std::FILE* file, file_version* version);

}  // namespace bx
