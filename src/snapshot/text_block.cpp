// text_block allocation and release; see the header.
#include "snapshot/text_block.h"

#include "util/alloc.h"

namespace bx {

text_block* new_text_block(size_t capacity) {
    auto* block = static_cast<text_block*>(mem_alloc(sizeof(text_block)));
    if (block == nullptr) return nullptr;
    // Zero-filled: the bytes behind the last one read are defined for a
    // parser that reads ahead. Huge pages: the block is most of a load's
    // fresh memory, and measured after the memory sat idle, a fresh block of
    // ordinary pages cost 4 to 16 times as much to fill (a fault every 4 KiB).
    block->bytes = static_cast<char*>(mem_calloc_large(capacity, block_pages::huge));
    if (block->bytes == nullptr) {
        mem_free(block);
        return nullptr;
    }
    block->capacity = capacity;
    block->length = 0;
    block->holders = 1;
    return block;
}

void release_text_block(text_block*& block) {
    if (block == nullptr) return;
    if (--block->holders <= 0) {
        mem_free_large(block->bytes, block->capacity);
        mem_free(block);
    }
    block = nullptr;
}

}  // namespace bx
