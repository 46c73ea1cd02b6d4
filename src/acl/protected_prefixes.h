// Protected topic prefixes from the plugin options: feed topics under one
// of them pass only as subscriptions or for sessions holding the feature
// "*". The list is fixed after init and read without a lock.
#pragma once

#include "acl/verdict.h"

namespace bx {

// Whether any prefix is configured; without one no topic is protected.
bool has_protected_prefixes();
// Whether the topic, or the topic without its second level when that level
// is `server_id` or '+', begins with a configured prefix. Allocates nothing.
bool is_protected_topic(const char* topic, const char* server_id);
// Allow or deny a protected topic (a subscription always passes, any other
// access only with `has_star`); go on for any other topic.
verdict check_protected_prefixes(const char* topic, int access, bool has_star, const char* server_id);

}  // namespace bx
