// How much the plugin logs, and the reading of the option that sets it.
// Pure values and functions; no state.
#pragma once

#include <cstdint>

namespace bx {

// off: nothing is written. refusals: refused logins, denied accesses and
// revocations. all: those, and accepted logins, snapshot loads and changes
// of the server identity.
enum class log_setting : uint8_t { off, refusals, all };

// The setting `value` names ("off", "refusals", "all"); false for anything
// else, and *setting untouched.
bool read_log_setting(const char* value, log_setting* setting);

}  // namespace bx
