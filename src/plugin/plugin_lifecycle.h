// Start-up and shut-down of the plugin, in their fixed order.
#pragma once

#include "plugin/access_check.h"

struct mosquitto_opt;

namespace bx {

// 0, or 1 when the network library cannot be started. With the identity
// kept by the checks, a missing one is fetched before init returns.
int start_plugin(const struct mosquitto_opt* options, int count,
                 identity_upkeep upkeep = identity_upkeep::fetch_in_check);
// Releases everything and deletes the locks. Takes no lock; 0.
int stop_plugin();

}  // namespace bx
