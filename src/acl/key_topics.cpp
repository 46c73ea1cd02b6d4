// check_key_topics: only the user's first key-topic record counts, and its
// filters are matched without captures, so the step allocates nothing.
#include "acl/key_topics.h"

#include "acl/step_notes.h"
#include "acl/topic_filter.h"
#include "acl/tree_context.h"
#include "snapshot/snapshot_lookup.h"
#include "util/text.h"

namespace bx {
namespace {

struct key_topics_question {
    const decision_view* view;
    bool passed;
};

// Runs inside the snapshot visit. `passed` becomes true only on a matching filter, so a missing
// record, an empty list or no match all leave it false.
void put_key_topics_question(const permission_snapshot& snapshot, void* context) {
    key_topics_question& question = *static_cast<key_topics_question*>(context);
    const decision_view& view = *question.view;
    const key_topics* record = find_key_topics(snapshot, session_user(view));
    if (record == nullptr) {
        BX_NOTE_STEP(view, step_kind::key_topics, no_record, "plugin-key topics: no S line for %q, refused everything",
                     session_user(view));
        return;
    }
    // The record's index in the table, found by pointer difference. It relies on `record` pointing
    // into key_topics_table.records.
    const int32_t position = static_cast<int32_t>(record - snapshot.key_topics_table.records);
    text_list_walk topics = topics_of(snapshot, *record);
    int32_t i = 0;
    // `i` advances with each next() call, so it is the index of the filter in hand and serves as
    // the location's item.
    for (const char* filter = topics.next(); filter != nullptr; filter = topics.next(), ++i) {
        // Null captures means match only. No capture list is built or freed.
        if (topic_filter_match(filter, view.topic, nullptr)) {
            BX_NOTE_STEP(view, step_kind::key_topics, (record_location{'S', record->line, position, i}),
                         "plugin-key topics: the filter %q matches", filter);
            question.passed = true;
            return;
        }
    }
    BX_NOTE_STEP(view, step_kind::key_topics, (record_location{'S', record->line, position, -1}),
                 "plugin-key topics: no filter of the S line matches, refused");
}

}  // namespace

bool is_plugin_key_user(const char* username) { return starts_with(username, "plugin_key_"); }

verdict check_key_topics(const decision_view& view) {
    key_topics_question question{&view, false};
    view.snapshot.visit(view.snapshot.context, true, put_key_topics_question, &question);
    // A passing topic gives go_on, not allow, so the rest of the decision still has to allow it.
    return question.passed ? verdict::go_on : verdict::deny;
}

}  // namespace bx
