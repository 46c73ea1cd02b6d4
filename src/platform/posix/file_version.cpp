// POSIX file versions through stat() and fstat(), nanoseconds from st_mtim.
#include <sys/stat.h>

#include "platform/file_version.h"

namespace bx {
namespace {

file_version version_of(const struct stat& info) {
    return {static_cast<int64_t>(info.st_mtim.tv_sec), static_cast<int32_t>(info.st_mtim.tv_nsec),
            static_cast<int64_t>(info.st_size)};
}

}  // namespace

bool read_file_version(const char* path, file_version* version) {
    struct stat info {};
    if (path == nullptr || stat(path, &info) != 0) return false;
    *version = version_of(info);
    return true;
}

bool read_open_file_version(std::FILE* file, file_version* version) {
    struct stat info {};
    if (file == nullptr || fstat(fileno(file), &info) != 0) return false;
    *version = version_of(info);
    return true;
}

}  // namespace bx
