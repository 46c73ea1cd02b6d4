// POSIX large blocks: anonymous private mappings, aligned on 2 MiB and
// marked for transparent huge pages on Linux, where the system's setting
// (often "madvise") backs only marked mappings with huge pages.
#include <sys/mman.h>

#include <cstdint>

#include "platform/large_block.h"

namespace bx {
namespace {

size_t rounded_size(size_t size) {
    if (size > SIZE_MAX - large_block_unit) return 0;
    return (size + large_block_unit - 1) & ~(large_block_unit - 1);
}

}  // namespace

void* map_large_block(size_t size, block_pages pages) {
    const size_t rounded = rounded_size(size == 0 ? 1 : size);
    if (rounded == 0 || rounded > SIZE_MAX - large_block_unit) return nullptr;
    // One unit more than needed, so an aligned start lies inside; the parts
    // before and after it go back at once.
    const size_t mapped = rounded + large_block_unit;
    void* region = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(region);
    const uintptr_t aligned = (start + large_block_unit - 1) & ~static_cast<uintptr_t>(large_block_unit - 1);
    const size_t head = aligned - start;
    const size_t tail = mapped - head - rounded;
    if (head > 0) munmap(region, head);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + rounded), tail);
    void* block = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
    // Advice only: where huge pages are off the block works as it is.
    if (pages == block_pages::huge) madvise(block, rounded, MADV_HUGEPAGE);
#else
    (void)pages;
#endif
    return block;
}

void unmap_large_block(void* block, size_t size) {
    if (block == nullptr) return;
    munmap(block, rounded_size(size == 0 ? 1 : size));
}

}  // namespace bx
