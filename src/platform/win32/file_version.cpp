// Win32 file versions from an open handle: the volume serial number, the
// file index, the last write time and the size through
// GetFileInformationByHandle, the change time through
// GetFileInformationByHandleEx (FileBasicInfo); times in 100 ns units. A
// path is opened for reading its attributes only, with every sharing mode,
// for as long as those two calls take: Windows gives a file's index only
// through a handle (GetFileAttributesEx, which opens the file inside the
// system just as briefly, gives neither the index nor the change time).
// _stat64 would give whole seconds only.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <io.h>

#include "platform/file_version.h"

namespace bx {
namespace {

// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr int64_t epoch_offset_100ns = 116444736000000000LL;

// A Windows time (100 ns intervals since 1601) as seconds since 1970,
// rounded down, and nanoseconds within that second.
void split_time(uint64_t ticks, int64_t* seconds, int32_t* nanoseconds) {
    const int64_t since_epoch = static_cast<int64_t>(ticks) - epoch_offset_100ns;
    int64_t whole = since_epoch / 10000000;
    int64_t rest = since_epoch % 10000000;
    if (rest < 0) {  // round down before 1970 as well
        rest += 10000000;
        whole -= 1;
    }
    *seconds = whole;
    *nanoseconds = static_cast<int32_t>(rest * 100);
}

bool version_of_handle(HANDLE handle, file_version* version) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(handle, &info) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    file_version read{};
    const uint64_t written = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                             info.ftLastWriteTime.dwLowDateTime;
    split_time(written, &read.mtime_seconds, &read.mtime_nanoseconds);
    read.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    read.volume = info.dwVolumeSerialNumber;
    read.file_index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    split_time(static_cast<uint64_t>(basic.ChangeTime.QuadPart), &read.change_seconds, &read.change_nanoseconds);
    *version = read;
    return true;
}

}  // namespace

bool read_file_version(const char* path, file_version* version) {
    if (path == nullptr) return false;
    HANDLE handle = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool read = version_of_handle(handle, version);
    CloseHandle(handle);
    return read;
}

bool read_open_file_version(std::FILE* file, file_version* version) {
    if (file == nullptr) return false;
    const intptr_t handle = _get_osfhandle(_fileno(file));
    return handle != -1 && version_of_handle(reinterpret_cast<HANDLE>(handle), version);
}

}  // namespace bx
