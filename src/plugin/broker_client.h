// What the broker reports about a client, asked through the functions found
// in the host at init. Reads only those function fields of plugin_state,
// which are written during init alone; takes no lock.
#pragma once

#include "plugin/plugin_state.h"
#include "session/client_report.h"

namespace bx {

// The client's id and username as the broker has them now; a function the
// broker does not offer is left out of the report. The broker's functions
// only read the client's fields and never call the plugin, so the report
// may be asked for under any of the plugin's locks. Inline: the version 4
// check asks at its binding test, where the report's fields stay in
// registers.
inline client_report report_client(const void* client) {
    const auto* handle = static_cast<const struct mosquitto*>(client);
    client_report report{};
    if (g_plugin.client_id_fn != nullptr) {
        report.has_client_id = true;
        report.client_id = g_plugin.client_id_fn(handle);
    }
    if (g_plugin.client_username_fn != nullptr) {
        report.has_username = true;
        report.username = g_plugin.client_username_fn(handle);
    }
    return report;
}

}  // namespace bx
