// string_list growth and release; see the header for the rules.
#include "util/string_list.h"

#include "util/alloc.h"

namespace bx {

void string_list_append(string_list& list, const char* text) {
    if (list.count == list.capacity) {
        // Capacity refuses to double past INT32_MAX, and the text is then dropped without notice.
        if (list.capacity > INT32_MAX / 2) return;
        int32_t grown = list.capacity == 0 ? 8 : list.capacity * 2;
        void* items = mem_realloc(list.items, static_cast<size_t>(grown) * sizeof(char*));
        if (items == nullptr) return;
        list.items = static_cast<char**>(items);
        list.capacity = grown;
    }
    // Room is made before this test, so a null text can still enlarge a full list.
    if (text == nullptr) return;
    char* copy = mem_strdup(text);
    if (copy == nullptr) return;
    list.items[list.count++] = copy;
}

void string_list_release(string_list& list) {
    // Each owned copy is freed before the array that holds the pointers to them.
    for (int32_t i = 0; i < list.count; ++i) mem_free(list.items[i]);
    mem_free(list.items);
    list.items = nullptr;
    list.count = 0;
    list.capacity = 0;
}

}  // namespace bx
