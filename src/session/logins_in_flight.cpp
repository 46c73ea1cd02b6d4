// The logins in flight; see the header. Every function runs under the
// caller's hold of sessions_lock (free_logins_in_flight at cleanup only).
// A revocation passes over the entries: they number the logins waiting for
// the auth service at this moment, and revocations are rare.
#include "session/logins_in_flight.h"

#include <cstring>

#include "util/alloc.h"
#include "util/grow_array.h"

namespace bx {
bool begin_login(logins_in_flight& logins, const char* username, int64_t start_time, login_ticket* ticket) {
    int32_t slot = logins.first_free - 1;
    if (slot >= 0) {
        logins.first_free = logins.entries[slot].next_free;
    } else {
        if (logins.count == INT32_MAX || !grow_array(logins.entries, logins.capacity, logins.count + 1)) {
            return false;
        }
        slot = logins.count++;
    }
    login_in_flight& entry = logins.entries[slot];
    entry.username = username;
    entry.start_time = start_time;
    entry.serial = ++logins.next_serial;
    entry.next_free = 0;
    entry.active = 1;
    entry.revoked = 0;
    ++logins.active;
    *ticket = {slot, entry.serial};
    return true;
}

bool end_login(logins_in_flight& logins, const login_ticket& ticket) {
    if (ticket.slot < 0 || ticket.slot >= logins.count) return false;
    login_in_flight& entry = logins.entries[ticket.slot];
    if (!entry.active || entry.serial != ticket.serial) return false;
    const bool kept = entry.revoked == 0;
    entry.active = 0;
    entry.username = nullptr;
    entry.next_free = logins.first_free;
    logins.first_free = ticket.slot + 1;
    // With none in flight every entry is free again: hand them out from
    // the first once more.
    if (--logins.active == 0) {
        logins.count = 0;
        logins.first_free = 0;
    }
    return kept;
}

void note_revocation(logins_in_flight& logins, const char* username, int64_t time) {
    if (logins.active == 0 || username == nullptr) return;
    for (int32_t i = 0; i < logins.count; ++i) {
        login_in_flight& entry = logins.entries[i];
        if (entry.active && entry.start_time <= time && std::strcmp(entry.username, username) == 0) {
            entry.revoked = 1;
        }
    }
}

void free_logins_in_flight(logins_in_flight& logins) {
    mem_free(logins.entries);
    logins = logins_in_flight{};
}

}  // namespace bx
