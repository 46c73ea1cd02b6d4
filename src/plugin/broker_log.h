// The plugin's log bound to the broker's: lines go to mosquitto_log_printf
// (found in the host at init) at the broker's own levels, and the facts of
// a client come from what the broker reports. Reads only fields written
// during init; the flood guard takes its own lock.
#pragma once

#include "log/event_lines.h"
#include "log/event_log.h"
#include "session/client_report.h"

namespace bx {

// Binds g_plugin.log to the broker's log when the host offers
// mosquitto_log_printf (else nothing is ever written), with the setting of
// the options, and warns once when the log option named no setting.
void bind_broker_log();
// The client as the broker reports it, its address included.
client_facts reported_client(const void* client, const client_report& broker);
// Writes one line through the flood guard. Call with no lock held.
void log_line_now(log_level level, const log_line& line);
// The server identity's observer: logs a new identity from the auth service.
void log_identity_change(const char* before, const char* after);

}  // namespace bx
