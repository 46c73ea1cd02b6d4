// Win32: the file opened with read, write and delete sharing, so the writer
// may delete it, or rename a new version over it with POSIX semantics,
// while it is read; the reader keeps the old file to its end. The handle becomes a C stream in
// binary mode, which owns and closes it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "platform/replaceable_file.h"

namespace bx {

namespace {

std::FILE* open_shared(const char* path, bool regular_only) {
    if (path == nullptr) return nullptr;
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // A directory is never opened here (that needs backup semantics); a
    // pipe or a device is.
    if (regular_only && GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return nullptr;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (descriptor == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(descriptor, "rb");
    if (file == nullptr) _close(descriptor);  // closes the handle with it
    return file;
}

}  // namespace

std::FILE* open_replaceable_file(const char* path) { return open_shared(path, false); }

std::FILE* open_replaceable_regular_file(const char* path) { return open_shared(path, true); }

}  // namespace bx
