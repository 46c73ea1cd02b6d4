// The block line reader; see the header.
#include "snapshot/line_reader.h"

#include <cstdint>
#include <cstring>

#include "util/alloc.h"

namespace bx {
namespace {

// Room beyond the size at open, so the read that finds the end of an
// unchanged file has room to try, and a file that grew a little fits.
constexpr size_t block_slack = 4096;

// Doubles the block, within text_block_max plus its tail; false when it
// cannot grow.
bool grow_block(line_reader& reader) {
    if (reader.fixed_size) return false;
    text_block& block = *reader.block;
    const size_t limit = text_block_max + line_block_tail;
    if (block.capacity >= limit) {
        reader.too_large = true;
        return false;
    }
    const size_t grown = block.capacity > limit / 2 ? limit : block.capacity * 2;
    void* moved = mem_realloc_large(block.bytes, block.capacity, grown);
    if (moved == nullptr) return false;
    block.bytes = static_cast<char*>(moved);
    std::memset(block.bytes + block.capacity, 0, grown - block.capacity);
    block.capacity = grown;
    return true;
}

// Reads the next piece of the file behind the bytes read. False when the
// block is full and cannot grow. Out of line: it runs once a piece, and
// inline it would make the line search that calls it save registers at
// every line.
[[gnu::noinline]] bool refill(line_reader& reader) {
    if (line_block_full(reader) && !grow_block(reader)) return false;
    size_t room = reader.block->capacity - line_block_tail - reader.end;
    if (room > line_read_piece) room = line_read_piece;
    char* into = reader.block->bytes + reader.end;
    size_t got = 0;
    if (reader.file != nullptr) {
        got = std::fread(into, 1, room, reader.file);
    } else {
        got = room < reader.text_left ? room : reader.text_left;
        if (got > 0) std::memcpy(into, reader.text, got);
        reader.text += got;
        reader.text_left -= got;
    }
    reader.end += got;
    reader.block->length = reader.end;
    // A grown block's bytes are zero, but a file that shrank leaves them so
    // too; the tail behind the bytes read stays defined either way.
    std::memset(reader.block->bytes + reader.end, 0, line_block_tail);
    // A short read is the end of the file or a read error; either ends it.
    if (got < room) reader.ended = true;
    return true;
}

// Hands out bytes[start, stop) as a line, the byte at `stop` becoming its
// terminating NUL, and moves past `next`.
char* take_line(line_reader& reader, size_t stop, size_t next, size_t* length) {
    char* line = reader.block->bytes + reader.start;
    reader.block->bytes[stop] = '\0';
    *length = stop - reader.start;
    reader.start = next;
    return line;
}

}  // namespace

bool open_line_buffer(line_reader& reader, std::FILE* file, size_t expected_size) {
    reader = line_reader{};
    reader.file = file;
    if (expected_size > text_block_max) {
        reader.too_large = true;
        return false;
    }
    reader.block = new_text_block(expected_size + block_slack + line_block_tail);
    return reader.block != nullptr;
}

bool open_text_line_buffer(line_reader& reader, const char* text, size_t length) {
    const bool opened = open_line_buffer(reader, nullptr, length);
    reader.text = text;
    reader.text_left = length;
    return opened;
}

void release_line_buffer(line_reader& reader) {
    release_text_block(reader.block);
    reader.start = 0;
    reader.scanned = 0;
    reader.scan_searched = 0;
    reader.split_end = 0;
    reader.has_nul = false;
    reader.end = 0;
}

text_block* take_line_block(line_reader& reader) {
    text_block* block = reader.block;
    reader.block = nullptr;
    return block;
}

namespace {

// Finds the line that starts at `from`, reading more of the file while no
// line feed follows it: its end in `stop` (its line feed, or the end of the
// file) and where the next begins in `next`. False when the file ends (or
// could be read no further) before any byte of it.
bool find_line(line_reader& reader, size_t from, size_t* stop, size_t* next) {
    if (from >= reader.end && reader.ended) return false;
    size_t searched = from;
    for (;;) {
        const void* feed = std::memchr(reader.block->bytes + searched, '\n', reader.end - searched);
        if (feed != nullptr) {
            *stop = static_cast<size_t>(static_cast<const char*>(feed) - reader.block->bytes);
            *next = *stop + 1;
            return true;
        }
        if (reader.ended) {
            if (from >= reader.end) return false;
            *stop = reader.end;
            *next = reader.end;
            return true;
        }
        searched = reader.end;
        if (!refill(reader)) {
            // The block is full and cannot grow: the file is read no further.
            reader.ended = true;
            reader.cut_short = true;
        }
    }
}

}  // namespace

char* read_line(line_reader& reader, size_t* length) {
    if (reader.block == nullptr) return nullptr;
    size_t stop = 0;
    size_t next = 0;
    if (!find_line(reader, reader.start, &stop, &next)) return nullptr;
    return take_line(reader, stop, next, length);
}

void scan_read_piece(line_reader& reader) {
    if (reader.block == nullptr || reader.ended) return;
    const size_t before = reader.end;
    if (!refill(reader)) {
        reader.ended = true;
        reader.cut_short = true;
        return;
    }
    if (!reader.has_nul && std::memchr(reader.block->bytes + before, '\0', reader.end - before) != nullptr) {
        reader.has_nul = true;
    }
}

}  // namespace bx
