// Placeholder until the access check lands: everything is denied.
#include "acl/access_check.h"

namespace bx {

int access_check(int, const void*, const char*) { return 12; }

}  // namespace bx
