// Keeping the snapshot current: the poll of the file's modification time,
// the reload, the queue of revoked usernames and the revocations. The poll
// time is an atomic read without a lock; the queue is guarded by
// snapshot_lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/string_list.h"

namespace bx {

struct revocation_queue {
    string_list names;        // each username at most once
    int64_t* times;           // revocation time (file mtime, seconds) per name
    int32_t times_capacity;
};

struct snapshot_refresh_state {
    std::atomic<uint64_t> last_poll_tick{0};  // written without a lock
    std::atomic<int64_t> last_mtime_ms{0};    // written under snapshot_lock
    revocation_queue queue{};                 // snapshot_lock
};

// Takes the locks it needs; call with no lock held. Reloads the snapshot when
// the file changed (polled at most every 2000 ms) and queues revoked
// usernames; with `apply_revocations`, drops the queued users' sessions and
// asks the broker to disconnect them.
void refresh_snapshot(bool apply_revocations);
// No lock: for cleanup. Frees the queue without carrying it out.
void release_revocation_queue(revocation_queue& queue);

}  // namespace bx
