// What the broker reports about a client, asked through the functions found
// in the host at init. Reads only those function fields of plugin_state,
// which are written during init alone; takes no lock.
#pragma once

#include "session/client_report.h"

namespace bx {

// The client's id and username as the broker has them now; a function the
// broker does not offer is left out of the report. Call with no lock held.
client_report report_client(const void* client);

}  // namespace bx
