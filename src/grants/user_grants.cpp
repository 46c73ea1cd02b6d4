// Placeholder until user grants land.
#include "grants/user_grants.h"

namespace bx {

bool user_grant_check(const char*, const char*, bool) { return false; }
bool user_grant_check_branch(const char*, const char*, bool) { return false; }

}  // namespace bx
