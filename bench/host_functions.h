// The broker functions that a benchmark program exports as the plugin's
// host (host_functions.cpp), and what they saw.
#pragma once

namespace bx_bench {

// Calls of mosquitto_kick_client_by_username since the program started.
long kicks_seen();
// Calls of mosquitto_log_printf since the program started.
long log_lines_seen();
// Messages published through mosquitto_broker_publish_copy (the metrics).
long published_seen();

}  // namespace bx_bench
