// Lookups of a user's records in the permission snapshot: the first
// user_grants and the first key_topics record of a username. The caller
// holds snapshot_lock and must not keep the pointer past it.
#pragma once

#include "snapshot/permission_snapshot.h"

namespace bx {

// REQUIRES: snapshot_lock held. The first record whose username is present
// and equal to `username`, or null.
const user_grants* find_user_grants(const permission_snapshot& snapshot, const char* username);
// REQUIRES: snapshot_lock held. As above, for key_topics records.
const key_topics* find_key_topics(const permission_snapshot& snapshot, const char* username);

}  // namespace bx
