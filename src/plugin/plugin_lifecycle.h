// Start-up and shut-down of the plugin, in their fixed order.
#pragma once

struct mosquitto_opt;

namespace bx {

// 0, or 1 when the network library cannot be started.
int start_plugin(const struct mosquitto_opt* options, int count);
// Releases everything and deletes the locks. Takes no lock; 0.
int stop_plugin();

}  // namespace bx
