// The revocation queue: usernames, each once, with the time of the reload
// that reported them last. Guarded by snapshot_lock (or no lock at cleanup).
#include "snapshot/revocation_queue.h"

#include "snapshot/username_index.h"
#include "util/alloc.h"
#include "util/grow_array.h"

namespace bx {

bool reserve_revocations(revocation_queue& queue, int32_t more) {
    if (more <= 0) return true;
    if (queue.names.count > INT32_MAX - more) return false;
    const int32_t needed = queue.names.count + more;
    return grow_array(queue.times, queue.times_capacity, needed) &&
           grow_array(queue.names.items, queue.names.capacity, needed);
}

void queue_revocations(revocation_queue& queue, string_list& reported, int64_t time) {
    if (reported.count == 0) return;
    // A reload may report every user of a large key list; a temporary index
    // keeps the duplicate test linear. Without it the names are scanned.
    username_index index{};
    for (int32_t i = 0; i < queue.names.count && !index.failed; ++i) {
        index_username(index, queue.names.items, nullptr, i);
    }
    for (int32_t i = 0; i < reported.count; ++i) {
        char* username = reported.items[i];
        reported.items[i] = nullptr;
        int32_t position = find_username(index, queue.names.items, nullptr, queue.names.count, username);
        if (position >= 0) {
            queue.times[position] = time;
            mem_free(username);
            continue;
        }
        // Room was reserved: the name moves into the queue.
        const int32_t count = queue.names.count;
        queue.times[count] = time;
        queue.names.items[count] = username;
        queue.names.count = count + 1;
        index_username(index, queue.names.items, nullptr, count);
    }
    release_username_index(index);
    string_list_release(reported);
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
