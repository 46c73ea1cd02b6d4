// The delayed logins' table; see the header. Entries live in slots that keep
// their place until freed (grown storage moves them, but links are slot
// numbers); free slots are chained for reuse. The two indexes are chained
// hashes whose buckets double with the table; a doubling that fails keeps
// the buckets there are, which only lengthens the chains.
#include "plugin/delayed_logins.h"

#include <cstring>

#include "platform/clock.h"
#include "plugin/broker_log.h"
#include "plugin/metrics_binding.h"
#include "plugin/plugin_state.h"
#include "session/session_table.h"
#include "util/alloc.h"
#include "util/grow_array.h"
#include "util/text.h"

namespace bx {
namespace {

constexpr int32_t first_buckets = 16;

delayed_login& at(delayed_logins& logins, int32_t link) { return logins.entries[link - 1]; }

uint32_t hash_handle(const void* client) {
    uint64_t h = reinterpret_cast<uintptr_t>(client);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

int32_t* client_bucket(delayed_logins& logins, const void* client) {
    return &logins.by_client[hash_handle(client) & static_cast<uint32_t>(logins.buckets - 1)];
}

int32_t* id_bucket(delayed_logins& logins, uint32_t id_hash) {
    return &logins.by_id[id_hash & static_cast<uint32_t>(logins.buckets - 1)];
}

void append(delayed_logins& logins, delayed_login_list& list, int32_t link) {
    delayed_login& entry = at(logins, link);
    entry.earlier = list.last;
    entry.later = 0;
    if (list.last != 0) {
        at(logins, list.last).later = link;
    } else {
        list.first = link;
    }
    list.last = link;
}

void unlink(delayed_logins& logins, delayed_login_list& list, int32_t link) {
    delayed_login& entry = at(logins, link);
    if (entry.earlier != 0) {
        at(logins, entry.earlier).later = entry.later;
    } else {
        list.first = entry.later;
    }
    if (entry.later != 0) {
        at(logins, entry.later).earlier = entry.earlier;
    } else {
        list.last = entry.earlier;
    }
    entry.earlier = entry.later = 0;
}

void index_entry(delayed_logins& logins, int32_t link) {
    delayed_login& entry = at(logins, link);
    int32_t* by_client = client_bucket(logins, entry.attempt.client);
    entry.next_by_client = *by_client;
    *by_client = link;
    int32_t* by_id = id_bucket(logins, entry.id_hash);
    entry.next_by_id = *by_id;
    *by_id = link;
}

// Takes the entry out of both chains; each is short, the buckets
// numbering at least the entries while memory allows.
void unindex_entry(delayed_logins& logins, int32_t link) {
    delayed_login& entry = at(logins, link);
    for (int32_t* next = client_bucket(logins, entry.attempt.client); *next != 0;
         next = &at(logins, *next).next_by_client) {
        ++logins.visits;
        if (*next == link) {
            *next = entry.next_by_client;
            break;
        }
    }
    for (int32_t* next = id_bucket(logins, entry.id_hash); *next != 0; next = &at(logins, *next).next_by_id) {
        ++logins.visits;
        if (*next == link) {
            *next = entry.next_by_id;
            break;
        }
    }
    entry.next_by_client = entry.next_by_id = 0;
}

// Fills a bucket array with the entries of one list.
void reindex_list(delayed_logins& logins, const delayed_login_list& list) {
    for (int32_t link = list.first; link != 0; link = at(logins, link).later) index_entry(logins, link);
}

// Buckets for one more entry: the first ones, or twice as many once the
// entries would outnumber them. False only when there are none at all.
bool make_room_in_index(delayed_logins& logins) {
    if (logins.buckets > 0 && logins.count < logins.buckets) return true;
    if (logins.buckets > INT32_MAX / 4) return true;
    const int32_t buckets = logins.buckets == 0 ? first_buckets : logins.buckets * 2;
    auto* by_client = static_cast<int32_t*>(mem_calloc(static_cast<size_t>(buckets), sizeof(int32_t)));
    auto* by_id = static_cast<int32_t*>(mem_calloc(static_cast<size_t>(buckets), sizeof(int32_t)));
    if (by_client == nullptr || by_id == nullptr) {
        mem_free(by_client);
        mem_free(by_id);
        return logins.buckets > 0;
    }
    mem_free(logins.by_client);
    mem_free(logins.by_id);
    logins.by_client = by_client;
    logins.by_id = by_id;
    logins.buckets = buckets;
    reindex_list(logins, logins.queue);
    reindex_list(logins, logins.late);
    reindex_list(logins, logins.under_way);
    return true;
}

// A free slot, reused or new; 0 when the storage cannot grow.
int32_t take_slot(delayed_logins& logins) {
    if (logins.free_slots != 0) {
        const int32_t link = logins.free_slots;
        logins.free_slots = at(logins, link).next_by_client;
        return link;
    }
    if (logins.slots == INT32_MAX || !grow_array(logins.entries, logins.capacity, logins.slots + 1, false)) return 0;
    return ++logins.slots;
}

void free_slot(delayed_logins& logins, int32_t link) {
    delayed_login& entry = at(logins, link);
    entry = delayed_login{};
    entry.next_by_client = logins.free_slots;
    logins.free_slots = link;
}

bool is_late(const delayed_logins& logins, const delayed_login& entry) {
    return entry.late_mark == logins.late_mark + 1;
}

// Takes the entry out of the table and gives back its slot: the caller
// gets the entry, with everything it owns.
delayed_login take_out(delayed_logins& logins, int32_t link) {
    delayed_login& entry = at(logins, link);
    unindex_entry(logins, link);
    if (entry.waiting) {
        unlink(logins, is_late(logins, entry) ? logins.late : logins.queue, link);
        --logins.waiting;
    } else {
        unlink(logins, logins.under_way, link);
    }
    --logins.count;
    const delayed_login taken = entry;
    free_slot(logins, link);
    return taken;
}

void abandon_entry(delayed_logins& logins, int32_t link) {
    delayed_login entry = take_out(logins, link);
    end_exchange(entry.exchange);
    discard_login_attempt(entry.attempt);
    mem_free(entry.address);
}

// How long the entry has waited at `now`; a clock that went back counts as
// no wait.
uint64_t waited(const delayed_login& entry, uint64_t now) { return now > entry.arrived ? now - entry.arrived : 0; }

int32_t find_by_client(delayed_logins& logins, const void* client) {
    if (logins.buckets == 0) return 0;
    for (int32_t link = *client_bucket(logins, client); link != 0; link = at(logins, link).next_by_client) {
        ++logins.visits;
        if (at(logins, link).attempt.client == client) return link;
    }
    return 0;
}

int32_t find_by_id(delayed_logins& logins, const char* client_id, uint32_t id_hash) {
    if (logins.buckets == 0) return 0;
    for (int32_t link = *id_bucket(logins, id_hash); link != 0; link = at(logins, link).next_by_id) {
        ++logins.visits;
        const delayed_login& entry = at(logins, link);
        if (entry.id_hash == id_hash && std::strcmp(entry.attempt.client_id, client_id) == 0) return link;
    }
    return 0;
}

// Abandons a login whose client is known to have left by `now`: its age
// is evidence of how long clients wait.
void abandon_gone(delayed_logins& logins, int32_t link, uint64_t now) {
    note_client_gone(logins.horizon, waited(at(logins, link), now), now);
    abandon_entry(logins, link);
}

// The table holds at most one login per handle and one per client id. A
// login of the same id shows when its client came back; a reused handle
// shows only that the broker freed the client some time before, so it is
// no evidence of how long that client waited.
void abandon_matching(delayed_logins& logins, const void* client, const char* client_id, uint32_t id_hash,
                      uint64_t now) {
    const int32_t by_client = find_by_client(logins, client);
    if (by_client != 0) abandon_entry(logins, by_client);
    const int32_t by_id = find_by_id(logins, client_id, id_hash);
    if (by_id != 0) abandon_gone(logins, by_id, now);
}

int32_t first_finished(delayed_logins& logins) {
    for (int32_t link = logins.under_way.first; link != 0; link = at(logins, link).later) {
        ++logins.visits;
        if (at(logins, link).exchange.stage == exchange_stage::finished) return link;
    }
    return 0;
}

int32_t most_under_way(const delayed_logins& logins) {
    return logins.most_under_way > 0 ? logins.most_under_way : default_logins_under_way;
}

uint64_t overload_after_ms(const delayed_logins& logins) {
    return logins.overload_after_ms > 0 ? logins.overload_after_ms : default_overload_after_ms;
}

uint64_t wait_limit_ms() {
    const int32_t seconds = g_plugin.options.login_wait_limit > 0 ? g_plugin.options.login_wait_limit
                                                                   : default_login_wait_limit;
    return static_cast<uint64_t>(seconds) * 1000;
}

// Begins the entry's exchange; the request holds the body from here on.
void begin_exchange(delayed_login& entry, uint64_t now) {
    start_exchange(entry.exchange, g_plugin.options.endpoint, "POST", "/internal/auth", entry.attempt.body, now);
    mem_free(entry.attempt.body);
    entry.attempt.body = nullptr;
}

// Sorts the queue by the give-up horizon: logins that arrived before the
// cutoff move to the late list, in order, from the queue's old end, so each
// entry moves once. When the horizon is forgotten or learnt anew, the late
// list goes back in front of the queue whole (all its logins are older).
void sort_out_late(delayed_logins& logins, uint64_t now) {
    const uint64_t cutoff = start_cutoff(logins.horizon, now);
    const bool known = logins.horizon.horizon_ms != 0;
    if (!known || logins.late_episode != logins.horizon.episode) {
        if (logins.late.first != 0) {
            if (logins.queue.first != 0) {
                at(logins, logins.late.last).later = logins.queue.first;
                at(logins, logins.queue.first).earlier = logins.late.last;
            } else {
                logins.queue.last = logins.late.last;
            }
            logins.queue.first = logins.late.first;
            logins.late = delayed_login_list{};
            ++logins.late_mark;
        }
        logins.late_episode = logins.horizon.episode;
    }
    if (!known) return;
    while (logins.queue.first != 0 && at(logins, logins.queue.first).arrived < cutoff) {
        ++logins.visits;
        const int32_t link = logins.queue.first;
        unlink(logins, logins.queue, link);
        append(logins, logins.late, link);
        at(logins, link).late_mark = logins.late_mark + 1;
    }
}

// The oldest waiting login, in either list.
int32_t oldest_waiting(const delayed_logins& logins) {
    return logins.late.first != 0 ? logins.late.first : logins.queue.first;
}

// The next login to start. With a known horizon, the oldest that can still
// finish in time: the younger ones can wait longer. Otherwise, and among
// logins too old to finish, the rule without a horizon: the oldest while
// the queue drains, the newest while its oldest has waited past the
// overload target.
int32_t next_to_start(delayed_logins& logins, uint64_t now) {
    const bool known = logins.horizon.horizon_ms != 0;
    if (known && logins.queue.first != 0) return logins.queue.first;
    const delayed_login_list& list = logins.queue.first != 0 ? logins.queue : logins.late;
    const bool overloaded = waited(at(logins, oldest_waiting(logins)), now) > overload_after_ms(logins);
    return overloaded ? list.last : list.first;
}

// Starts waiting logins while places are free.
void start_waiting(delayed_logins& logins, uint64_t now) {
    if (logins.waiting > 0) sort_out_late(logins, now);
    while (logins.waiting > 0 && logins.count - logins.waiting < most_under_way(logins)) {
        const int32_t link = next_to_start(logins, now);
        ++logins.visits;
        delayed_login& entry = at(logins, link);
        unlink(logins, is_late(logins, entry) ? logins.late : logins.queue, link);
        --logins.waiting;
        entry.waiting = false;
        append(logins, logins.under_way, link);
        begin_exchange(entry, now);
    }
}

// Refuses, without asking the service, a login taken out of the table that
// waited too long: its client has most likely given up.
void refuse_waited_too_long(delayed_login& entry, complete_login_function complete, void* context) {
    const refusal_facts refusal{login_refusal::waited_too_long, 0, exchange_failure::none};
    count_login_outcome(false, refusal);
    log_login_facts({entry.attempt.username, entry.attempt.client_id, entry.address}, false, refusal, false);
    complete(entry.attempt.client_id, false, context);
    discard_login_attempt(entry.attempt);
    mem_free(entry.address);
}

void log_login_too_late(const client_facts& facts) {
    if (!logs_refusals(g_plugin.log)) return;
    log_line line;
    describe_login_too_late(line, facts);
    log_line_now(log_level::notice, line);
}

// Ends a finished login taken out of the table and tells the broker, after
// the session is settled, so checks the broker makes while letting the
// client in find it.
void complete_login(delayed_logins& logins, delayed_login& entry, uint64_t now, complete_login_function complete,
                    void* context) {
    char* answer = take_exchange_answer(entry.exchange);
    const int status = entry.exchange.status;
    const uint64_t asked_at = entry.exchange.started;
    const exchange_failure failure = entry.exchange.failure;
    if (status >= 0) {
        note_answer_time(g_plugin.metrics.answers, system_tick_ms() - entry.exchange.started);
        note_exchange_time(logins.horizon, now > entry.exchange.started ? now - entry.exchange.started : 0);
    }
    end_exchange(entry.exchange);
    // The client may be gone and freed: it serves only as the session's key.
    const void* client = entry.attempt.client;
    // The session takes the attempt's copy of the id; the broker is told by
    // this one.
    char* client_id = mem_strdup(entry.attempt.client_id);
    if (client_id == nullptr) {
        // Refused, as a login that cannot keep the client's id always is.
        const refusal_facts refusal{login_refusal::no_memory, 0, exchange_failure::none};
        count_login_outcome(false, refusal);
        log_login_facts({entry.attempt.username, entry.attempt.client_id, entry.address}, false, refusal, false);
        complete(entry.attempt.client_id, false, context);
        discard_login_attempt(entry.attempt);
    } else {
        refusal_facts refusal{login_refusal::no_memory, 0, exchange_failure::none};
        refusal.failure = failure;
        bool session_kept = false;
        // The attempt's texts are gone once it ends; the log line wants the
        // username the client gave, so it is kept only when a line may be
        // written. A copy that fails leaves the line without it.
        char* username = logs_refusals(g_plugin.log) ? mem_strdup(entry.attempt.username) : nullptr;
        const bool accepted = end_login_attempt(entry.attempt, status, answer, &refusal, &session_kept);
        count_login_outcome(accepted, refusal);
        const client_facts facts{username, client_id, entry.address};
        if (accepted) {
            // Held while the broker is told: only the broker knows whether
            // the client still waits, and it shows that by letting it in.
            logins.line_held = true;
            logins.held_facts = facts;
            logins.held_session_kept = session_kept;
        } else {
            log_login_facts(facts, false, refusal, false);
        }
        const bool let_in = complete(client_id, accepted, context);
        if (accepted) {
            if (let_in) {
                write_held_login_line(logins);
            } else {
                logins.line_held = false;
                // Its client was gone by the answer, but a login is found so
                // only at the age it was started plus the answer time: served
                // oldest first, every such age would confirm whatever horizon
                // chose it, however long. The age at which the service was
                // asked lies below it, so each login accepted too late pulls
                // the horizon down until the logins it lets start finish in
                // time.
                note_client_gone(logins.horizon, waited(entry, asked_at), now);
                log_login_too_late(facts);
                lock_guard hold(g_plugin.sessions_lock);
                drop_client_session(g_plugin.sessions, client);
            }
        }
        mem_free(username);
    }
    mem_free(client_id);
    mem_free(answer);
    mem_free(entry.address);
}

}  // namespace

delayed_start start_delayed_login(delayed_logins& logins, const void* client, const char* username,
                                  const char* password, const client_report& broker, uint64_t now) {
    refusal_facts refusal{login_refusal::no_memory, 0, exchange_failure::none};
    const auto refused = [&] {
        log_login_outcome(client, username, broker, false, refusal, false);
        return delayed_start::refused;
    };
    if (!broker.has_client_id || broker.client_id == nullptr) {
        refusal.reason = login_refusal::no_client_id;
        return refused();
    }
    const uint32_t id_hash = hash_text(broker.client_id);
    abandon_matching(logins, client, broker.client_id, id_hash, now);
    if (!make_room_in_index(logins)) return refused();
    const int32_t link = take_slot(logins);
    if (link == 0) return refused();
    delayed_login& entry = at(logins, link);
    entry = delayed_login{};
    if (!begin_login_attempt(entry.attempt, client, username, password, broker, &refusal)) {
        free_slot(logins, link);
        return refused();
    }
    // A copy that fails leaves the line without the address.
    const char* address = logs_refusals(g_plugin.log) ? reported_client(client, broker).address : nullptr;
    entry.address = address != nullptr ? mem_strdup(address) : nullptr;
    entry.arrived = now;
    entry.id_hash = id_hash;
    entry.waiting = logins.count - logins.waiting >= most_under_way(logins);
    index_entry(logins, link);
    ++logins.count;
    if (entry.waiting) {
        append(logins, logins.queue, link);
        ++logins.waiting;
    } else {
        append(logins, logins.under_way, link);
        begin_exchange(entry, now);
    }
    return delayed_start::answered_later;
}

void drive_delayed_logins(delayed_logins& logins, uint64_t now, complete_login_function complete,
                          void* context) {
    for (int32_t link = logins.under_way.first; link != 0; link = at(logins, link).later) {
        ++logins.visits;
        advance_exchange(at(logins, link).exchange, now);
    }
    if (complete != nullptr) {
        // Completing may bring the broker back into the plugin (checks
        // while the client is let in, a disconnect that abandons another
        // login), so each finished login leaves the table before the broker
        // is told, and the search starts over after each; it passes over
        // the exchanges under way only, never the queue.
        for (int32_t link = first_finished(logins); link != 0; link = first_finished(logins)) {
            delayed_login entry = take_out(logins, link);
            complete_login(logins, entry, now, complete, context);
        }
        // The oldest first: the queue is in order of arrival.
        const uint64_t limit = wait_limit_ms();
        while (oldest_waiting(logins) != 0 && waited(at(logins, oldest_waiting(logins)), now) > limit) {
            ++logins.visits;
            delayed_login entry = take_out(logins, oldest_waiting(logins));
            refuse_waited_too_long(entry, complete, context);
        }
    }
    start_waiting(logins, now);
}

void write_held_login_line_now(delayed_logins& logins) {
    logins.line_held = false;
    const refusal_facts none{login_refusal::no_memory, 0, exchange_failure::none};
    log_login_facts(logins.held_facts, true, none, logins.held_session_kept);
}

void abandon_delayed_login(delayed_logins& logins, const void* client) {
    const int32_t link = find_by_client(logins, client);
    if (link != 0) abandon_gone(logins, link, system_tick_ms());
}

uint64_t delayed_logins_wake_at(delayed_logins& logins) {
    uint64_t earliest = UINT64_MAX;
    for (int32_t link = logins.under_way.first; link != 0; link = at(logins, link).later) {
        ++logins.visits;
        const uint64_t wake = exchange_wakes_at(at(logins, link).exchange);
        if (wake < earliest) earliest = wake;
    }
    return earliest;
}

void free_delayed_logins(delayed_logins& logins) {
    while (logins.under_way.first != 0) abandon_entry(logins, logins.under_way.first);
    while (logins.queue.first != 0) abandon_entry(logins, logins.queue.first);
    while (logins.late.first != 0) abandon_entry(logins, logins.late.first);
    mem_free(logins.entries);
    mem_free(logins.by_client);
    mem_free(logins.by_id);
    logins = delayed_logins{};
}

}  // namespace bx
