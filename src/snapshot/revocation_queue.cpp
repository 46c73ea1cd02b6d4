// The revocation queue: usernames, each once, with the time of the reload
// that reported them last. Guarded by snapshot_lock (or no lock at cleanup).
#include "snapshot/revocation_queue.h"

#include "snapshot/username_index.h"
#include "util/alloc.h"
#include "util/grow_array.h"

namespace bx {

void queue_revocations(revocation_queue& queue, const string_list& reported, int64_t time) {
    if (reported.count == 0) return;
    // A reload may report every user of a large key list; a temporary index
    // keeps the duplicate test linear. Without it the names are scanned.
    username_index index{};
    for (int32_t i = 0; i < queue.names.count && !index.failed; ++i) {
        index_username(index, queue.names.items, nullptr, i);
    }
    for (int32_t i = 0; i < reported.count; ++i) {
        const char* username = reported.items[i];
        int32_t position = find_username(index, queue.names.items, nullptr, queue.names.count, username);
        if (position >= 0) {
            queue.times[position] = time;
            continue;
        }
        int32_t count = queue.names.count;
        if (count == INT32_MAX || !grow_array(queue.times, queue.times_capacity, count + 1)) continue;
        queue.times[count] = time;
        string_list_append(queue.names, username);
        if (queue.names.count > count) index_username(index, queue.names.items, nullptr, count);
    }
    release_username_index(index);
}

bool take_revocations(revocation_queue& queue, revocation_queue& taken) {
    if (queue.names.count == 0) return false;
    taken = queue;
    queue = revocation_queue{};
    return true;
}

void release_revocation_queue(revocation_queue& queue) {
    string_list_release(queue.names);
    mem_free(queue.times);
    queue.times = nullptr;
    queue.times_capacity = 0;
}

}  // namespace bx
