// The one allocation module of the plugin: every heap block goes through
// these functions, so tests can count live blocks and make the N-th
// allocation fail. Counters are atomics; no lock is needed.
#pragma once

#include <cstddef>

#include "platform/large_block.h"

namespace bx {

// A block of at least `size` bytes (size 0 is treated as 1), or null.
void* mem_alloc(size_t size);
// Zero-filled block of count * size bytes, or null (also on overflow).
void* mem_calloc(size_t count, size_t size);
// Resizes `block` (null allocates). On failure returns null and leaves
// `block` untouched.
void* mem_realloc(void* block, size_t size);
// Frees a block; null is allowed.
void mem_free(void* block);
// A heap copy of `text`, or null when `text` is null or memory is short.
char* mem_strdup(const char* text);
// A heap copy of the first `length` bytes of `text` with a NUL, or null.
char* mem_strndup(const char* text, size_t length);

// Large blocks, for the arrays and text blocks of a snapshot that reach MiB
// at a million lines. A block of at least large_block_min bytes comes from
// the system in whole huge pages where it offers them (a fresh page costs a
// fault, and a huge page takes one fault for 2 MiB); a smaller one comes
// from the heap. Each call counts like the calls above, and each block is a
// live block. The caller keeps a block's size and passes it back.
inline constexpr size_t large_block_min = size_t{2} << 20;
// A block of at least `size` bytes, contents undefined, or null.
// `pages` chooses what backs a block that comes from the system.
void* mem_alloc_large(size_t size, block_pages pages = block_pages::huge);
// The same, zero-filled.
void* mem_calloc_large(size_t size, block_pages pages = block_pages::huge);
// Moves `block` of `old_size` bytes (null: 0) to one of `size` bytes,
// keeping the contents up to the smaller size. On failure returns null and
// leaves `block` untouched.
void* mem_realloc_large(void* block, size_t old_size, size_t size, block_pages pages = block_pages::huge);
// Frees a block of mem_alloc_large or mem_calloc_large of `size` bytes;
// null is allowed.
void mem_free_large(void* block, size_t size);

// How many allocations of the calling thread gave null since it started.
long failed_allocations_of_this_thread();

// Test controls. Every call of mem_alloc, mem_calloc, mem_realloc and the
// copies counts as one allocation attempt.
namespace alloc_testing {
// The n-th attempt from now (1-based) fails; with `persistent` every later
// attempt fails too. n = 0 switches failures off.
void fail_at(long n, bool persistent = false);
// Attempts made since the last reset().
long attempts();
// Whether an injected failure has happened since fail_at().
bool failure_injected();
// Blocks allocated and not yet freed.
long live_blocks();
// Switches failures off and zeroes the attempt counter.
void reset();
}  // namespace alloc_testing

}  // namespace bx
