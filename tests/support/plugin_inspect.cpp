// Reading the plugin's state for tests; see the header.
#include "support/plugin_inspect.h"

#include "plugin/plugin_state.h"

namespace bx_test {
namespace {

std::optional<std::string> text_of(const char* text) {
    // Null becomes nullopt, so an absent text stays distinct from an empty one.
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

std::vector<std::string> items_of(const bx::string_list& list) {
    std::vector<std::string> items;
    // A null item is shown as "(null)", so the item count is kept and the null stays visible.
    for (int32_t i = 0; i < list.count; ++i) items.emplace_back(list.items[i] ? list.items[i] : "(null)");
    return items;
}

std::vector<std::string> items_of(bx::text_list_walk list) {
    std::vector<std::string> items;
    // The walk is taken by value and consumed until next() returns null.
    for (const char* item = list.next(); item != nullptr; item = list.next()) items.emplace_back(item);
    return items;
}

// Both records must have the same number of fields and lists. A nullopt field in `part` matches
// any value, and each list in `part` must appear in order within the matching list.
bool record_fits(const record_view& part, const record_view& whole) {
    if (part.fields.size() != whole.fields.size() || part.lists.size() != whole.lists.size()) return false;
    for (size_t i = 0; i < part.fields.size(); ++i) {
        if (part.fields[i] && part.fields[i] != whole.fields[i]) return false;
    }
    for (size_t i = 0; i < part.lists.size(); ++i) {
        if (!is_subsequence(part.lists[i], whole.lists[i])) return false;
    }
    return true;
}

std::string describe(const record_view& record) {
    std::string text;
    // Absent fields print as "(absent)", and each list prints in brackets. The result is used only
    // in failure messages.
    for (const auto& field : record.fields) text += (field ? *field : "(absent)") + " ";
    for (const auto& list : record.lists) {
        text += "[";
        for (const auto& item : list) text += item + " ";
        text += "] ";
    }
    return text;
}

bool table_fits(const char* table, const std::vector<record_view>& part,
                const std::vector<record_view>& whole, std::string* why) {
    size_t next = 0;
    for (const auto& record : part) {
        while (next < whole.size() && !record_fits(record, whole[next])) ++next;
        if (next == whole.size()) {
            // `why` is written only on failure and names the table and the first record that found
            // no match.
            if (why != nullptr) *why = std::string(table) + " record does not fit: " + describe(record);
            return false;
        }
        ++next;
    }
    return true;
}

// Copies every field into the view, so it can be used after the sessions lock is released.
session_view session_of(const bx::client_session& record) {
    session_view view;
    view.client = record.client;
    view.username = record.username;
    view.topic_id = record.topic_id;
    view.features_absent = record.features_absent != 0;
    view.scope_sid = record.scope_sid;
    view.publish_sid = record.publish_sid;
    view.features = items_of(record.features);
    view.last_use = record.last_use;
    view.login_time = record.login_time;
    return view;
}

}  // namespace

snapshot_view view_snapshot() {
    snapshot_view view;
    // snapshot_lock is held for the whole read, so all four tables come from one snapshot and
    // their texts are not replaced while they are copied.
    bx::lock_guard hold(bx::g_plugin.snapshot_lock);
    const bx::permission_snapshot& snapshot = bx::g_plugin.snapshot;
    for (int32_t i = 0; i < snapshot.grants.count; ++i) {
        const bx::user_grants& record = snapshot.grants.records[i];
        view.grants.push_back({{text_of(bx::table_text(snapshot, record.username))},
                               {items_of(bx::grants_of(snapshot, record)), items_of(bx::exclusions_of(snapshot, record))}});
    }
    for (int32_t i = 0; i < snapshot.rules.count; ++i) {
        const bx::access_rule& record = snapshot.rules.records[i];
        // A rule becomes four fields and no lists: the access number, the filter, the template and
        // the public flag. A partial view can set any of them to nullopt to match every value.
        view.rules.push_back({{"access=" + std::to_string(record.access), text_of(bx::table_text(snapshot, record.filter)),
                               text_of(bx::table_text(snapshot, record.grant_template)), std::string("public=") + (record.is_public ? "1" : "0")},
                              {}});
    }
    for (int32_t i = 0; i < snapshot.key_topics_table.count; ++i) {
        const bx::key_topics& record = snapshot.key_topics_table.records[i];
        view.key_topics.push_back(
            {{text_of(bx::table_text(snapshot, record.username))}, {items_of(bx::topics_of(snapshot, record))}});
    }
    for (int32_t i = 0; i < snapshot.key_list.count; ++i) {
        const bx::credential_key& record = snapshot.key_list.records[i];
        view.keys.push_back(
            {{text_of(bx::key_text(snapshot, record.username)), text_of(bx::key_text(snapshot, record.key))}, {}});
    }
    // key_list_loaded is copied, but is_partial_of does not compare it.
    view.key_list_loaded = snapshot.key_list_loaded;
    return view;
}

bool is_partial_of(const snapshot_view& part, const snapshot_view& whole, std::string* why) {
    // The && stops at the first table that fails, so `why` describes only that table.
    return table_fits("grants", part.grants, whole.grants, why) &&
           table_fits("rules", part.rules, whole.rules, why) &&
           table_fits("key topics", part.key_topics, whole.key_topics, why) &&
           table_fits("keys", part.keys, whole.keys, why);
}

// Order is kept and gaps are allowed. Each item, including a repeat, needs its own later match:
// part [a, a] against whole [a, b] is false, and an empty part is always true.
bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    size_t next = 0;
    for (const auto& item : part) {
        while (next < whole.size() && whole[next] != item) ++next;
        if (next == whole.size()) return false;
        ++next;
    }
    return true;
}

std::vector<session_view> view_sessions() {
    std::vector<session_view> sessions;
    bx::lock_guard hold(bx::g_plugin.sessions_lock);
    const bx::session_table& table = bx::g_plugin.sessions;
    for (int32_t i = 0; i < table.count; ++i) {
        // Only slots marked in_use become views. Free slots are skipped.
        if (table.records[i].in_use) sessions.push_back(session_of(table.records[i]));
    }
    return sessions;
}

std::optional<session_view> view_session(const void* client) {
    // Searches a copy taken under one lock and returns the first session with this handle. The
    // lock is already released by then.
    for (auto& session : view_sessions()) {
        if (session.client == client) return session;
    }
    return std::nullopt;
}

std::vector<std::string> view_revocation_queue() {
    // The revocation queue is read under snapshot_lock, not sessions_lock.
    bx::lock_guard hold(bx::g_plugin.snapshot_lock);
    return items_of(bx::g_plugin.refresh.queue.names);
}

}  // namespace bx_test
