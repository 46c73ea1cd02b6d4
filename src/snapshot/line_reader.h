// line_reader: reads a text file into one block of its size and hands out
// its lines in place, so a line costs one search for its line feed and no
// copy, and the block keeps the texts once read. The block is sized by the
// open file's size and filled piecewise as lines are asked for, at most
// line_read_piece bytes a read, so no single call reads a whole large file;
// a file that grows while it is read grows the block. The bytes may also
// come from memory, for a caller that already read them. It takes no lock;
// the loader that owns it holds snapshot_lock.
#pragma once

#include <cstddef>
#include <cstdio>

#include "snapshot/permission_snapshot.h"

namespace bx {

// The most a read_line call reads from the file in one piece.
inline constexpr size_t line_read_piece = size_t{1} << 20;
// Every line handed out is followed by at least this many readable bytes of
// the block, so a parser may read it a machine word at a time.
inline constexpr size_t line_read_ahead = 8;

struct line_reader {
    std::FILE* file;      // null: the bytes come from `text` instead
    const char* text;
    size_t text_left;
    text_block* block;    // owned until taken; null when it could not be had
    size_t start;         // the next line read_line hands out starts here
    size_t scanned;       // the next line scan_line passes over starts here
    size_t end;           // bytes of the file in the block
    size_t scan_searched; // scan_line found no line feed before this: 0, or past `scanned`
    bool ended;           // the file gave its last byte (or a read error)
    bool too_large;       // the file outgrew text_block_max: it was read no further
    bool cut_short;       // the block could not grow (too_large, or memory short):
                          // the file was read no further than the block held
};

// Allocates the block for a file of `expected_size` bytes (the size at
// open; it may change while it is read); false when memory is short or the
// size is over text_block_max.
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
// line is its last line.
char* read_line(line_reader& reader, size_t* length);
// The first byte of the next line not yet scanned, reading the file into
// the block as needed, with the bytes left as they are: a pass that reads
// the whole file and looks at each line before read_line hands the lines
// out (which then reads nothing more). The line's bytes up to its line feed
// or the end of the file, and line_read_ahead zero or file bytes after the
// last, are readable until the next call. A call reads at most one piece
// more than the line's first: null, with `ended` false, when that piece
// still holds no line feed after it (a line longer than a piece), so a
// caller that works to a deadline may stop and call again. Null, with
// `ended` true, at the end, as read_line.
const char* scan_line(line_reader& reader);

}  // namespace bx
