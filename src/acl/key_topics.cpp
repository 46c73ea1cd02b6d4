// check_key_topics: only the user's first key-topic record counts, and its
// filters are matched without captures, so the step allocates nothing.
#include "acl/key_topics.h"

#include "acl/topic_filter.h"
#include "plugin/plugin_state.h"
#include "snapshot/snapshot_lookup.h"
#include "snapshot/snapshot_refresh.h"
#include "util/text.h"

namespace bx {

bool is_plugin_key_user(const char* username) { return starts_with(username, "plugin_key_"); }

verdict check_key_topics(const char* username, const char* topic) {
    refresh_snapshot(true);
    lock_guard hold(g_plugin.snapshot_lock);
    const key_topics* record = find_key_topics(g_plugin.snapshot, username);
    if (record == nullptr) return verdict::deny;
    for (int32_t i = 0; i < record->topics.count; ++i) {
        if (topic_filter_match(record->topics.items[i], topic, nullptr)) return verdict::go_on;
    }
    return verdict::deny;
}

}  // namespace bx
