// grow_array's capacity rule; see the header.
#include "util/grow_array.h"

#include <cstring>

#include "util/alloc.h"

namespace bx {

int grow_array(void** array, int32_t* capacity, int32_t needed, size_t record_size, bool zero_fill) {
    if (*capacity >= needed) return 1;
    int64_t grown = *capacity == 0 ? 16 : *capacity;
    while (grown < needed) grown *= 2;
    if (grown > INT32_MAX || record_size == 0 ||
        static_cast<uint64_t>(grown) > SIZE_MAX / record_size) {
        return 0;
    }
    void* moved = mem_realloc(*array, static_cast<size_t>(grown) * record_size);
    if (moved == nullptr) return 0;
    if (zero_fill) {
        std::memset(static_cast<char*>(moved) + static_cast<size_t>(*capacity) * record_size, 0,
                    static_cast<size_t>(grown - *capacity) * record_size);
    }
    *array = moved;
    *capacity = static_cast<int32_t>(grown);
    return 1;
}

}  // namespace bx
