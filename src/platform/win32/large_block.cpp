// Win32 large blocks: committed pages of VirtualAlloc. Large pages would
// need a privilege that a broker's service account seldom holds, so the
// blocks are of ordinary pages; they still skip the heap's bookkeeping.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/large_block.h"

namespace bx {

void* map_large_block(size_t size, block_pages) {
    return VirtualAlloc(nullptr, size == 0 ? 1 : size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_large_block(void* block, size_t size) {
    (void)size;
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace bx
