// The block line reader; see the header.
#include "snapshot/line_reader.h"

#include <cstdint>
#include <cstring>

#include "util/alloc.h"

namespace bx {
namespace {

bool double_line_buffer(line_reader& reader) {
    if (reader.size > (SIZE_MAX - line_read_ahead) / 2) return false;
    void* grown = mem_realloc(reader.buffer, reader.size * 2 + line_read_ahead);
    if (grown == nullptr) return false;
    reader.buffer = static_cast<char*>(grown);
    // The new room is zeroed like the first, so reading ahead past a line
    // never meets bytes that were not written.
    std::memset(reader.buffer + reader.size, 0, reader.size + line_read_ahead);
    reader.size *= 2;
    return true;
}

// Hands out buffer[start, stop) as a line, the byte at `stop` becoming its
// terminating NUL, and moves past `next`.
char* take_line(line_reader& reader, size_t stop, size_t next, size_t* length) {
    char* line = reader.buffer + reader.start;
    reader.buffer[stop] = '\0';
    *length = stop - reader.start;
    reader.start = next;
    return line;
}

// Reads more of the file behind the unread bytes, which move to the front.
// The last byte of the buffer is never filled, so a last line without a
// line feed has room for its NUL. False when the buffer is full.
bool refill(line_reader& reader) {
    const size_t unread = reader.end - reader.start;
    if (reader.start > 0) {
        std::memmove(reader.buffer, reader.buffer + reader.start, unread);
        reader.start = 0;
        reader.end = unread;
    }
    const size_t room = reader.size - 1 - reader.end;
    if (room == 0) return false;
    size_t got = 0;
    if (reader.file != nullptr) {
        got = std::fread(reader.buffer + reader.end, 1, room, reader.file);
    } else {
        got = room < reader.text_left ? room : reader.text_left;
        if (got > 0) std::memcpy(reader.buffer + reader.end, reader.text, got);
        reader.text += got;
        reader.text_left -= got;
    }
    reader.end += got;
    // A short read is the end of the file or a read error; either ends it.
    if (got < room) reader.ended = true;
    return true;
}

}  // namespace

bool open_line_buffer(line_reader& reader, std::FILE* file) {
    reader = line_reader{};
    reader.file = file;
    reader.buffer = static_cast<char*>(mem_calloc(1, initial_line_buffer_size + line_read_ahead));
    reader.size = reader.buffer != nullptr ? initial_line_buffer_size : 0;
    return reader.buffer != nullptr;
}

bool open_text_line_buffer(line_reader& reader, const char* text, size_t length) {
    const bool opened = open_line_buffer(reader, nullptr);
    reader.text = text;
    reader.text_left = length;
    return opened;
}

void release_line_buffer(line_reader& reader) {
    mem_free(reader.buffer);
    reader.buffer = nullptr;
    reader.size = 0;
    reader.start = 0;
    reader.end = 0;
}

char* read_line(line_reader& reader, size_t* length) {
    if (reader.buffer == nullptr) return nullptr;
    size_t searched = reader.start;
    for (;;) {
        const void* feed = std::memchr(reader.buffer + searched, '\n', reader.end - searched);
        if (feed != nullptr) {
            const size_t stop = static_cast<size_t>(static_cast<const char*>(feed) - reader.buffer);
            return take_line(reader, stop, stop + 1, length);
        }
        if (reader.ended) {
            if (reader.end == reader.start) return nullptr;
            return take_line(reader, reader.end, reader.end, length);
        }
        const size_t seen = reader.end - reader.start;
        if (!refill(reader) && (!double_line_buffer(reader) || !refill(reader))) {
            // The line fills the buffer, which cannot grow: what was read
            // is a line of its own.
            return take_line(reader, reader.end, reader.end, length);
        }
        searched = reader.start + seen;
    }
}

}  // namespace bx
