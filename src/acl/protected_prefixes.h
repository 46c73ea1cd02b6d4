// Protected topic prefixes from the plugin options: feed topics under one
// of them pass only as subscriptions or for sessions holding the feature
// "*". Pure functions over the prefix list given, which stays fixed after
// start-up.
#pragma once

#include <cstdint>

#include "util/string_list.h"

namespace bx {

// The first prefix the topic, or the topic without its second level when
// that level is `server_id` or '+', begins with; -1 when none. Allocates
// nothing.
int32_t protecting_prefix(const string_list& prefixes, const char* topic, const char* server_id);

}  // namespace bx
