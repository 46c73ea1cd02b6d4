// The growing line buffer; see the header.
#include "snapshot/line_reader.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "util/alloc.h"

namespace bx {
namespace {

bool double_line_buffer(line_reader& reader) {
    if (reader.size > SIZE_MAX / 2) return false;
    void* grown = mem_realloc(reader.buffer, reader.size * 2);
    if (grown == nullptr) return false;
    reader.buffer = static_cast<char*>(grown);
    reader.size *= 2;
    return true;
}

}  // namespace

bool open_line_buffer(line_reader& reader, std::FILE* file) {
    reader.file = file;
    reader.buffer = static_cast<char*>(mem_alloc(initial_line_buffer_size));
    reader.size = reader.buffer != nullptr ? initial_line_buffer_size : 0;
    return reader.buffer != nullptr;
}

void release_line_buffer(line_reader& reader) {
    mem_free(reader.buffer);
    reader.buffer = nullptr;
    reader.size = 0;
}

char* read_line(line_reader& reader, size_t* length) {
    size_t used = 0;
    bool read_any = false;
    for (;;) {
        // fgets takes an int size; a buffer beyond that is filled in pieces.
        size_t room = reader.size - used;
        int chunk = room > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(room);
        if (std::fgets(reader.buffer + used, chunk, reader.file) == nullptr) {
            // End of file or a read error; after an error the bytes of this
            // call are indeterminate, so only earlier pieces count.
            reader.buffer[used] = '\0';
            break;
        }
        read_any = true;
        // Only the new piece is measured, so a long line costs linear time.
        size_t piece = std::strlen(reader.buffer + used);
        used += piece;
        if (used > 0 && reader.buffer[used - 1] == '\n') break;
        // A piece shorter than the room means the end of the file came first,
        // or the line holds a NUL byte: either way the line ends here.
        if (piece + 1 < static_cast<size_t>(chunk)) break;
        if (static_cast<size_t>(chunk) < room) continue;
        if (!double_line_buffer(reader)) break;
    }
    if (!read_any) return nullptr;
    *length = used;
    return reader.buffer;
}

}  // namespace bx
