// Logins the broker lets the plugin answer later: each holds its attempt and
// its stepped exchange with the auth service until the tick finds it
// finished and completes it with the broker. Past the limit of exchanges
// under way, logins wait in an order by arrival (once a give-up horizon is
// learnt from clients found gone, those too old to be answered before their
// clients give up wait in a second list, also by arrival); an index by
// client handle and one by client id find a login without a pass over the
// table, so a new login, a start and an abandonment cost the same at tens
// of thousands waiting as at one. Everything here runs on the broker's main
// thread, the only one that may start and complete such logins, so the
// table has no lock; the session and in-flight records it touches take
// sessions_lock through the login halves.
#pragma once

#include <cstdint>

#include "authsvc/stepped_exchange.h"
#include "log/event_lines.h"
#include "plugin/login_check.h"
#include "session/give_up_horizon.h"

namespace bx {

// The broker frees a client that leaves while its login waits without
// telling the plugin, so once the login is asked for, `attempt.client` is
// only a key: the entry keeps copies of what its log line names. Links name
// a slot plus one; 0 names none, so an all-zero table is empty.
struct delayed_login {
    login_attempt attempt;
    char* address;              // owned copy of the client's address, kept only when a line may be written
    stepped_exchange exchange;  // all zero while waiting
    uint64_t arrived;           // monotonic milliseconds when it was asked for
    int32_t earlier;            // neighbours in its list: the waiting ones by arrival, or those under way
    int32_t later;
    int32_t next_by_client;     // the handle index's chain; the free slots' chain for a free slot
    int32_t next_by_id;         // the client id index's chain
    uint32_t id_hash;           // hash_text of attempt.client_id
    uint32_t late_mark;         // the table's late_mark plus one: it waits in the late list
    bool waiting;               // its exchange has not begun; attempt.body is kept
};

struct delayed_login_list {
    int32_t first;  // oldest; slot plus one, 0 when empty
    int32_t last;   // newest
};

// At most this many exchanges with the auth service are under way at once;
// logins beyond wait in the table, so a storm of reconnecting clients
// neither opens a socket each nor floods the service.
inline constexpr int32_t default_logins_under_way = 128;
// The queue counts as overloaded once its oldest login has waited this long:
// the service answers a login in tens of milliseconds when it keeps up, so a
// wait of several such rounds means a standing queue, not a burst. While it
// is overloaded the newest login starts first: its client is the likeliest
// to be still waiting, where the oldest ones' clients may well have given up.
inline constexpr uint32_t default_overload_after_ms = 100;

struct delayed_logins {
    delayed_login* entries;  // slots; owned; grown with grow_array
    int32_t capacity;
    int32_t slots;           // slots handed out so far, in use or free
    int32_t free_slots;      // first free slot plus one
    int32_t* by_client;      // bucket heads of the handle index; owned
    int32_t* by_id;          // bucket heads of the client id index; owned
    int32_t buckets;         // a power of two; 0 before the first login
    delayed_login_list queue;      // waiting and able to finish in time, oldest first
    delayed_login_list late;       // waiting, too old to finish before their clients give up, oldest first;
                                   // all arrived before every login in `queue`
    delayed_login_list under_way;  // exchanges under way, in the order they began
    int32_t count;
    int32_t waiting;         // how many entries wait for their exchange
    int32_t most_under_way;  // 0: default_logins_under_way
    uint32_t overload_after_ms;  // 0: default_overload_after_ms
    uint64_t visits;         // entries looked at, a measure of the table's work
    // How long clients wait, learnt from those found gone; the late list
    // belongs to one episode of a known horizon and is given back to the
    // queue when that ends. Moving the late list back changes late_mark,
    // so no entry needs touching.
    give_up_horizon horizon;
    uint32_t late_episode;
    uint32_t late_mark;
    // While the broker is told of an accepted login: its line, written by
    // write_held_login_line once the broker shows it still had the client.
    bool line_held;
    client_facts held_facts;
    bool held_session_kept;
};

// How a login asked for ends at once.
enum class delayed_start { refused, answered_later };

// Tells the broker a delayed login's outcome. True when the broker still
// waited for it and let the client in: a success the broker no longer
// waited for (the client left meanwhile) must not leave a session behind.
using complete_login_function = bool (*)(const char* client_id, bool accepted, void* context);

// Starts the login of `client` and its exchange, or queues it when the
// limit of exchanges is reached. A login still in the table for the same
// client handle or the same client id belongs to a client the broker has
// since let go (it starts no second login for either): it is abandoned
// first. Refused at once when the attempt cannot begin or the broker offers
// no client id to complete it by. `now` is monotonic milliseconds, never
// less than an earlier call's. Call with no lock held.
delayed_start start_delayed_login(delayed_logins& logins, const void* client, const char* username,
                                  const char* password, const client_report& broker, uint64_t now);
// Advances every exchange under way at `now`, completes each finished login
// through `complete` (with no lock held and after taking it out of the
// table, so the broker may call the plugin again from inside `complete`),
// refuses unasked the waiting logins older than login_wait_limit, and
// starts waiting ones as places free up. Without a known give-up horizon:
// oldest first, newest first while the queue is overloaded. With one, the
// oldest login that can still be answered before its client gives up comes
// first; a login too old for that waits until none that can is left, and
// then the newest of those goes first: such a login is never refused for
// it. A null `complete` only advances and starts: finished logins stay in
// the table and none is refused.
void drive_delayed_logins(delayed_logins& logins, uint64_t now, complete_login_function complete,
                          void* context);
// Writes the held line of the accepted login whose completion is under way,
// if it is not written yet. The broker found the client when it calls the
// plugin during the completion (a check, the connect event), and the line
// comes before any its checks write; without such a call the line is
// written once the completion returns, or replaced by the line of a client
// that had left. Inline: every check of the version 5 module asks, and a
// line is seldom held.
void write_held_login_line_now(delayed_logins& logins);
inline void write_held_login_line(delayed_logins& logins) {
    if (logins.line_held) write_held_login_line_now(logins);
}
// Abandons the client's login, if any: its socket is closed and nothing is
// completed for it. Mosquitto 2.1 sends no disconnect event for a client
// whose login waits, so there a login is abandoned only when a later login
// of the same client handle or id begins.
void abandon_delayed_login(delayed_logins& logins, const void* client);
// The earliest time at which a limit of an exchange under way runs out;
// UINT64_MAX when none is under way.
uint64_t delayed_logins_wake_at(delayed_logins& logins);
// Abandons every login and releases the storage.
void free_delayed_logins(delayed_logins& logins);

}  // namespace bx
