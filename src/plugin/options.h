// Applying the broker's plugin options to plugin_state. Runs only during
// init; takes server_id_lock for the server_id option.
#pragma once

struct mosquitto_opt;

namespace bx {

// Applies `count` option records in order; records with a null key or value
// and unknown keys are skipped.
void apply_options(const struct mosquitto_opt* options, int count);

}  // namespace bx
