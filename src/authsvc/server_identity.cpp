// The broker's server identity: the fetch from the auth service, the
// decision when to fetch again, the back-off while none is known, and the
// copy the access check works with. Everything in server_identity is guarded
// by server_id_lock, which is never held across the network exchange.
#include "authsvc/server_identity.h"


#include <cstring>

#include "authsvc/auth_exchange.h"
#include "authsvc/json_reader.h"
#include "platform/clock.h"
#include "platform/lock.h"
#include "util/alloc.h"
#include "util/text.h"

namespace bx {
namespace {

constexpr uint64_t refetch_interval_ms = identity_refetch_interval_ms;
constexpr uint32_t first_retry_wait_ms = 2000;
constexpr uint32_t longest_retry_wait_ms = 60000;

// Copies the value up to its closing quote (or the text's end), at most 31
// bytes; a longer identity is cut, not refused.
void copy_value(char (&buffer)[32], const char* value) {
    size_t length = 0;
    while (length < sizeof buffer - 1 && value[length] != '"' && value[length] != '\0') {
        buffer[length] = value[length];
        ++length;
    }
    buffer[length] = '\0';
}

// REQUIRES: server_id_lock held. Brings the quick test's view up to date
// after server_id or fetch_tick changed.
void publish_known_fetch_tick(server_identity& identity) {
    const uint64_t known = identity.server_id[0] != '\0' ? identity.fetch_tick + 1 : 0;
    identity.known_fetch_tick_plus_one.store(known, std::memory_order_relaxed);
}

// REQUIRES: server_id_lock held. Starts an attempt to learn the missing
// identity when one is due; false when none may start now. The checks that
// find no attempt due go on at once with the empty identity, which denies
// every topic naming a server level.
bool begin_missing_identity_attempt(server_identity& identity, uint64_t now) {
    if (!missing_identity_attempt_due(identity, now)) return false;
    identity.attempt_running = true;
    return true;
}

// Runs an attempt begun above. The back-off counts from its end, so a
// service that holds every request until the time-out costs one time-out
// per wait, not one per check.
void run_missing_identity_attempt(const auth_endpoint& endpoint, server_identity& identity, platform_lock& lock) {
    bool learnt = fetch_server_id(endpoint, identity, lock);
    lock_guard hold(lock);
    note_missing_identity_attempt(identity, learnt, tick_ms());
}

}  // namespace

bool missing_identity_attempt_due(const server_identity& identity, uint64_t now) {
    if (identity.attempt_running) return false;
    return identity.retry_wait_ms == 0 || now - identity.failed_attempt_end_tick >= identity.retry_wait_ms;
}

void note_missing_identity_attempt(server_identity& identity, bool learnt, uint64_t now) {
    identity.attempt_running = false;
    if (learnt) {
        identity.retry_wait_ms = 0;
        return;
    }
    identity.failed_attempt_end_tick = now;
    uint32_t doubled = identity.retry_wait_ms * 2;
    if (identity.retry_wait_ms == 0) doubled = first_retry_wait_ms;
    identity.retry_wait_ms = doubled < longest_retry_wait_ms ? doubled : longest_retry_wait_ms;
}

bool store_server_id_answer(server_identity& identity, platform_lock& lock, int status, const char* answer) {
    const char* value = (status == 200 && answer != nullptr) ? json_find_value(answer, "server_id") : nullptr;
    // An empty value keeps the identity in force.
    bool stored = value != nullptr && *value != '"' && *value != '\0';
    if (!stored) identity.failed_fetches.fetch_add(1, std::memory_order_relaxed);
    if (stored) {
        char fetched[32];
        copy_value(fetched, value);
        char before[32];
        {
            lock_guard hold(lock);
            copy_text(before, identity.server_id);
            set_server_id(identity, fetched);
        }
        if (identity.changed != nullptr && std::strcmp(before, fetched) != 0) identity.changed(before, fetched);
    }
    return stored;
}

bool fetch_server_id(const auth_endpoint& endpoint, server_identity& identity, platform_lock& lock) {
    char* answer = nullptr;
    int status = auth_exchange(endpoint, "GET", "/internal/server_id", nullptr, &answer);
    bool stored = store_server_id_answer(identity, lock, status, answer);
    mem_free(answer);
    return stored;
}

namespace {

// REQUIRES: `lock` held. The refresh decision at `now`, recorded.
bool identity_refresh_due(server_identity& identity, uint64_t now, bool* missing) {
    *missing = identity.server_id[0] == '\0';
    if (*missing) {
        if (!begin_missing_identity_attempt(identity, now)) return false;
        // Once learnt, the identity is next fetched 300000 ms from here.
        identity.fetch_tick = now;
        publish_known_fetch_tick(identity);
        return true;
    }
    // Stamping before the fetch lets only the first of several concurrent
    // checks that find the identity stale go to the service. A failed
    // refetch keeps the identity in force.
    if (now - identity.fetch_tick <= refetch_interval_ms) return false;
    identity.fetch_tick = now;
    publish_known_fetch_tick(identity);
    return true;
}

}  // namespace

void fetch_missing_server_id(const auth_endpoint& endpoint, server_identity& identity, platform_lock& lock) {
    {
        lock_guard hold(lock);
        if (identity.server_id[0] != '\0' || !begin_missing_identity_attempt(identity, tick_ms())) return;
    }
    run_missing_identity_attempt(endpoint, identity, lock);
}

bool begin_identity_refresh(server_identity& identity, platform_lock& lock, uint64_t now, bool* missing) {
    lock_guard hold(lock);
    return identity_refresh_due(identity, now, missing);
}

void end_identity_refresh(server_identity& identity, platform_lock& lock, bool missing, bool learnt, uint64_t now) {
    if (!missing) return;
    lock_guard hold(lock);
    note_missing_identity_attempt(identity, learnt, now);
}

void refresh_server_id(const auth_endpoint& endpoint, server_identity& identity, platform_lock& lock) {
    char unused[32];
    refresh_and_copy_server_id(endpoint, identity, lock, unused);
}

uint64_t copy_server_id(const server_identity& identity, platform_lock& lock, char (&buffer)[32]) {
    lock_guard hold(lock);
    copy_text(buffer, identity.server_id);
    return identity.generation.load(std::memory_order_relaxed);
}

void set_server_id(server_identity& identity, const char* server_id) {
    copy_text(identity.server_id, server_id);
    identity.generation.fetch_add(1, std::memory_order_relaxed);
    publish_known_fetch_tick(identity);
}

void reset_server_identity(server_identity& identity) {
    identity.server_id[0] = '\0';
    identity.fetch_tick = 0;
    identity.attempt_running = false;
    identity.failed_attempt_end_tick = 0;
    identity.retry_wait_ms = 0;
    identity.changed = nullptr;
    identity.generation.store(0, std::memory_order_relaxed);
    identity.known_fetch_tick_plus_one.store(0, std::memory_order_relaxed);
    identity.failed_fetches.store(0, std::memory_order_relaxed);
}

uint64_t refresh_and_copy_server_id(const auth_endpoint& endpoint, server_identity& identity, platform_lock& lock,
                                    char (&buffer)[32]) {
    bool missing = false;
    {
        lock_guard hold(lock);
        if (!identity_refresh_due(identity, tick_ms(), &missing)) {
            // The field is always terminated: one fixed-size copy.
            static_assert(sizeof buffer == sizeof identity.server_id);
            std::memcpy(buffer, identity.server_id, sizeof buffer);
            return identity.generation.load(std::memory_order_relaxed);
        }
    }
    if (missing) {
        run_missing_identity_attempt(endpoint, identity, lock);
    } else {
        fetch_server_id(endpoint, identity, lock);
    }
    return copy_server_id(identity, lock, buffer);
}

}  // namespace bx
