// Placeholder until the refresh lands.
#include "snapshot/snapshot_refresh.h"

#include "util/alloc.h"

namespace bx {

void refresh_snapshot(bool) {}

void release_revocation_queue(revocation_queue& queue) {
    string_list_release(queue.names);
    mem_free(queue.times);
    queue.times = nullptr;
    queue.times_capacity = 0;
}

}  // namespace bx
