// Whether any expansion of a pattern with bracket groups matches a name.
// Pure function; its scratch memory lives for one call.
#pragma once

namespace bx {

// Every group '[...]' is replaced by one of its '|'-separated alternatives;
// true when at least one resulting text matches `name` by grant_match.
// False when the scratch memory cannot be allocated; then `no_memory`, when
// given, is set to true. REQUIRES: both non-null.
bool expand_alternation(const char* pattern, const char* name, bool* no_memory = nullptr);

}  // namespace bx
