// line_reader: reads a text file line by line into one growing buffer that
// starts at 4096 bytes and doubles for longer lines. It takes no lock; the
// loader that owns it holds snapshot_lock.
#pragma once

#include <cstddef>
#include <cstdio>

namespace bx {

inline constexpr size_t initial_line_buffer_size = 4096;

struct line_reader {
    std::FILE* file;
    char* buffer;     // owned; keeps the size it grew to
    size_t size;
};

// Allocates the buffer; false when memory is short.
bool open_line_buffer(line_reader& reader, std::FILE* file);
// Releases the buffer (not the file).
void release_line_buffer(line_reader& reader);
// The next line, NUL-terminated in the buffer, with its line feed if it had
// one; `length` receives its length up to the first NUL. Null when the end
// of the file or a read error comes before any byte of a new line. When the
// buffer cannot grow, the text read so far is returned as a line and the
// rest of the physical line comes as the next one.
char* read_line(line_reader& reader, size_t* length);

}  // namespace bx
