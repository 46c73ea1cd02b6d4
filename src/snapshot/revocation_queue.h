// Operations on the revocation queue: adding the usernames a reload
// reported, and taking the whole queue out to carry it out. snapshot_lock
// guards the queue.
#pragma once

#include <cstdint>

#include "snapshot/snapshot_refresh.h"

namespace bx {

// REQUIRES: snapshot_lock held. Makes room for `more` usernames, so the
// queueing that follows cannot fail; false when memory is short (the queue
// is unchanged but for its room).
bool reserve_revocations(revocation_queue& queue, int32_t more);
// REQUIRES: snapshot_lock held, and room reserved for every username of
// `reported`. Queues each with `time`, moving the texts out of `reported`,
// which ends empty; a username already queued keeps its place and takes
// the new time.
void queue_revocations(revocation_queue& queue, string_list& reported, int64_t time);
// REQUIRES: snapshot_lock held. Moves the whole queue into `taken` and
// leaves it empty with no storage; false when it holds no username.
bool take_revocations(revocation_queue& queue, revocation_queue& taken);

}  // namespace bx
