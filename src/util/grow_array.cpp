// grow_array's capacity rule; see the header.
#include "util/grow_array.h"

#include <cstring>

#include "util/alloc.h"

namespace bx {

namespace {

// The capacity the rule gives for `needed` records, or 0 when it cannot be
// held.
int64_t grown_capacity(int32_t capacity, int32_t needed, size_t record_size) {
    // An empty array starts at 16 and any array doubles until it holds `needed`; for example,
    // capacity 0 and needed 40 go 16, 32, 64. Because `grown` is 64-bit, the doubling cannot
    // overflow before the range test below.
    int64_t grown = capacity == 0 ? 16 : capacity;
    while (grown < needed) grown *= 2;
    // A capacity past INT32_MAX, a zero record size, or a byte count that size_t cannot hold all
    // give 0, which the callers report as failure.
    if (grown > INT32_MAX || record_size == 0 || static_cast<uint64_t>(grown) > SIZE_MAX / record_size) return 0;
    return grown;
}

}  // namespace

int grow_array(void** array, int32_t* capacity, int32_t needed, size_t record_size, bool zero_fill) {
    if (*capacity >= needed) return 1;
    const int64_t grown = grown_capacity(*capacity, needed, record_size);
    if (grown == 0) return 0;
    void* moved = mem_realloc(*array, static_cast<size_t>(grown) * record_size);
    if (moved == nullptr) return 0;
    if (zero_fill) {
        // Clearing starts at the old capacity, so only the added records are zeroed; growing from
        // 16 to 32 clears records 16 to 31.
        std::memset(static_cast<char*>(moved) + static_cast<size_t>(*capacity) * record_size, 0,
                    static_cast<size_t>(grown - *capacity) * record_size);
    }
    *array = moved;
    *capacity = static_cast<int32_t>(grown);
    return 1;
}

int grow_large_array(void** array, int32_t* capacity, int32_t needed, size_t record_size) {
    if (*capacity >= needed) return 1;
    const int64_t grown = grown_capacity(*capacity, needed, record_size);
    if (grown == 0) return 0;
    // The old size must be the byte size the block was allocated with, because mem_realloc_large
    // uses it to tell a mapped block from a heap one.
    void* moved = mem_realloc_large(*array, static_cast<size_t>(*capacity) * record_size,
                                    static_cast<size_t>(grown) * record_size);
    if (moved == nullptr) return 0;
    *array = moved;
    *capacity = static_cast<int32_t>(grown);
    return 1;
}

}  // namespace bx
