// Logins between the moment they start and the filling of their session. A
// revocation carried out meanwhile finds no session of the login to drop,
// so it is recorded here, and the login learns of it when it would fill its
// record. sessions_lock guards everything here. A login that completes on
// another path (a later callback, another thread) holds its ticket in
// between and makes the same two calls.
#pragma once

#include <cstdint>

namespace bx {

struct login_in_flight {
    const char* username;     // the login's own text; valid until end_login
    int64_t start_time;       // calendar seconds when the login began
    uint32_t serial;          // tells a reused entry from the one a ticket names
    int32_t next_free;        // while free: the next free entry plus one, 0 for none
    uint8_t active;
    uint8_t revoked;          // a revocation reached it while in flight
};

// The entries are reused as logins end, through a chain of the free ones,
// and all given back when none is in flight, so the storage stays at the
// most logins ever in flight at once and a login begins without a search,
// however many wait for the auth service.
struct logins_in_flight {
    login_in_flight* entries;  // owned; grown with grow_array
    int32_t count;             // entries handed out since none was in flight
    int32_t capacity;
    int32_t active;            // logins in flight
    int32_t first_free;        // the first free entry below count plus one, 0 for none
    uint32_t next_serial;
};

struct login_ticket {
    int32_t slot;              // -1: none
    uint32_t serial;
};

// REQUIRES: sessions_lock held. Registers a login of `username` that began
// at `start_time`. False when memory is short: the login must then be
// refused, since a revocation could not reach it. `username` must stay
// valid until end_login.
bool begin_login(logins_in_flight& logins, const char* username, int64_t start_time, login_ticket* ticket);
// REQUIRES: sessions_lock held. Ends the login's registration. False when a
// revocation of its username reached it in flight (its session must not be
// kept), or when the ticket names no login in flight.
bool end_login(logins_in_flight& logins, const login_ticket& ticket);
// REQUIRES: sessions_lock held. A revocation of `username` at `time`: every
// login of that username in flight that began at or before `time` is marked.
// Costs one comparison when no login is in flight.
void note_revocation(logins_in_flight& logins, const char* username, int64_t time);
// No lock: cleanup. Releases the storage; the logins are empty afterwards.
void free_logins_in_flight(logins_in_flight& logins);

}  // namespace bx
