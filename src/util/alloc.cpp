// Allocation through the C runtime, and large blocks through the platform's
// mappings, with failure injection and a live-block count. The counters are
// relaxed atomics: they order nothing else.
#include "util/alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/large_block.h"

namespace bx {
namespace {
std::atomic<long> g_attempts{0};
std::atomic<long> g_fail_at{0};
std::atomic<bool> g_persistent{false};
std::atomic<bool> g_injected{false};
std::atomic<long> g_live{0};
// Allocations of this thread that gave null, injected or not: a job that
// runs in steps compares it before and after a step to learn whether any
// of its allocations failed, wherever in its callees that happened.
thread_local long t_failed = 0;

void* counted(void* block) {
    if (block == nullptr) ++t_failed;
    return block;
}

// Under AddressSanitizer large blocks come from the heap too, so its bounds
// checks cover them: a mapping has no guard zones around it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool large_blocks_mapped = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool large_blocks_mapped = false;
#else
constexpr bool large_blocks_mapped = true;
#endif
#else
constexpr bool large_blocks_mapped = true;
#endif

bool mapped_size(size_t size) { return large_blocks_mapped && size >= large_block_min; }

// True when this attempt must fail.
bool next_attempt_fails() {
    long attempt = g_attempts.fetch_add(1, std::memory_order_relaxed) + 1;
    long fail_at = g_fail_at.load(std::memory_order_relaxed);
    if (fail_at <= 0) return false;
    bool fails = attempt == fail_at ||
                 (attempt > fail_at && g_persistent.load(std::memory_order_relaxed));
    if (fails) g_injected.store(true, std::memory_order_relaxed);
    return fails;
}
}  // namespace

void* mem_alloc(size_t size) {
    if (next_attempt_fails()) return counted(nullptr);
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
    return counted(block);
}

void* mem_calloc(size_t count, size_t size) {
    if (next_attempt_fails()) return counted(nullptr);
    if (size != 0 && count > static_cast<size_t>(-1) / size) return counted(nullptr);
    void* block = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    if (block != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
    return counted(block);
}

void* mem_realloc(void* block, size_t size) {
    if (next_attempt_fails()) return counted(nullptr);
    void* moved = std::realloc(block, size == 0 ? 1 : size);
    if (moved != nullptr && block == nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
    return counted(moved);
}

void mem_free(void* block) {
    if (block == nullptr) return;
    g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

void* mem_alloc_large(size_t size, block_pages pages) {
    if (!mapped_size(size)) return mem_alloc(size);
    if (next_attempt_fails()) return counted(nullptr);
    void* block = map_large_block(size, pages);
    if (block != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
    return counted(block);
}

void* mem_calloc_large(size_t size, block_pages pages) {
    // A mapping's pages come zero-filled.
    return mapped_size(size) ? mem_alloc_large(size, pages) : mem_calloc(1, size);
}

void* mem_realloc_large(void* block, size_t old_size, size_t size, block_pages pages) {
    if (block == nullptr) return mem_alloc_large(size, pages);
    if (!mapped_size(old_size) && !mapped_size(size)) return mem_realloc(block, size);
    void* moved = mem_alloc_large(size, pages);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, old_size < size ? old_size : size);
    mem_free_large(block, old_size);
    return moved;
}

void mem_free_large(void* block, size_t size) {
    if (block == nullptr) return;
    if (!mapped_size(size)) {
        mem_free(block);
        return;
    }
    g_live.fetch_sub(1, std::memory_order_relaxed);
    unmap_large_block(block, size);
}

char* mem_strndup(const char* text, size_t length) {
    if (text == nullptr) return nullptr;
    char* copy = static_cast<char*>(mem_alloc(length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

char* mem_strdup(const char* text) {
    if (text == nullptr) return nullptr;
    return mem_strndup(text, std::strlen(text));
}

long failed_allocations_of_this_thread() { return t_failed; }

namespace alloc_testing {
void fail_at(long n, bool persistent) {
    g_persistent.store(persistent, std::memory_order_relaxed);
    g_injected.store(false, std::memory_order_relaxed);
    g_attempts.store(0, std::memory_order_relaxed);
    g_fail_at.store(n, std::memory_order_relaxed);
}
long attempts() { return g_attempts.load(std::memory_order_relaxed); }
bool failure_injected() { return g_injected.load(std::memory_order_relaxed); }
long live_blocks() { return g_live.load(std::memory_order_relaxed); }
void reset() { fail_at(0, false); }
}  // namespace alloc_testing

}  // namespace bx
