// expand_grant_template: one pass over the template into a buffer of
// 2 x (template + 1 + all captures) bytes. The budget keeps a template that
// repeats large captures from growing the name without bound.
#include "acl/grant_template.h"

#include <cstdint>
#include <cstring>

#include "util/alloc.h"
#include "util/text.h"

namespace bx {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The capture index of a placeholder opening at `brace`, or -1 when the
// text there is not one; `after` receives the position after its '}'.
int32_t placeholder_at(const char* brace, int32_t capture_count, const char** after) {
    if (!is_digit(brace[1])) return -1;
    const char* end = brace + 1;
    while (is_digit(*end)) ++end;
    if (*end != '}') return -1;
    bool out_of_range = false;
    int32_t index = read_decimal(brace + 1, &out_of_range);
    if (out_of_range || index < 0 || index >= capture_count) return -1;
    *after = end + 1;
    return index;
}

// 0 when the budget does not fit in a size_t.
size_t buffer_size_for(const char* grant_template, const string_list& captures) {
    size_t budget = std::strlen(grant_template) + 1;
    if (budget > SIZE_MAX / 2) return 0;
    for (int32_t i = 0; i < captures.count; ++i) {
        size_t length = std::strlen(captures.items[i]);
        if (length > SIZE_MAX / 2 - budget) return 0;
        budget += length;
    }
    return 2 * budget;
}

}  // namespace

char* expand_grant_template(const char* grant_template, const string_list& captures) {
    if (grant_template == nullptr) return nullptr;
    size_t size = buffer_size_for(grant_template, captures);
    if (size == 0) return nullptr;
    char* name = static_cast<char*>(mem_alloc(size));
    if (name == nullptr) return nullptr;
    size_t written = 0;
    const char* p = grant_template;
    while (*p != '\0') {
        const char* after = nullptr;
        int32_t index = *p == '{' ? placeholder_at(p, captures.count, &after) : -1;
        if (index >= 0) {
            const char* capture = captures.items[index];
            size_t length = std::strlen(capture);
            if (written + length + 1 > size) break;
            std::memcpy(name + written, capture, length);
            written += length;
            p = after;
            continue;
        }
        if (written + 2 > size) break;
        name[written++] = *p++;
    }
    name[written] = '\0';
    return name;
}

}  // namespace bx
