// Placeholder until the login check lands: every login is refused.
#include "session/password_check.h"

namespace bx {

int password_check(const void*, const char*, const char*) { return 11; }

}  // namespace bx
