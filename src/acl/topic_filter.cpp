// topic_filter_match: filter and topic are read together, one character at
// a time, without recursion, so any input finishes in one pass.
#include "acl/topic_filter.h"

#include <cstddef>

#include "util/alloc.h"

namespace bx {
namespace {

void append_capture(string_list& captures, const char* text, size_t length) {
    string_list_append(captures, nullptr);  // makes room only when full
    if (captures.count >= captures.capacity) return;
    char* copy = mem_strndup(text, length);
    if (copy == nullptr) return;
    captures.items[captures.count++] = copy;
}

}  // namespace

bool topic_filter_match(const char* filter, const char* topic, string_list* captures) {
    if (filter == nullptr || topic == nullptr) return false;
    const char* f = filter;
    const char* t = topic;
    for (;;) {
        if (*f == '\0') return *t == '\0';
        if (*t == '\0') return false;  // also before a '#': it needs a character
        char wanted = *f++;
        if (wanted == '+') {
            const char* end = t;
            while (*end != '\0' && *end != '/') ++end;
            if (captures != nullptr) append_capture(*captures, t, static_cast<size_t>(end - t));
            t = end;
        } else if (wanted == '#') {
            return true;
        } else {
            if (wanted != *t) return false;
            ++t;
        }
    }
}

void clear_captures(string_list& captures) {
    for (int32_t i = 0; i < captures.count; ++i) mem_free(captures.items[i]);
    captures.count = 0;
}

}  // namespace bx
