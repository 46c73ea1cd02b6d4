// Memory for large blocks straight from the system, in whole huge pages
// where the system offers them: a first load writes some hundred MiB of
// fresh memory, and a fresh page costs a fault each; a huge page takes one
// fault for 2 MiB. No state; the caller keeps each block's size.
#pragma once

#include <cstddef>

namespace bx {

// The unit large blocks are rounded up to (and aligned on, where huge pages
// can back them).
inline constexpr size_t large_block_unit = size_t{2} << 20;

// Which pages back a block: huge pages where the system offers them (one
// fault for 2 MiB, best while the memory stays with the process), or the
// system's ordinary pages (best where freed memory goes back to a host,
// whose first touch of a huge page costs more than of the same bytes in
// ordinary pages).
enum class block_pages { huge, ordinary };

// A zero-filled block of at least `size` bytes, or null.
void* map_large_block(size_t size, block_pages pages = block_pages::huge);
// Gives back a block of map_large_block with the `size` it was asked for.
void unmap_large_block(void* block, size_t size);

}  // namespace bx
