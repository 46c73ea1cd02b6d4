// Finding one string value by key in a JSON text without parsing it: every
// double quote in turn is taken as the start of a candidate key. Reads stop
// at the text's NUL. Pure functions, no state.
#include "authsvc/json_reader.h"

#include <cstring>

#include "util/alloc.h"

namespace bx {
namespace {

const char* skip_white_space(const char* at) {
    while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r') ++at;
    return at;
}

// The value's first character when the quoted text starting right after
// `quote` is `key` followed by a colon and a string value; else null.
const char* match_member(const char* quote, const char* key, size_t key_length) {
    const char* candidate = quote + 1;
    if (strncmp(candidate, key, key_length) != 0 || candidate[key_length] != '"') return nullptr;
    const char* at = skip_white_space(candidate + key_length + 1);
    if (*at != ':') return nullptr;
    at = skip_white_space(at + 1);
    if (*at != '"') return nullptr;
    return at + 1;
}

}  // namespace

const char* json_find_value(const char* text, const char* key) {
    size_t key_length = strlen(key);
    // The next candidate starts at the quote after the one just tried, not
    // after the bytes the match looked at.
    for (const char* quote = strchr(text, '"'); quote != nullptr; quote = strchr(quote + 1, '"')) {
        const char* value = match_member(quote, key, key_length);
        if (value != nullptr) return value;
    }
    return nullptr;
}

char* json_copy_string(const char* text, const char* key) {
    const char* value = json_find_value(text, key);
    if (value == nullptr) return nullptr;
    const char* end = strchr(value, '"');
    if (end == nullptr) return nullptr;
    return mem_strndup(value, static_cast<size_t>(end - value));
}

}  // namespace bx
