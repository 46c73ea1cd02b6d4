// Logins the broker lets the plugin answer later: each holds its attempt and
// its stepped exchange with the auth service until the tick finds it
// finished and completes it with the broker. Everything here runs on the
// broker's main thread, the only one that may start and complete such
// logins, so the table has no lock; the session and in-flight records it
// touches take sessions_lock through the login halves.
#pragma once

#include <cstdint>

#include "authsvc/stepped_exchange.h"
#include "plugin/login_check.h"

namespace bx {

// The broker frees a client that leaves while its login waits without
// telling the plugin, so once the login is asked for, `attempt.client` is
// only a key: the entry keeps copies of what its log line names.
struct delayed_login {
    login_attempt attempt;
    char* address;              // owned copy of the client's address, kept only when a line may be written
    stepped_exchange exchange;  // all zero while waiting
    uint64_t order;             // when it was started, among the table's logins
    bool waiting;               // its exchange has not begun; attempt.body is kept
};

// At most this many exchanges with the auth service are under way at once;
// logins beyond wait in the table, oldest first, so a storm of reconnecting
// clients neither opens a socket each nor floods the service.
inline constexpr int32_t default_logins_under_way = 128;
inline constexpr uint32_t default_overload_after_ms = 100;

struct delayed_logins {
    delayed_login* entries;  // owned; grown with grow_array; unordered
    int32_t count;
    int32_t capacity;
    int32_t waiting;         // how many entries wait for their exchange
    int32_t most_under_way;  // 0: default_logins_under_way
    uint64_t next_order;
    uint32_t overload_after_ms;  // 0: default_overload_after_ms
    uint64_t visits;             // entries looked at, a measure of the table's work
};

// How a login asked for ends at once.
enum class delayed_start { refused, answered_later };

// Tells the broker a delayed login's outcome. True when the broker still
// waited for it and let the client in: a success the broker no longer
// waited for (the client left meanwhile) must not leave a session behind.
using complete_login_function = bool (*)(const char* client_id, bool accepted, void* context);

// Starts the login of `client` and its exchange. A login still in the table
// for the same client handle or the same client id belongs to a client the
// broker has since let go (it starts no second login for either): it is
// abandoned first. Refused at once when the attempt cannot begin or the
// broker offers no client id to complete it by. Call with no lock held.
delayed_start start_delayed_login(delayed_logins& logins, const void* client, const char* username,
                                  const char* password, const client_report& broker, uint64_t now);
// Advances every exchange at `now`, starts waiting ones as places free up,
// and completes each finished login
// through `complete`, with no lock held and after taking it out of the
// table, so the broker may call the plugin again from inside `complete`.
// A null `complete` only advances: finished logins stay in the table.
void drive_delayed_logins(delayed_logins& logins, uint64_t now, complete_login_function complete,
                          void* context);
// Abandons the client's login, if any: its socket is closed and nothing is
// completed for it. Mosquitto 2.1 sends no disconnect event for a client
// whose login waits, so there a login is abandoned only when a later login
// of the same client handle or id begins.
void abandon_delayed_login(delayed_logins& logins, const void* client);
// The earliest time at which a limit of an exchange under way runs out;
// UINT64_MAX when none is under way.
uint64_t delayed_logins_wake_at(const delayed_logins& logins);
// Abandons every login and releases the storage.
void free_delayed_logins(delayed_logins& logins);

}  // namespace bx
