// Placeholder until the auth exchange lands: no service is reachable.
#include "authsvc/auth_exchange.h"

namespace bx {

int auth_exchange(const char*, const char*, const char*, char** answer) {
    *answer = nullptr;
    return -1;
}

}  // namespace bx
