// The binding of the plugin's log to the broker's; see the header.
#include "plugin/broker_log.h"

#include <mosquitto.h>

#include "platform/clock.h"
#include "platform/host_symbols.h"
#include "plugin/plugin_state.h"

namespace bx {
namespace {

int broker_level(log_level level) {
    switch (level) {
        case log_level::notice: return MOSQ_LOG_NOTICE;
        case log_level::warning: return MOSQ_LOG_WARNING;
        case log_level::info: break;
    }
    return MOSQ_LOG_INFO;
}

// The line is passed as an argument, never as the format: a client's text
// must not be read as conversions.
void write_to_broker(log_level level, const char* text) { g_plugin.log_printf_fn(broker_level(level), "%s", text); }

}  // namespace

void bind_broker_log() {
    g_plugin.log_printf_fn = reinterpret_cast<log_printf_function>(find_host_function("mosquitto_log_printf"));
    g_plugin.log.writer = g_plugin.log_printf_fn != nullptr ? write_to_broker : nullptr;
    g_plugin.log.setting.store(g_plugin.options.log, std::memory_order_relaxed);
    if (g_plugin.options.log_value_unknown) {
        log_line line;
        describe_unknown_log_setting(line, g_plugin.options.log_value);
        write_unlimited(g_plugin.log, log_level::warning, line);
    }
}

client_facts reported_client(const void* client, const client_report& broker) {
    const char* address = nullptr;
    if (g_plugin.client_address_fn != nullptr) {
        address = g_plugin.client_address_fn(static_cast<const struct mosquitto*>(client));
    }
    return client_facts{broker.has_username ? broker.username : nullptr,
                        broker.has_client_id ? broker.client_id : nullptr, address};
}

void log_line_now(log_level level, const log_line& line) { log_event(g_plugin.log, level, line, tick_ms()); }

void log_identity_change(const char* before, const char* after) {
    log_line line;
    describe_identity_change(line, before, after);
    log_line_now(log_level::info, line);
}

}  // namespace bx
