// The broker's result codes and access kinds, translated here and nowhere
// else: the modules answer with truth values and access_kind.
#pragma once

#include "acl/access_kind.h"

namespace bx {

inline constexpr int result_success = 0;
inline constexpr int result_init_failed = 1;
inline constexpr int result_login_refused = 11;
inline constexpr int result_access_denied = 12;

// The broker's access code (1 read, 2 write, 4 subscribe) as our kind;
// false for any other code, which the check denies.
inline bool access_kind_from_broker(int code, access_kind* kind) {
    switch (code) {
        case 1: *kind = access_kind::read; return true;
        case 2: *kind = access_kind::write; return true;
        case 4: *kind = access_kind::subscribe; return true;
        default: return false;
    }
}

inline int access_result(bool allowed) { return allowed ? result_success : result_access_denied; }
inline int login_result(bool accepted) { return accepted ? result_success : result_login_refused; }

}  // namespace bx
