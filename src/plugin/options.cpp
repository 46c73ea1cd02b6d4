// The seven plugin options, their bounds and their effect on the record.
#include "plugin/options.h"

#include "plugin/broker_api.h"

#include <cstring>

#include "util/text.h"

namespace bx {

// Keys are matched exactly and case-sensitively, and an unknown key changes nothing. Text options
// are copied into the record's fixed buffers and cut to fit.
void apply_option(plugin_options& options, const char* key, const char* value) {
    if (std::strcmp(key, "auth_host") == 0) {
        copy_text(options.endpoint.host, value);
    } else if (std::strcmp(key, "auth_port") == 0) {
        int32_t port = read_decimal(value);
        // Example: "0" or "70000" falls outside 1 to 65535 and leaves the port unchanged.
        if (port >= 1 && port <= 65535) options.endpoint.port = port;
    } else if (std::strcmp(key, "snapshot_path") == 0) {
        copy_text(options.snapshot_path, value);
    } else if (std::strcmp(key, "protected_prefix") == 0) {
        // Each protected_prefix option appends another prefix, so repeated keys add up in option
        // order.
        string_list_append(options.protected_prefixes, value);
    } else if (std::strcmp(key, "server_id") == 0) {
        copy_text(options.server_id, value);
        options.server_id_given = true;
    } else if (std::strcmp(key, "login_wait_limit") == 0) {
        bool out_of_range = false;
        const int32_t seconds = read_decimal(value, &out_of_range);
        // Example: "3601" or "0" is ignored and "20" is taken. An overflowing number is rejected
        // through `out_of_range`.
        if (!out_of_range && seconds >= 1 && seconds <= 3600) options.login_wait_limit = seconds;
    } else if (std::strcmp(key, "metrics_interval") == 0) {
        bool out_of_range = false;
        int32_t seconds = read_decimal(value, &out_of_range);
        if (!out_of_range && seconds >= 0 && seconds <= longest_metrics_interval) {
            options.metrics_interval = static_cast<uint32_t>(seconds);
        }
    } else if (std::strcmp(key, "log") == 0) {
        // A value that names no setting logs nothing: the safe reading of
        // an option the plugin does not understand.
        options.log_value_unknown = !read_log_setting(value, &options.log);
        // An unknown value is kept for the warning at init. A later valid log option clears the
        // flag but leaves log_value as it was.
        if (options.log_value_unknown) {
            options.log = log_setting::off;
            copy_text(options.log_value, value);
        }
    }
}

void apply_options(plugin_options& options, const struct mosquitto_opt* records, int count) {
    // A null record array applies nothing, and neither does a count of zero or less.
    if (records == nullptr) return;
    for (int i = 0; i < count; ++i) {
        if (records[i].key == nullptr || records[i].value == nullptr) continue;
        apply_option(options, records[i].key, records[i].value);
    }
}

void reset_options(plugin_options& options) { options = plugin_options{}; }

}  // namespace bx
