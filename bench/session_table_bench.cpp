// Prints the cost per operation of the session table at 1, 1000 and 65536
// sessions: the access check's copy-and-stamp, a lookup, a login of a new
// client (refilling a free record, or evicting when full) and a refusal,
// next to the plain scan the index replaces.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "plugin/plugin_state.h"
#include "session/session_scan.h"
#include "session/session_table.h"
#include "util/text.h"

namespace {

using bx::g_plugin;

// Turns an index into a distinct client pointer, 16 apart from the next: 0 gives 0x1000 and 1
// gives 0x1010. The shown code only uses it as a table key and never reads through it.
const void* handle(uintptr_t n) { return reinterpret_cast<const void*>(n * 16 + 0x1000); }

// Claims a record under sessions_lock and fills it as a login would. It returns quietly when
// claim_session gives null. The old feature list is released before the append, so a refilled
// record ends with this single item. The stamp comes last, after in_use is set.
void log_in(const void* client) {
    bx::lock_guard hold(g_plugin.sessions_lock);
    bx::client_session* record = bx::claim_session(g_plugin.sessions, client);
    if (record == nullptr) return;
    record->client = client;
    bx::copy_text(record->username, "user");
    bx::string_list_release(record->features);
    bx::string_list_append(record->features, "feature");
    record->in_use = 1;
    bx::stamp_session(g_plugin.sessions, *record);
}

// Times `calls` calls of the operation, passing indices 0 to calls-1, and divides the steady-clock
// time by the count. The lock and lambda overhead are included. For example, 1<<20 calls taking
// 0.05 s give about 47.7 ns.
template <class Operation>
double nanoseconds_per_call(int calls, Operation operation) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) operation(i);
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / calls;
}

void measure(int32_t sessions) {
    // Starts from an empty table, then logs in the clients with handles 0 to sessions-1.
    bx::free_session_table(g_plugin.sessions);
    for (int32_t i = 0; i < sessions; ++i) log_in(handle(static_cast<uintptr_t>(i)));

    // The fixed seed makes every run pick the same clients. The modulo needs sessions above 0;
    // with 1 session every pick is handle(0).
    std::mt19937 rng(7);
    std::vector<const void*> picks(1 << 16);
    for (const void*& pick : picks) pick = handle(rng() % static_cast<uint32_t>(sessions));
    const int calls = 1 << 20;
    // The picks size is a power of two, so i & mask cycles through it: i = 65537 reads index 1.
    const size_t mask = picks.size() - 1;

    bx::session_copy copy{};
    const double check = nanoseconds_per_call(calls, [&](int i) {
        bx::lock_guard hold(g_plugin.sessions_lock);
        bx::copy_and_stamp_session(g_plugin.sessions, picks[static_cast<size_t>(i) & mask], {}, copy);
    });
    const double find = nanoseconds_per_call(calls, [&](int i) {
        bx::lock_guard hold(g_plugin.sessions_lock);
        bx::find_session(g_plugin.sessions, picks[static_cast<size_t>(i) & mask]);
    });
    // The plain scan's cost grows with the table, so above 1000 sessions it runs only 2000 times
    // to keep the bench short.
    const int scan_calls = sessions > 1000 ? 2000 : calls;
    const double scan = nanoseconds_per_call(scan_calls, [&](int i) {
        bx::lock_guard hold(g_plugin.sessions_lock);
        bx::scan_for_client(g_plugin.sessions, picks[static_cast<size_t>(i) & mask]);
    });
    // Refuse a client, then log in a new one: it takes the freed record.
    uintptr_t next = static_cast<uintptr_t>(sessions);
    // The inner scope releases the lock before log_in takes it again. The new client replaces its
    // pick, so later rounds drop clients that are still logged in. This runs calls / 4 = 262144
    // times.
    const double refuse_and_login = nanoseconds_per_call(calls / 4, [&](int i) {
        {
            bx::lock_guard hold(bx::g_plugin.sessions_lock);
            bx::drop_client_session(bx::g_plugin.sessions, picks[static_cast<size_t>(i) & mask]);
        }
        const void* client = handle(next++);
        log_in(client);
        picks[static_cast<size_t>(i) & mask] = client;
    });
    std::printf("%6d sessions: check %7.1f ns  find %6.1f ns  (scan %9.1f ns)  "
                "refuse+login %7.1f ns\n",
                sessions, check, find, scan, refuse_and_login);

    // Only when the table is full, so no record is free and each login must evict. `next` keeps
    // counting past every handle used so far, so each client is new.
    if (sessions == bx::max_session_records) {
        const double evicting_login = nanoseconds_per_call(calls / 4, [&](int) {
            log_in(handle(next++));
        });
        std::printf("%6d sessions: login of a new client evicting the least recently used "
                    "%7.1f ns\n", sessions, evicting_login);
    }
}

}  // namespace

int main() {
    // The lock must exist before the first measure and is destroyed only after the table is freed.
    g_plugin.sessions_lock.create();
    for (int32_t sessions : {1, 1000, bx::max_session_records}) measure(sessions);
    bx::free_session_table(g_plugin.sessions);
    g_plugin.sessions_lock.destroy();
    return 0;
}
