// Small tests on topic text shared by the rule files. Pure functions on
// NUL-terminated text; they never read past the terminating NUL.
#pragma once

#include <cstring>

namespace bx {

inline bool text_equals(const char* text, const char* expected) { return std::strcmp(text, expected) == 0; }

// Whether `level` opens with a whole-level '+' (followed by the end or '/').
inline bool opens_with_plus_level(const char* level) {
    return level[0] == '+' && (level[1] == '\0' || level[1] == '/');
}

// Whether a subscription level starting here is a wildcard: '#' (whatever
// follows it) or a whole-level '+'.
inline bool opens_with_wildcard(const char* level) { return level[0] == '#' || opens_with_plus_level(level); }

}  // namespace bx
