// POSIX: a rename over an open file always succeeds; the reader keeps the
// old file to its end. The regular-file variant opens without blocking
// and checks the type of what it opened: a FIFO with no writer would block
// the open, and a directory opens but reads nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/replaceable_file.h"

namespace bx {

std::FILE* open_replaceable_file(const char* path) { return path == nullptr ? nullptr : std::fopen(path, "rb"); }

std::FILE* open_replaceable_regular_file(const char* path) {
    if (path == nullptr) return nullptr;
    // Without blocking, so a FIFO at the path returns at once; the type is
    // then checked on what was opened, not on the path, which may change.
    const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat info {};
    const int flags = fcntl(descriptor, F_GETFL);
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
        fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(descriptor);
        return nullptr;
    }
    std::FILE* file = fdopen(descriptor, "rb");
    if (file == nullptr) close(descriptor);
    return file;
}

}  // namespace bx
