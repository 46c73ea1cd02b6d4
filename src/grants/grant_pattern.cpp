// Grant pattern matching: the group-free forms here, the groups through
// expand_alternation. Pure functions.
#include "grants/grant_pattern.h"

#include <cstring>

#include "grants/alternation_expansion.h"

namespace bx {

// The checks run in order: the two catch-all patterns, exact equality, then a trailing ".*"
// prefix. For "a.b.*" the length is 5, so the first 4 bytes "a.b." must match. "a.b.c" matches.
// "a.b" does not, since its fourth byte is the terminator.
bool grant_match(const char* pattern, const char* name) {
    if (pattern == nullptr || name == nullptr) return false;
    if (std::strcmp(pattern, "*") == 0 || std::strcmp(pattern, "@admin") == 0) return true;
    if (std::strcmp(pattern, name) == 0) return true;
    size_t length = std::strlen(pattern);
    if (length >= 2 && pattern[length - 1] == '*' && pattern[length - 2] == '.') {
        return std::strncmp(pattern, name, length - 1) == 0;
    }
    return false;
}

bool grant_match_alternation(const char* pattern, const char* name, bool* no_memory) {
    if (pattern == nullptr || name == nullptr) return false;
    // A pattern without '[' has no group, so it takes the group-free path and never reaches the
    // expansion or its memory.
    if (std::strchr(pattern, '[') == nullptr) return grant_match(pattern, name);
    return expand_alternation(pattern, name, no_memory);
}

}  // namespace bx
