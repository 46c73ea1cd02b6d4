// Operations on the revocation queue: adding the usernames a reload
// reported, and taking the whole queue out to carry it out. snapshot_lock
// guards the queue.
#pragma once

#include <cstdint>

#include "snapshot/snapshot_refresh.h"

namespace bx {

// REQUIRES: snapshot_lock held. Queues every username of `reported` with
// `time`; a username already queued keeps its place and takes the new time.
// A username that cannot be queued for lack of memory is left out.
void queue_revocations(revocation_queue& queue, const string_list& reported, int64_t time);
// REQUIRES: snapshot_lock held. Moves the whole queue into `taken` and
// leaves it empty with no storage; false when it holds no username.
bool take_revocations(revocation_queue& queue, revocation_queue& taken);

}  // namespace bx
