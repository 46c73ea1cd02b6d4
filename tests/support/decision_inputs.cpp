// Hand-built decision views; see the header.
#include "support/decision_inputs.h"

#include <cstdio>

#include "grants/feature_check.h"
#include "support/snapshot_file.h"
#include "util/text.h"

namespace bx_test {

decision_inputs::decision_inputs(const std::string& snapshot_text, const std::string& server_id,
                                 const std::vector<std::string>& prefixes)
    : server_id_(server_id) {
    // A function-local counter gives each instance its own scratch file name, so two instances
    // built one after another never write to the same path.
    static int serial = 0;
    const std::string path = scratch_path("decision_inputs_" + std::to_string(++serial) + ".txt");
    // The snapshot is loaded only when the file was written; otherwise snapshot_ keeps its
    // value-initialised state and every view answers from that empty snapshot.
    if (write_snapshot(path, snapshot_text, 1600000000)) bx::load_snapshot(snapshot_, path.c_str(), nullptr);
    // The scratch file is removed right after the load attempt, whether or not the load succeeded;
    // from then on only snapshot_ is read.
    std::remove(path.c_str());
    for (const std::string& prefix : prefixes) bx::string_list_append(prefixes_, prefix.c_str());
}

decision_inputs::~decision_inputs() {
    // The snapshot's tables and its key list are released separately, then the two string lists
    // this instance appended to.
    bx::free_snapshot_tables(snapshot_);
    bx::free_key_list(snapshot_);
    bx::string_list_release(prefixes_);
    bx::string_list_release(features_);
}

void decision_inputs::set_session(const std::optional<session_fields>& fields) {
    // The old feature list is released first, so a second call replaces the previous session's
    // features instead of adding to them.
    bx::string_list_release(features_);
    // Resetting session_ clears every field of an earlier session, so a nullopt call leaves
    // nothing behind.
    session_ = bx::session_copy{};
    // has_session_ alone decides whether view hands the rule code &session_ or a null session.
    has_session_ = fields.has_value();
    if (!fields) return;
    bx::copy_text(session_.username, fields->username.c_str());
    bx::copy_text(session_.topic_id, fields->topic_id.c_str());
    bx::copy_text(session_.scope_sid, fields->scope_sid.c_str());
    bx::copy_text(session_.publish_sid, fields->publish_sid.c_str());
    session_.features_absent = fields->features_absent ? 1 : 0;
    for (const std::string& feature : fields->features) bx::string_list_append(features_, feature.c_str());
}

bx::decision_view decision_inputs::view(bx::access_kind access, const char* topic,
                                        const bx::step_recorder* recorder) {
    // The view holds pointers to this instance's members and passes `this` as the context of both
    // sources, so the view is only usable while this instance lives.
    return {topic,           access, has_session_ ? &session_ : nullptr, server_id_.c_str(), &prefixes_,
            {visit, this},   {holds, this},
            recorder};
}

bool decision_inputs::decide(bx::access_kind access, const std::string& topic) {
    return bx::decide_access(view(access, topic.c_str()));
}

void decision_inputs::visit(void* context, bool refresh_first, bx::snapshot_question question,
                            void* question_context) {
    auto* inputs = static_cast<decision_inputs*>(context);
    // Every visit is counted, and those that ask for a refresh first are also counted separately.
    // No refresh happens: the question is answered directly from the fixed snapshot.
    ++inputs->visits_;
    if (refresh_first) ++inputs->refreshing_visits_;
    question(inputs->snapshot_, question_context);
}

bool decision_inputs::holds(void* context, const char* feature_name) {
    auto* inputs = static_cast<decision_inputs*>(context);
    // The question is counted before it is answered from the list built by the last set_session.
    ++inputs->feature_questions_;
    return bx::features_hold(inputs->features_, feature_name);
}

}  // namespace bx_test
