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
// or end-of-file translation), or null when it cannot be opened. A pipe
// is opened too, for the tool's inputs.
std::FILE* open_replaceable_file(const char* path);
// The same, but only a regular file (through a symbolic link too): null,
// at once, for a FIFO, a directory or a device, so the plugin's reload never
// blocks on an open or a read and never takes a directory for an empty file.
std::FILE* open_replaceable_regular_file(const char* path);

}  // namespace bx
