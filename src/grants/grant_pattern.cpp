// Placeholder until grant patterns land.
#include "grants/grant_pattern.h"

namespace bx {

bool grant_match(const char*, const char*) { return false; }
bool grant_match_alternation(const char*, const char*) { return false; }

}  // namespace bx
