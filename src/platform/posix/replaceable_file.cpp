// POSIX: a rename over an open file always succeeds; the reader keeps the
// old file to its end.
#include "platform/replaceable_file.h"

namespace bx {

std::FILE* open_replaceable_file(const char* path) { return path == nullptr ? nullptr : std::fopen(path, "rb"); }

}  // namespace bx
