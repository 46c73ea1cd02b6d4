// text_arena block management; see the header.
#include "snapshot/text_arena.h"

#include <cstdint>
#include <cstring>

#include "util/alloc.h"

namespace bx {

enum class block_kind : uint8_t { small, large, own };

struct arena_block {
    arena_block* next;
    size_t payload;
    block_kind kind;
};

namespace {

constexpr size_t arena_block_size = 64 * 1024 - 64;
// Once an arena holds this much in blocks, it takes its further blocks as
// large blocks of this size, which huge pages can back: a small snapshot
// keeps small blocks, a large one pays a page fault per 2 MiB rather than
// per 4 KiB.
constexpr size_t large_arena_block_size = large_block_min;
constexpr size_t arena_alignment = alignof(char*);

size_t block_bytes(const arena_block* block) { return sizeof(arena_block) + block->payload; }

void free_block(arena_block* block) {
    if (block->kind == block_kind::large) {
        mem_free_large(block, block_bytes(block));
    } else {
        mem_free(block);
    }
}

// A new block: a spare one when there is one, else a small or a large one
// by what the arena holds already.
arena_block* new_block(text_arena& arena) {
    if (arena.spare != nullptr) {
        arena_block* block = arena.spare;
        arena.spare = block->next;
        return block;
    }
    const bool large = arena.held >= large_arena_block_size;
    arena_block* block = static_cast<arena_block*>(large ? mem_alloc_large(large_arena_block_size)
                                                         : mem_alloc(sizeof(arena_block) + arena_block_size));
    if (block == nullptr) return nullptr;
    block->payload = large ? large_arena_block_size - sizeof(arena_block) : arena_block_size;
    block->kind = large ? block_kind::large : block_kind::small;
    return block;
}

// Bytes carved out of the arena, aligned for pointers; null when a new
// block is needed and cannot be had.
void* carve(text_arena& arena, size_t size) {
    size_t rounded = (size + arena_alignment - 1) & ~(arena_alignment - 1);
    if (rounded < size) return nullptr;
    if (rounded > arena.left) {
        // A text larger than a small block gets a block of its own, and the
        // current block keeps its free space.
        if (rounded > arena_block_size) {
            if (rounded > SIZE_MAX - sizeof(arena_block)) return nullptr;
            auto* own = static_cast<arena_block*>(mem_alloc(sizeof(arena_block) + rounded));
            if (own == nullptr) return nullptr;
            own->payload = rounded;
            own->kind = block_kind::own;
            own->next = arena.blocks;
            arena.blocks = own;
            return own + 1;
        }
        arena_block* block = new_block(arena);
        if (block == nullptr) return nullptr;
        block->next = arena.blocks;
        arena.blocks = block;
        arena.held += block_bytes(block);
        arena.cursor = reinterpret_cast<char*>(block + 1);
        arena.left = block->payload;
    }
    void* carved = arena.cursor;
    arena.cursor += rounded;
    arena.left -= rounded;
    return carved;
}

}  // namespace

char* arena_copy(text_arena& arena, const char* text, size_t length) {
    if (text == nullptr || length == SIZE_MAX) return nullptr;
    auto* copy = static_cast<char*>(carve(arena, length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

char** arena_pointers(text_arena& arena, size_t count) {
    if (count > SIZE_MAX / sizeof(char*)) return nullptr;
    return static_cast<char**>(carve(arena, count * sizeof(char*)));
}

namespace {

void free_blocks(arena_block* block) {
    while (block != nullptr) {
        arena_block* next = block->next;
        free_block(block);
        block = next;
    }
}

}  // namespace

void recycle_text_arena(text_arena& arena) {
    arena_block* block = arena.blocks;
    while (block != nullptr) {
        arena_block* next = block->next;
        if (block->kind != block_kind::own) {
            block->next = arena.spare;
            arena.spare = block;
        } else {
            free_block(block);
        }
        block = next;
    }
    arena.blocks = nullptr;
    arena.held = 0;
    arena.cursor = nullptr;
    arena.left = 0;
}

void release_spare_blocks(text_arena& arena) {
    free_blocks(arena.spare);
    arena.spare = nullptr;
}

void release_text_arena(text_arena& arena) {
    free_blocks(arena.blocks);
    free_blocks(arena.spare);
    arena = text_arena{};
}

}  // namespace bx
