// The outcome of one rule of the access decision: allow, deny, or let the
// next rule decide. Pure values; no state, no lock.
#pragma once

namespace bx {

enum class verdict { allow, deny, go_on };

inline verdict allow_if(bool condition) { return condition ? verdict::allow : verdict::deny; }

}  // namespace bx
