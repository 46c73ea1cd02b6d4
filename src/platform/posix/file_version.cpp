// POSIX file versions through stat() and fstat(): st_dev and st_ino,
// nanoseconds from st_mtim and st_ctim, and st_size.
#include <sys/stat.h>

#include "platform/file_version.h"

namespace bx {
namespace {

// Copies one stat result into the version fields. tv_nsec stays below 1,000,000,000, so the
// nanoseconds fit in int32_t. Both readers below share this, so a path and an open stream to the
// same file give equal versions.
file_version version_of(const struct stat& info) {
    file_version version{};
    version.mtime_seconds = static_cast<int64_t>(info.st_mtim.tv_sec);
    version.mtime_nanoseconds = static_cast<int32_t>(info.st_mtim.tv_nsec);
    version.size = static_cast<int64_t>(info.st_size);
    version.volume = static_cast<uint64_t>(info.st_dev);
    version.file_index = static_cast<uint64_t>(info.st_ino);
    version.change_seconds = static_cast<int64_t>(info.st_ctim.tv_sec);
    version.change_nanoseconds = static_cast<int32_t>(info.st_ctim.tv_nsec);
    return version;
}

}  // namespace

// stat() follows a symbolic link, so this is the version of its target. On a null path or a failed
// stat the function returns false and leaves *version unwritten.
bool read_file_version(const char* path, file_version* version) {
    struct stat info {};
    if (path == nullptr || stat(path, &info) != 0) return false;
    *version = version_of(info);
    return true;
}

// fstat() reads the file the stream holds open, not what the path names now, so a rename over the
// path does not change the answer.
bool read_open_file_version(std::FILE* file, file_version* version) {
    struct stat info {};
    if (file == nullptr || fstat(fileno(file), &info) != 0) return false;
    *version = version_of(info);
    return true;
}

}  // namespace bx
