// Placeholder until the snapshot parser lands: the tables stay empty.
#include "snapshot/permission_snapshot.h"

#include "util/alloc.h"

namespace bx {

void load_snapshot(permission_snapshot&, const char*, string_list*) {}

void free_snapshot_tables(permission_snapshot& snapshot) {
    snapshot.grants = {};
    snapshot.rules = {};
    snapshot.key_topics_table = {};
}

void free_key_list(permission_snapshot& snapshot) {
    snapshot.key_list = {};
    snapshot.key_list_loaded = false;
}

}  // namespace bx
