// The one allocation module of the plugin: every heap block goes through
// these functions, so tests can count live blocks and make the N-th
// allocation fail. Counters are atomics; no lock is needed.
#pragma once

#include <cstddef>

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
