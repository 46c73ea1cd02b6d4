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
};

// A copy of the first `length` bytes of `text` with a NUL, or null when
// memory is short.
char* arena_copy(text_arena& arena, const char* text, size_t length);
// Room for `count` pointers, or null when memory is short.
char** arena_pointers(text_arena& arena, size_t count);
// Releases every block; the arena becomes empty.
void release_text_arena(text_arena& arena);

}  // namespace bx
