// grow_array: the capacity rule of every growable array of fixed-size,
// trivially copyable records. It takes no lock; the owner's lock guards the
// array. Records it adds are all zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace bx {

// Makes room for at least `needed` records of `record_size` bytes. From an
// empty array the capacity becomes 16, or the smallest power of two holding
// `needed`; otherwise it doubles until it holds `needed`. Returns 1 when the
// room exists afterwards, 0 when the array could not be enlarged (then the
// array and its capacity are as before).
// With `zero_fill` false the added records are left as they come from the
// allocator, for an owner that clears each record as it hands it out and so
// need not touch the memory of records it never uses.
int grow_array(void** array, int32_t* capacity, int32_t needed, size_t record_size, bool zero_fill = true);

// The same rule for an array held in a large block (mem_alloc_large, freed
// with mem_free_large of capacity * record_size bytes); the added records
// are left as they come, as with `zero_fill` false.
int grow_large_array(void** array, int32_t* capacity, int32_t needed, size_t record_size);

template <class Record>
int grow_array(Record*& array, int32_t& capacity, int32_t needed, bool zero_fill = true) {
    static_assert(std::is_trivially_copyable_v<Record>, "records move with realloc");
    void* raw = array;
    int grown = grow_array(&raw, &capacity, needed, sizeof(Record), zero_fill);
    array = static_cast<Record*>(raw);
    return grown;
}

template <class Record>
int grow_large_array(Record*& array, int32_t& capacity, int32_t needed) {
    static_assert(std::is_trivially_copyable_v<Record>, "records move with a byte copy");
    void* raw = array;
    int grown = grow_large_array(&raw, &capacity, needed, sizeof(Record));
    array = static_cast<Record*>(raw);
    return grown;
}

}  // namespace bx
