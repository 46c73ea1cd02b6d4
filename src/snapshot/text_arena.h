// text_arena: the storage of the texts and text arrays of one load. A load
// copies millions of short tokens; carving them out of large blocks instead
// of one heap block each makes loading and releasing a snapshot cost little
// more than reading it. Everything in an arena is released at once. It takes
// no lock; the owner's lock (snapshot_lock) guards it.
#pragma once

#include <cstddef>

namespace bx {

struct arena_block;

struct text_arena {
    arena_block* blocks;  // newest first; owned
    char* cursor;         // free space of the newest block
    size_t left;
    size_t held;          // bytes of the blocks in use, own blocks aside
    arena_block* spare;   // emptied blocks to fill before allocating; owned
};

// A copy of the first `length` bytes of `text` with a NUL, or null when
// memory is short.
char* arena_copy(text_arena& arena, const char* text, size_t length);
// Room for `count` pointers, or null when memory is short.
char** arena_pointers(text_arena& arena, size_t count);
// Empties the arena but keeps its blocks as spares for the next copies, so
// a reload refills memory the previous load already had.
void recycle_text_arena(text_arena& arena);
// Frees the spares that were not needed.
void release_spare_blocks(text_arena& arena);
// Releases every block; the arena becomes empty.
void release_text_arena(text_arena& arena);

}  // namespace bx
