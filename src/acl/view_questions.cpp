// Grant and feature questions through the view; see the header.
#include "acl/view_questions.h"

#include "acl/step_notes.h"
#include "acl/tree_context.h"
#include "grants/user_grants.h"
#include "util/text.h"

namespace bx {
namespace {

const char* answer_word(bool answer) { return answer ? "allow" : "refuse"; }

// What answered a grant question, kept past the snapshot visit: the
// pattern's text is copied, since the snapshot may change once it is free.
struct kept_reason {
    // pattern_text is pointed at this struct's own copy in `pattern`, so the reason stays readable
    // after the visit that produced it has ended.
    grant_reason reason;
    char pattern[512];
};

// The whole reason is copied first and pattern_text is redirected last, so no field still points
// into the snapshot.
void keep_reason(kept_reason& kept, const grant_reason& reason) {
    kept.reason = reason;
    copy_text(kept.pattern, reason.pattern_text);
    kept.reason.pattern_text = kept.pattern;
}

void note_grant_answer(const decision_view& view, const grant_reason& why, bool default_answer) {
    const char* pattern = why.pattern_text != nullptr ? why.pattern_text : "";
    switch (why.basis) {
        case grant_basis::no_name:
            BX_NOTE_STEP(view, step_kind::answer, no_record, "answered: no grant name, refused");
            return;
        case grant_basis::no_record:
            BX_NOTE_STEP(view, step_kind::answer, no_record, "answered: no F line for %q, refused whatever the default",
                         session_user(view));
            return;
        case grant_basis::excluded:
            BX_NOTE_STEP(view, step_kind::answer, (record_location{'X', 0, why.record, why.pattern}),
                         "answered by X line (excludes %q)", pattern);
            return;
        case grant_basis::excluded_no_memory:
            BX_NOTE_STEP(view, step_kind::answer, (record_location{'X', 0, why.record, why.pattern}),
                         "answered by X line (%q counts as excluding: its groups could not be tried for want of memory)",
                         pattern);
            return;
        case grant_basis::granted:
            BX_NOTE_STEP(view, step_kind::answer, (record_location{'F', why.line, why.record, why.pattern}),
                         "answered by F line (grants %q)", pattern);
            return;
        case grant_basis::fallback:
            BX_NOTE_STEP(view, step_kind::answer, (record_location{'F', why.line, why.record, -1}),
                         "answered by the default, %s (no pattern of the F line names it)", answer_word(default_answer));
            return;
    }
}

struct grant_question {
    const char* username;
    const char* name;
    bool default_answer;
    bool answer;
    kept_reason* kept;  // null: nothing recorded
};

// Runs inside the snapshot visit. When no reason is wanted, it calls the check without a reason
// out-parameter and copies nothing.
void put_grant_question(const permission_snapshot& snapshot, void* context) {
    grant_question& question = *static_cast<grant_question*>(context);
    if (question.kept == nullptr) {
        question.answer = user_grant_check(snapshot, question.username, question.name, question.default_answer);
        return;
    }
    grant_reason why{};
    question.answer = user_grant_check(snapshot, question.username, question.name, question.default_answer, &why);
    keep_reason(*question.kept, why);
}

// answer starts false, so if the visit never runs the callback the question answers false.
bool ask_one_grant(const decision_view& view, const char* grant_name, bool default_answer, kept_reason* kept) {
    grant_question question{session_user(view), grant_name, default_answer, false, kept};
    view.snapshot.visit(view.snapshot.context, false, put_grant_question, &question);
    return question.answer;
}

}  // namespace

bool ask_grant(const decision_view& view, const char* grant_name, bool default_answer) {
    BX_NOTE_STEP(view, step_kind::grant, no_record, "grant asked: %q of %q, default %s", grant_name,
                 session_user(view), answer_word(default_answer));
    // Without a recorder, no reason is gathered or copied; only the plain answer is returned.
    if (view.recorder == nullptr) return ask_one_grant(view, grant_name, default_answer, nullptr);
    kept_reason kept{};
    bool answer = ask_one_grant(view, grant_name, default_answer, &kept);
    note_grant_answer(view, kept.reason, default_answer);
    return answer;
}

bool ask_grant_branch(const decision_view& view, const char* grant_name, bool default_answer) {
    if (view.recorder == nullptr) {
        // Each name that grant_check_branch tries is a separate question, and so a separate visit
        // of the snapshot.
        return grant_check_branch(grant_name, default_answer, [&view](const char* name, bool fallback) {
            return ask_one_grant(view, name, fallback, nullptr);
        });
    }
    BX_NOTE_STEP(view, step_kind::grant, no_record, "grant asked: %q or its branch %q._ of %q, default %s", grant_name,
                 grant_name, session_user(view), answer_word(default_answer));
    kept_reason kept{};
    // Each question overwrites the same kept_reason, so afterwards it holds only the reason of the
    // last name asked.
    bool answer = grant_check_branch(grant_name, default_answer, [&view, &kept](const char* name, bool fallback) {
        return ask_one_grant(view, name, fallback, &kept);
    });
    // The last question decided, unless every one left it to the default.
    if (kept.reason.basis == grant_basis::fallback) {
        // This step mentions the branch, which note_grant_answer's own fallback text does not, so
        // it is written here instead of there.
        BX_NOTE_STEP(view, step_kind::answer, (record_location{'F', kept.reason.line, kept.reason.record, -1}),
                     "answered by the default, %s (no pattern of the F line names it or its branch)",
                     answer_word(default_answer));
    } else {
        note_grant_answer(view, kept.reason, default_answer);
    }
    return answer;
}

bool ask_feature(const decision_view& view, const char* feature_name) {
    // Without a session the answer is "not held" and the feature source is never asked; the step
    // is still recorded.
    bool held = view.session != nullptr && view.features.holds(view.features.context, feature_name);
    BX_NOTE_STEP(view, step_kind::feature, no_record, "feature asked: %s, %s", feature_name,
                 held ? "held" : "not held");
    return held;
}

}  // namespace bx
