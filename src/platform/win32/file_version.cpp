// Win32 file versions: the last write time in 100 ns units and the size,
// through GetFileAttributesExA for a path (the same code page as fopen) and
// GetFileInformationByHandle for an open file. _stat64 would give whole
// seconds only.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <io.h>

#include "platform/file_version.h"

namespace bx {
namespace {

// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr int64_t epoch_offset_100ns = 116444736000000000LL;

file_version version_of(const FILETIME& written, DWORD size_high, DWORD size_low) {
    const uint64_t ticks = (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    const int64_t since_epoch = static_cast<int64_t>(ticks) - epoch_offset_100ns;
    int64_t seconds = since_epoch / 10000000;
    int64_t rest = since_epoch % 10000000;
    if (rest < 0) {  // round down before 1970 as well
        rest += 10000000;
        seconds -= 1;
    }
    const int64_t size = static_cast<int64_t>((static_cast<uint64_t>(size_high) << 32) | size_low);
    return {seconds, static_cast<int32_t>(rest * 100), size};
}

}  // namespace

bool read_file_version(const char* path, file_version* version) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (path == nullptr || !GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
    *version = version_of(data.ftLastWriteTime, data.nFileSizeHigh, data.nFileSizeLow);
    return true;
}

bool read_open_file_version(std::FILE* file, file_version* version) {
    if (file == nullptr) return false;
    const intptr_t handle = _get_osfhandle(_fileno(file));
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == -1 || !GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), &info)) return false;
    *version = version_of(info.ftLastWriteTime, info.nFileSizeHigh, info.nFileSizeLow);
    return true;
}

}  // namespace bx
