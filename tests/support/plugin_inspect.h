// Reading the plugin's process-wide state into plain test values: the
// snapshot tables with the key list, and the sessions. Each reader takes the
// lock that guards what it reads, so it may run while checks run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bx_test {

// One snapshot record: its texts (nullopt where the plugin holds none) and
// its lists, in the record's field order.
struct record_view {
    std::vector<std::optional<std::string>> fields;
    std::vector<std::vector<std::string>> lists;
};

struct snapshot_view {
    std::vector<record_view> grants;      // username | grants, exclusions
    std::vector<record_view> rules;       // "access=N", filter, template, "public=B"
    std::vector<record_view> key_topics;  // username | topics
    std::vector<record_view> keys;        // username, key
    bool key_list_loaded = false;
};

snapshot_view view_snapshot();

// Whether `part` could be `whole` with records, texts or list items left
// out: its records, in order, each match a later record of `whole` whose
// present texts are equal and whose lists hold the part's items in order.
// On false, `why` names the first record that does not fit.
bool is_partial_of(const snapshot_view& part, const snapshot_view& whole, std::string* why);

// Whether `part` is `whole` with items left out, order kept.
bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole);

struct session_view {
    const void* client = nullptr;
    std::string username;
    std::string topic_id;
    bool features_absent = false;
    std::string scope_sid;
    std::string publish_sid;
    std::vector<std::string> features;
    uint64_t last_use = 0;
    int64_t login_time = 0;
};

// The in-use sessions, in table order.
std::vector<session_view> view_sessions();
// The first in-use session of `client`.
std::optional<session_view> view_session(const void* client);

// The usernames of the revocation queue, in order.
std::vector<std::string> view_revocation_queue();

}  // namespace bx_test
