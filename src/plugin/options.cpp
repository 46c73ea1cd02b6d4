// The five plugin options, their bounds and their effect on plugin_state.
#include "plugin/options.h"

#include "plugin/broker_api.h"

#include <cstring>

#include "plugin/plugin_state.h"
#include "util/text.h"

namespace bx {
namespace {

void apply_auth_port(const char* value) {
    int32_t port = read_decimal(value);
    if (port >= 1 && port <= 65535) g_plugin.auth_port = port;
}

void apply_server_id(const char* value) {
    lock_guard hold(g_plugin.server_id_lock);
    copy_text(g_plugin.identity.server_id, value);
}

void apply_option(const char* key, const char* value) {
    if (std::strcmp(key, "auth_host") == 0) {
        copy_text(g_plugin.auth_host, value);
    } else if (std::strcmp(key, "auth_port") == 0) {
        apply_auth_port(value);
    } else if (std::strcmp(key, "snapshot_path") == 0) {
        copy_text(g_plugin.snapshot_path, value);
    } else if (std::strcmp(key, "protected_prefix") == 0) {
        string_list_append(g_plugin.protected_prefixes, value);
    } else if (std::strcmp(key, "server_id") == 0) {
        apply_server_id(value);
    }
}

}  // namespace

void apply_options(const struct mosquitto_opt* options, int count) {
    if (options == nullptr) return;
    for (int i = 0; i < count; ++i) {
        if (options[i].key == nullptr || options[i].value == nullptr) continue;
        apply_option(options[i].key, options[i].value);
    }
}

}  // namespace bx
