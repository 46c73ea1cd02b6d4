// Linear scans over the session table; see the header. sessions_lock is held
// by every caller.
#include "session/session_scan.h"

namespace bx {

int32_t scan_for_client(const session_table& table, const void* client) {
    for (int32_t i = 0; i < table.count; ++i) {
        const client_session& record = table.records[i];
        if (record.in_use && record.client == client) return i;
    }
    return -1;
}

int32_t scan_for_free(const session_table& table) {
    for (int32_t i = 0; i < table.count; ++i) {
        if (!table.records[i].in_use) return i;
    }
    return -1;
}

int32_t scan_for_least_recent(const session_table& table) {
    if (table.count == 0) return -1;
    int32_t best = 0;
    for (int32_t i = 1; i < table.count; ++i) {
        // Strictly smaller only, so equal stamps go to the lowest index.
        if (table.records[i].last_use < table.records[best].last_use) best = i;
    }
    return best;
}

}  // namespace bx
