// report_client; see the header.
#include "plugin/broker_client.h"

#include "plugin/plugin_state.h"

namespace bx {

client_report report_client(const void* client) {
    const auto* handle = static_cast<const struct mosquitto*>(client);
    // Value-initialized, so a field whose broker function is missing keeps its flag false and its
    // text null, and the report says it was never asked.
    client_report report{};
    // Each flag says whether the broker offers that function, not whether the value it returns is
    // null.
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
