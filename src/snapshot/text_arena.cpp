// text_arena block management; see the header.
#include "snapshot/text_arena.h"

#include <cstdint>
#include <cstring>

#include "util/alloc.h"

namespace bx {

struct arena_block {
    arena_block* next;
    size_t payload;
};

namespace {

constexpr size_t arena_block_size = 64 * 1024 - 64;
constexpr size_t arena_alignment = alignof(char*);

// Bytes carved out of the arena, aligned for pointers; null when a new
// block is needed and cannot be had.
void* carve(text_arena& arena, size_t size) {
    size_t rounded = (size + arena_alignment - 1) & ~(arena_alignment - 1);
    if (rounded < size) return nullptr;
    if (rounded > arena.left) {
        // A text larger than a block gets a block of its own, and the
        // current block keeps its free space.
        bool own_block = rounded > arena_block_size;
        size_t payload = own_block ? rounded : arena_block_size;
        if (payload > SIZE_MAX - sizeof(arena_block)) return nullptr;
        arena_block* block = nullptr;
        if (!own_block && arena.spare != nullptr) {
            block = arena.spare;
            arena.spare = block->next;
        } else {
            block = static_cast<arena_block*>(mem_alloc(sizeof(arena_block) + payload));
            if (block == nullptr) return nullptr;
            block->payload = payload;
        }
        block->next = arena.blocks;
        arena.blocks = block;
        char* start = reinterpret_cast<char*>(block + 1);
        if (own_block) return start;
        arena.cursor = start;
        arena.left = payload;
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
        mem_free(block);
        block = next;
    }
}

}  // namespace

void recycle_text_arena(text_arena& arena) {
    arena_block* block = arena.blocks;
    while (block != nullptr) {
        arena_block* next = block->next;
        if (block->payload == arena_block_size) {
            block->next = arena.spare;
            arena.spare = block;
        } else {
            mem_free(block);
        }
        block = next;
    }
    arena.blocks = nullptr;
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
