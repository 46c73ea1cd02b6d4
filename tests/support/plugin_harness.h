// Starting and stopping the plugin around a test through its exported entry
// points, with options given as key/value pairs, and the check that a test
// left no heap block behind.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bx_test {

using option_pairs = std::vector<std::pair<std::string, std::string>>;

// Calls mosquitto_auth_plugin_init with the options; returns its result.
int init_plugin(const option_pairs& options);
// Calls mosquitto_auth_plugin_cleanup and restores the load-time state, so
// the next test starts as a freshly loaded library.
void cleanup_plugin();

// Blocks the plugin allocated and has not freed.
long live_blocks();

}  // namespace bx_test
