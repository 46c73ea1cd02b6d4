// text_block: the bytes of one snapshot file as a load read them, its
// lines split in place, and the offsets records use to name texts in them.
// It takes no lock; the owner's lock (snapshot_lock) guards it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bx {

// The bytes of one snapshot file as a load read them, its lines split in
// place: each token of a record ends with a NUL where its separator was.
// Records name their texts by offset into `bytes`, so a record is a few
// 32-bit numbers and a block is read once and never copied. The tables of a
// load and the key list it installs may share one block, and a key list in
// force may outlive the tables of its load, so a block counts its holders.
struct text_block {
    char* bytes;        // a large block of `capacity` bytes; owned
    size_t capacity;
    size_t length;      // bytes of the file in it; zero bytes follow them
    int32_t holders;    // tables and key lists using it; freed at zero
};

// The position of a NUL-terminated text in a block. Offset 0 is never a
// record's text (a record's first token follows its letter and a space), so
// it stands for an absent text.
using text_offset = uint32_t;
inline constexpr text_offset no_text = 0;
// A block holds at most this many bytes, so every offset fits.
inline constexpr size_t text_block_max = UINT32_MAX - 64;

// The text at `offset` of `block`, or null for no_text.
inline const char* text_at(const text_block* block, text_offset offset) {
    return offset == no_text ? nullptr : block->bytes + offset;
}

// A block of `capacity` zero bytes with one holder, or null when memory
// is short.
text_block* new_text_block(size_t capacity);
// Drops one holder of `block` (null allowed), freeing it with the last, and
// sets the pointer to null.
void release_text_block(text_block*& block);

}  // namespace bx
