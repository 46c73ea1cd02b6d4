// The outcome of one rule of the access check: allow, deny, or let the next
// rule decide. Pure values; no state, no lock.
#pragma once

namespace bx {

enum class verdict { allow, deny, go_on };

inline constexpr int access_allowed = 0;
inline constexpr int access_denied = 12;

inline verdict allow_if(bool condition) { return condition ? verdict::allow : verdict::deny; }

// The broker's answer for a final verdict; a rule chain that never decided
// denies.
inline int verdict_result(verdict outcome) {
    return outcome == verdict::allow ? access_allowed : access_denied;
}

}  // namespace bx
