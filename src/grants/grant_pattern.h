// The grant pattern language: "*", "@admin", exact names, dotted prefixes
// ending in ".*", and bracket alternations. Pure functions.
#pragma once

#include <cstddef>

namespace bx {

// A pattern without groups against a name. Null pattern or name: false.
bool grant_match(const char* pattern, const char* name);
// The full language, groups included. Null pattern or name: false. When
// the groups cannot be tried for want of memory the answer is false and
// `no_memory`, when given, is set to true.
bool grant_match_alternation(const char* pattern, const char* name, bool* no_memory = nullptr);

}  // namespace bx
