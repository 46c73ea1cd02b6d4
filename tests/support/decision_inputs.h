// A decision view built by hand: a snapshot parsed by the plugin's own
// parser from a text, a session copy and feature list, the identity and the
// protected prefixes, with sources that answer from them directly and count
// the snapshot visits. For rule tests that need neither the auth service
// nor the plugin's process state. Single-threaded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acl/decision_view.h"
#include "snapshot/permission_snapshot.h"

namespace bx_test {

struct session_fields {
    std::string username;
    std::vector<std::string> features;
    std::string topic_id;
    std::string scope_sid;
    std::string publish_sid;
    bool features_absent = false;
};

class decision_inputs {
public:
    // Parses `snapshot_text` (written to a scratch file first).
    explicit decision_inputs(const std::string& snapshot_text, const std::string& server_id = "0a1b2c3d",
                             const std::vector<std::string>& prefixes = {});
    ~decision_inputs();
    decision_inputs(const decision_inputs&) = delete;
    decision_inputs& operator=(const decision_inputs&) = delete;

    // The client's session from now on; nullopt: no session.
    void set_session(const std::optional<session_fields>& fields);

    // The view of an access; valid while these inputs live.
    bx::decision_view view(bx::access_kind access, const char* topic,
                           const bx::step_recorder* recorder = nullptr);
    bool decide(bx::access_kind access, const std::string& topic);

    const bx::permission_snapshot& snapshot() const { return snapshot_; }
    int visits() const { return visits_; }
    int refreshing_visits() const { return refreshing_visits_; }
    int feature_questions() const { return feature_questions_; }

private:
    static void visit(void* context, bool refresh_first, bx::snapshot_question question, void* question_context);
    static bool holds(void* context, const char* feature_name);

    bx::permission_snapshot snapshot_{};
    std::string server_id_;
    bx::string_list prefixes_{};
    bool has_session_ = false;
    bx::session_copy session_{};
    bx::string_list features_{};
    int visits_ = 0;
    int refreshing_visits_ = 0;
    int feature_questions_ = 0;
};

}  // namespace bx_test
