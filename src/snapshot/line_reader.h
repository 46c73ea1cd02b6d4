// line_reader: reads a text file in large pieces into one buffer and hands
// out its lines in place, so a line costs one search for its line feed and
// no copy. The buffer starts at 64 KiB and doubles for a line that does not
// fit. The bytes may also come from memory, for a caller that already read
// them. It takes no lock; the loader that owns it holds snapshot_lock.
#pragma once

#include <cstddef>
#include <cstdio>

namespace bx {

inline constexpr size_t initial_line_buffer_size = 64 * 1024;
// Every line handed out is followed by at least this many readable bytes of
// the buffer, so a parser may read it a machine word at a time.
inline constexpr size_t line_read_ahead = 8;

struct line_reader {
    std::FILE* file;  // null: the lines come from `text` instead
    const char* text;
    size_t text_left;
    char* buffer;     // owned: size + line_read_ahead bytes; keeps the size it grew to
    size_t size;
    size_t start;     // the unread bytes are buffer[start, end)
    size_t end;
    bool ended;       // the file gave its last byte (or a read error)
};

// Allocates the buffer; false when memory is short.
bool open_line_buffer(line_reader& reader, std::FILE* file);
// The same for lines read from `length` bytes at `text`, which must stay
// while the reader reads; they are cut into lines exactly as a file of
// those bytes would be.
bool open_text_line_buffer(line_reader& reader, const char* text, size_t length);
// Releases the buffer (not the file).
void release_line_buffer(line_reader& reader);
// The next line, NUL-terminated in the buffer, without its line feed; the
// caller may change its bytes until the next call. `length` receives the
// number of its bytes; a NUL byte among them ends the line's text for every
// reader of it, and the rest up to the line feed is passed over. Null when
// the end of the file or a read
// error comes before any byte of a new line. When a line does not fit and
// the buffer cannot grow, the text read so far is returned as a line and the
// rest of the physical line comes as the next one.
char* read_line(line_reader& reader, size_t* length);

}  // namespace bx
