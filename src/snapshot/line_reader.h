// line_reader: reads a text file into one block of its size and hands out
// its lines in place, so a line costs one search for its line feed and no
// copy, and the block keeps the texts once read. The block is sized by the
// open file's size and filled piecewise, at most line_read_piece bytes a
// read, so no single call reads a whole large file; a file that grows while
// it is read grows the block. The bytes may also come from memory, for a
// caller that already read them. A scan may pass over every line first
// (to count them), splitting each at its line feed as it goes, so the lines
// handed out afterwards need no second search. It takes no lock; the loader
// that owns it runs it on one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "snapshot/permission_snapshot.h"

namespace bx {

// The most a read_line call reads from the file in one piece.
inline constexpr size_t line_read_piece = size_t{1} << 18;
// Every line handed out is followed by at least this many readable bytes of
// the block, so a parser may read it a machine word at a time.
inline constexpr size_t line_read_ahead = 8;
// Bytes kept free behind the file's bytes in the block: the NUL of a last
// line without a line feed, and the read-ahead.
inline constexpr size_t line_block_tail = line_read_ahead + 1;
// A line of more bytes than this counts as a unit of work for each of them
// (see scan_read_lines): reading a few KiB costs about what a short line does.
inline constexpr size_t line_unit_bytes = 4096;
// The units of work of a line (or a piece read) of `bytes` bytes: one, and
// one more for each line_unit_bytes of them. A block holds at most 4 GiB,
// so the count fits.
inline int32_t units_of_bytes(size_t bytes) { return 1 + static_cast<int32_t>(bytes / line_unit_bytes); }

struct line_reader {
    std::FILE* file;      // null: the bytes come from `text` instead
    const char* text;
    size_t text_left;
    text_block* block;    // owned until taken; null when it could not be had
    size_t start;         // the next line read_line hands out starts here
    size_t scanned;       // the next line the scan passes over starts here
    size_t end;           // bytes of the file in the block
    size_t scan_searched; // the scan found no line feed before this: 0, or past `scanned`
    size_t split_end;     // the lines starting before this were split by the scan: each
                          // ends at the NUL its line feed became, and holds no other NUL
    bool has_nul;         // a piece the scan read held a NUL byte: from split_end on,
                          // the lines are left as they are and searched again when handed out
    bool ended;           // the file gave its last byte (or a read error)
    bool too_large;       // the file outgrew text_block_max: it was read no further
    bool fixed_size;      // the block no longer grows: a file that outgrows it is read
                          // no further (cut_short); for a caller that drops such a file
                          // anyway, so no read copies the block into a bigger one
    bool cut_short;       // the block could not grow (too_large, or memory short):
                          // the file was read no further than the block held
};

// Allocates the block for a file of `expected_size` bytes (the size at
// open; it may change while it is read, and the block grows for a file that
// grew unless the caller sets fixed_size afterwards); false when memory is
// short or the size is over text_block_max.
bool open_line_buffer(line_reader& reader, std::FILE* file, size_t expected_size);
// The same for lines read from `length` bytes at `text`, which must stay
// while the reader reads; they are cut into lines exactly as a file of
// those bytes would be.
bool open_text_line_buffer(line_reader& reader, const char* text, size_t length);
// Releases the block unless it was taken (not the file).
void release_line_buffer(line_reader& reader);
// Hands the block, with one holder, to the caller; the reader reads no more.
text_block* take_line_block(line_reader& reader);
// The next line, NUL-terminated in the block, without its line feed; the
// caller may change its bytes, which stay in the block. `length` receives
// the number of its bytes; a NUL byte among them ends the line's text for
// every reader of it, and the rest up to the line feed is passed over. Null
// when the end of the file or a read error comes before any byte of a new
// line. When the block cannot grow for a file that grew, or would outgrow
// text_block_max, the file is read no further: the text read so far of the
// line is its last line. After a scan, the lines it split come from
// split_line instead, and read_line hands out those after them.
char* read_line(line_reader& reader, size_t* length);
// Whether the block holds no more bytes of the file: the next read grows
// it (unless fixed_size).
inline bool line_block_full(const line_reader& reader) {
    return reader.block != nullptr && reader.block->capacity - line_block_tail <= reader.end;
}
// Reads the next piece of the file behind the bytes read, for a scan:
// `ended` once the file gave its last byte; when the block cannot grow, the
// file is read no further (`ended` and `cut_short`). A piece that holds a
// NUL byte stops the splitting: a NUL ends a line's text for its readers,
// while the line goes on to its line feed, so the lines from there on are
// handed out as read_line finds them.
void scan_read_piece(line_reader& reader);

// Passes over the lines from reader.scanned whose line feed is among the
// bytes read, calling on_line(first byte of the line) for each, until the
// units of work reach `most` (a unit a line and one more for each
// line_unit_bytes of it, line feed included); returns the units. While the
// scan splits, each line feed becomes the NUL that ends its line. The bytes
// of the line up to its NUL and line_read_ahead bytes after it are readable
// in on_line. One tight loop: a search and a call a line, no more.
template <class OnLine>
int32_t scan_read_lines(line_reader& reader, int32_t most, OnLine&& on_line) {
    char* const bytes = reader.block->bytes;
    const size_t end = reader.end;
    const bool split = !reader.has_nul;
    size_t at = reader.scanned;
    size_t searched = reader.scan_searched > at ? reader.scan_searched : at;
    int32_t units = 0;
    while (units < most) {
        const void* feed = std::memchr(bytes + searched, '\n', end - searched);
        if (feed == nullptr) {
            searched = end;
            break;
        }
        const size_t next = static_cast<size_t>(static_cast<const char*>(feed) - bytes) + 1;
        if (split) bytes[next - 1] = '\0';
        on_line(static_cast<const char*>(bytes + at));
        units += units_of_bytes(next - at);
        at = next;
        searched = next;
    }
    reader.scanned = at;
    reader.scan_searched = searched > at ? searched : 0;
    if (split) reader.split_end = at;
    return units;
}

// After the file's last byte was read (`ended`): passes over its last line
// when no line feed ends it, as scan_read_lines does (the zero byte behind
// the file's bytes ends it); returns its units, 0 when there is none.
template <class OnLine>
int32_t scan_last_line(line_reader& reader, OnLine&& on_line) {
    if (!reader.ended || reader.scanned >= reader.end) return 0;
    const size_t passed = reader.end - reader.scanned;
    on_line(static_cast<const char*>(reader.block->bytes + reader.scanned));
    reader.scanned = reader.end;
    reader.scan_searched = 0;
    if (!reader.has_nul) reader.split_end = reader.end;
    return units_of_bytes(passed);
}

// The next line handed out when the scan split it, null otherwise (the
// lines from there on come from read_line). Its text ends at its first NUL;
// the caller, which finds that end anyway, passes the line with
// pass_split_line.
inline char* split_line(line_reader& reader) {
    return reader.start < reader.split_end ? reader.block->bytes + reader.start : nullptr;
}
// Moves past the split line whose text ends at `text_end` (its NUL).
inline void pass_split_line(line_reader& reader, const char* text_end) {
    const size_t next = static_cast<size_t>(text_end - reader.block->bytes) + 1;
    reader.start = next < reader.end ? next : reader.end;
}

}  // namespace bx
