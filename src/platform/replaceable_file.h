// Opening a file for reading while its writer may replace it. On Windows a
// reader that grants no delete sharing makes every way of replacing the
// file fail while it reads (deleting it, a rename over it with POSIX
// semantics), so a new version, and the revocations it carries, would wait
// for the writer to try again; every sharing mode is granted there. (A
// classic rename over an open file is refused whatever the reader grants.)
// POSIX renames never wait for readers. No state.
#pragma once

#include <cstdio>

namespace bx {

// The file at `path` opened for reading its bytes as they are (no line-end
// or end-of-file translation), or null when it cannot be opened.
std::FILE* open_replaceable_file(const char* path);

}  // namespace bx
