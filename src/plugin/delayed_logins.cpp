// The delayed logins' table; see the header. Entries move by value, so
// removing one puts the last in its place.
#include "plugin/delayed_logins.h"

#include <cstring>

#include "platform/clock.h"
#include "plugin/broker_log.h"
#include "plugin/metrics_binding.h"
#include "plugin/plugin_state.h"
#include "session/session_table.h"
#include "util/alloc.h"
#include "util/grow_array.h"

namespace bx {
namespace {

void abandon_entry(delayed_logins& logins, int32_t index) {
    delayed_login& entry = logins.entries[index];
    if (entry.waiting) --logins.waiting;
    end_exchange(entry.exchange);
    discard_login_attempt(entry.attempt);
    mem_free(entry.address);
    logins.entries[index] = logins.entries[logins.count - 1];
    --logins.count;
}

void abandon_matching(delayed_logins& logins, const void* client, const char* client_id) {
    for (int32_t i = 0; i < logins.count;) {
        const login_attempt& attempt = logins.entries[i].attempt;
        if (attempt.client == client || std::strcmp(attempt.client_id, client_id) == 0) {
            abandon_entry(logins, i);
        } else {
            ++i;
        }
    }
}

int32_t first_finished(const delayed_logins& logins) {
    for (int32_t i = 0; i < logins.count; ++i) {
        const delayed_login& entry = logins.entries[i];
        if (!entry.waiting && entry.exchange.stage == exchange_stage::finished) return i;
    }
    return -1;
}

int32_t most_under_way(const delayed_logins& logins) {
    return logins.most_under_way > 0 ? logins.most_under_way : default_logins_under_way;
}

// Begins the entry's exchange; the request holds the body from here on.
void begin_exchange(delayed_login& entry, uint64_t now) {
    start_exchange(entry.exchange, g_plugin.options.endpoint, "POST", "/internal/auth", entry.attempt.body, now);
    mem_free(entry.attempt.body);
    entry.attempt.body = nullptr;
}

// Starts the oldest waiting logins while places are free. Each start looks
// for the oldest afresh; starts per tick are few, one per place freed.
void start_waiting(delayed_logins& logins, uint64_t now) {
    while (logins.waiting > 0 && logins.count - logins.waiting < most_under_way(logins)) {
        int32_t oldest = -1;
        for (int32_t i = 0; i < logins.count; ++i) {
            const delayed_login& entry = logins.entries[i];
            if (entry.waiting && (oldest < 0 || entry.order < logins.entries[oldest].order)) oldest = i;
        }
        delayed_login& entry = logins.entries[oldest];
        entry.waiting = false;
        --logins.waiting;
        begin_exchange(entry, now);
    }
}

// Ends a finished login taken out of the table and tells the broker, after
// the session is settled, so checks the broker makes while letting the
// client in find it.
void complete_login(delayed_login& entry, complete_login_function complete, void* context) {
    char* answer = take_exchange_answer(entry.exchange);
    const int status = entry.exchange.status;
    const exchange_failure failure = entry.exchange.failure;
    if (status >= 0) note_answer_time(g_plugin.metrics.answers, system_tick_ms() - entry.exchange.started);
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
        // Written before the broker is told: completing may let the client
        // in and run its checks, whose lines then follow this one.
        count_login_outcome(accepted, refusal);
        log_login_facts({username, client_id, entry.address}, accepted, refusal, session_kept);
        mem_free(username);
        const bool let_in = complete(client_id, accepted, context);
        if (accepted && !let_in) {
            lock_guard hold(g_plugin.sessions_lock);
            drop_client_session(g_plugin.sessions, client);
        }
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
    abandon_matching(logins, client, broker.client_id);
    if (!grow_array(logins.entries, logins.capacity, logins.count + 1, false)) return refused();
    delayed_login& entry = logins.entries[logins.count];
    if (!begin_login_attempt(entry.attempt, client, username, password, broker, &refusal)) return refused();
    // A copy that fails leaves the line without the address.
    const char* address = logs_refusals(g_plugin.log) ? reported_client(client, broker).address : nullptr;
    entry.address = address != nullptr ? mem_strdup(address) : nullptr;
    entry.exchange = stepped_exchange{};
    entry.order = logins.next_order++;
    entry.waiting = logins.count - logins.waiting >= most_under_way(logins);
    if (entry.waiting) {
        ++logins.waiting;
    } else {
        begin_exchange(entry, now);
    }
    ++logins.count;
    return delayed_start::answered_later;
}

void drive_delayed_logins(delayed_logins& logins, uint64_t now, complete_login_function complete,
                          void* context) {
    for (int32_t i = 0; i < logins.count; ++i) {
        if (!logins.entries[i].waiting) advance_exchange(logins.entries[i].exchange, now);
    }
    if (complete != nullptr) {
        // Completing may bring the broker back into the plugin (checks
        // while the client is let in, a disconnect that abandons another
        // login), so each finished login leaves the table before the broker
        // is told, and the search starts over after each.
        for (int32_t index = first_finished(logins); index >= 0; index = first_finished(logins)) {
            delayed_login entry = logins.entries[index];
            logins.entries[index] = logins.entries[logins.count - 1];
            --logins.count;
            complete_login(entry, complete, context);
        }
    }
    start_waiting(logins, now);
}

void abandon_delayed_login(delayed_logins& logins, const void* client) {
    for (int32_t i = 0; i < logins.count; ++i) {
        if (logins.entries[i].attempt.client == client) {
            abandon_entry(logins, i);
            return;
        }
    }
}

uint64_t delayed_logins_wake_at(const delayed_logins& logins) {
    uint64_t earliest = UINT64_MAX;
    for (int32_t i = 0; i < logins.count; ++i) {
        if (logins.entries[i].waiting) continue;
        const uint64_t at = exchange_wakes_at(logins.entries[i].exchange);
        if (at < earliest) earliest = at;
    }
    return earliest;
}

void free_delayed_logins(delayed_logins& logins) {
    while (logins.count > 0) abandon_entry(logins, logins.count - 1);
    mem_free(logins.entries);
    logins = delayed_logins{};
}

}  // namespace bx
