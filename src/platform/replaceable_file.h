// Opening a file for reading while its writer may replace it. The snapshot's
// writer installs each new version by renaming it over the old one; on
// Windows that rename fails while any reader holds the old file open
// without delete sharing, so the new version (and the revocations it
// carries) would not arrive. Every sharing mode is granted there; POSIX
// renames never wait for readers. No state.
#pragma once

#include <cstdio>

namespace bx {

// The file at `path` opened for reading its bytes as they are (no line-end
// or end-of-file translation), or null when it cannot be opened.
std::FILE* open_replaceable_file(const char* path);

}  // namespace bx
