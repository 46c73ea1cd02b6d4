// check_access_rules. The matching rule's template is copied inside the
// snapshot visit, because the snapshot may be replaced as soon as the visit
// ends; the grant question is then a visit of its own.
#include "acl/access_rules.h"

#include "acl/grant_template.h"
#include "acl/step_notes.h"
#include "acl/topic_filter.h"
#include "acl/view_questions.h"
#include "util/alloc.h"

namespace bx {
namespace {

bool is_candidate(const access_rule& rule, int32_t access_code) {
    return (rule.access == -1 || rule.access == access_code) && rule.filter != no_text &&
           rule.grant_template != no_text;
}

// The '+' wildcards a successful match has passed: all of them up to the
// first '#', which ends the match.
int32_t wildcards_passed(const char* filter) {
    int32_t count = 0;
    for (const char* c = filter; *c != '\0' && *c != '#'; ++c) count += *c == '+' ? 1 : 0;
    return count;
}

// The first candidate rule matching the topic, with its captures.
struct rule_question {
    const decision_view* view;
    string_list* captures;
    bool found;
    char* template_copy;  // heap; null when found but a capture or the copy failed
    bool is_public;
};

void put_rule_question(const permission_snapshot& snapshot, void* context) {
    rule_question& question = *static_cast<rule_question*>(context);
    const decision_view& view = *question.view;
    const int32_t access_code = rule_access_code(view.access);
    for (int32_t i = 0; i < snapshot.rules.count; ++i) {
        const access_rule& rule = snapshot.rules.records[i];
        if (!is_candidate(rule, access_code)) continue;
        const char* filter = table_text(snapshot, rule.filter);
        const char* grant_template = table_text(snapshot, rule.grant_template);
        clear_captures(*question.captures);
        if (!topic_filter_match(filter, view.topic, question.captures)) continue;
        question.found = true;
        question.is_public = rule.is_public;
        BX_NOTE_STEP(view, step_kind::access_rule, (record_location{'R', rule.line, i, -1}),
                     "access rule matches: grant template %q, default %s", grant_template,
                     rule.is_public ? "allow" : "refuse");
        // A capture left out for want of memory would shift every later
        // placeholder onto the wrong text and ask for another grant: the
        // rule denies instead, as for a template that cannot be copied.
        if (question.captures->count == wildcards_passed(filter)) {
            question.template_copy = mem_strdup(grant_template);
        }
        return;
    }
}

}  // namespace

verdict check_access_rules(const decision_view& view) {
    string_list captures{};
    rule_question question{&view, &captures, false, nullptr, false};
    view.snapshot.visit(view.snapshot.context, true, put_rule_question, &question);
    if (!question.found) {
        string_list_release(captures);
        BX_NOTE_STEP(view, step_kind::access_rule, no_record, "access rules: none matches");
        return verdict::go_on;
    }
    char* grant_name =
        question.template_copy != nullptr ? expand_grant_template(question.template_copy, captures) : nullptr;
    mem_free(question.template_copy);
    string_list_release(captures);
    if (grant_name == nullptr) {
        BX_NOTE_STEP(view, step_kind::rule, no_record, "rule: out of memory for the access rule's grant name, refused");
        return verdict::deny;
    }
    bool granted = ask_grant(view, grant_name, question.is_public);
    mem_free(grant_name);
    return allow_if(granted);
}

}  // namespace bx
