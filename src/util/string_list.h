// string_list: an ordered list of owned text copies. It takes no lock; the
// lock of the structure that holds a list guards it. An all-zero list is a
// valid empty list.
#pragma once

#include <cstdint>

namespace bx {

struct string_list {
    char** items;      // heap copies owned by the list; null until room is made
    int32_t count;     // texts held, in append order
    int32_t capacity;  // pointer slots allocated
};

// Appends a copy of `text`. Room grows 8, 16, 32 ... only when the list is
// full; a null text only makes room. A failure leaves the text out silently.
void string_list_append(string_list& list, const char* text);
// Frees every text and the item array; the list becomes all zero.
void string_list_release(string_list& list);

}  // namespace bx
