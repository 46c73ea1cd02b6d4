// Linear scans over the session table's records: the reference answers of
// every lookup, and the fallback when no index is available. They change
// nothing. REQUIRES: sessions_lock held for every function here.
#pragma once

#include <cstdint>

#include "session/client_session.h"

namespace bx {

// Index of the first in-use record of `client`, or -1.
int32_t scan_for_client(const session_table& table, const void* client);
// Index of the first record not in use, or -1.
int32_t scan_for_free(const session_table& table);
// Index of the record with the smallest last_use, ties to the lowest index;
// -1 for an empty table.
int32_t scan_for_least_recent(const session_table& table);

}  // namespace bx
