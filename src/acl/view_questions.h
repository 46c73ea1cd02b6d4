// The grant and feature questions of a decision, put to the view's sources
// and recorded as steps: the question, then what answered it. Each question
// is one visit of the snapshot (the plugin: one hold of snapshot_lock) or
// one feature question (one hold of sessions_lock); nothing is held between.
#pragma once

#include "acl/decision_view.h"

namespace bx {

// Whether the session's user holds `grant_name`. REQUIRES: view.session.
bool ask_grant(const decision_view& view, const char* grant_name, bool default_answer);
// The same for the name together with its branch name (name + "._").
bool ask_grant_branch(const decision_view& view, const char* grant_name, bool default_answer);
// Whether the session holds `feature_name`.
bool ask_feature(const decision_view& view, const char* feature_name);

}  // namespace bx
