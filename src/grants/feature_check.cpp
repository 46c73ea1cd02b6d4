// Placeholder until session features land.
#include "grants/feature_check.h"

namespace bx {

bool feature_check(const void*, const char*) { return false; }

}  // namespace bx
