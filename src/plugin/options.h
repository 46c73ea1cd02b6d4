// The plugin's options: their record, defaults and bounds, and how the
// broker's option records (or a configuration file's lines) change them.
// Pure functions on the record given; the plugin applies them during init.
#pragma once

#include <cstdint>

#include "authsvc/auth_exchange.h"
#include "log/log_setting.h"
#include "util/string_list.h"

struct mosquitto_opt;

namespace bx {

inline constexpr const char* default_auth_host = "127.0.0.1";
inline constexpr int32_t default_auth_port = 8765;
inline constexpr const char* default_snapshot_path = "/var/lib/mosquitto/bx_snapshot.txt";
// Seconds a login of the version 5 module may wait for its turn to ask the
// auth service. Most clients give up on their CONNACK after 30 s; this wait
// plus the exchange's own 6 s limit stays below that.
inline constexpr int32_t default_login_wait_limit = 20;
inline constexpr int32_t longest_metrics_interval = 86400;

struct plugin_options {
    auth_endpoint endpoint{"127.0.0.1", default_auth_port};
    char snapshot_path[1024] = "/var/lib/mosquitto/bx_snapshot.txt";
    string_list protected_prefixes{};  // owned; in option order
    bool server_id_given = false;      // a server_id option was applied
    char server_id[32] = "";           // its value, cut to 31
    log_setting log = log_setting::off;
    int32_t login_wait_limit = default_login_wait_limit;  // 1 to 3600
    // The last log option named no setting (and so set off); its value,
    // cut to 63, for the warning at init.
    bool log_value_unknown = false;
    char log_value[64] = "";
    uint32_t metrics_interval = 0;  // seconds between publications; 0: none
};

// Applies one option; an unknown key is ignored, a value out of bounds
// leaves the option as it was. REQUIRES: key and value not null.
void apply_option(plugin_options& options, const char* key, const char* value);
// Applies `count` option records in order; records with a null key or value
// and unknown keys are skipped.
void apply_options(plugin_options& options, const struct mosquitto_opt* records, int count);
// Puts the defaults back; frees nothing (the prefixes are released apart).
void reset_options(plugin_options& options);

}  // namespace bx
