// tree_context: what the service topic tree derives from the view once per
// decision: the topic below each service root and, on the paths that need
// it, whether the session holds the feature "*". Lives on the stack for one
// decision; no lock.
#pragma once

#include "acl/decision_view.h"

namespace bx {

struct tree_context {
    const decision_view& view;
    const char* alert_rest;   // below "brixalert/" and the server level, or null
    const char* view_rest;    // below "brixview/" and the server level, or null
    bool star_known;
    bool star;
};

// Whether the client's session holds the feature "*". Asked at most once
// per decision.
bool session_has_star(tree_context& tree);

inline bool is_write(const decision_view& view) { return view.access == access_kind::write; }
inline bool is_subscription(const decision_view& view) { return view.access == access_kind::subscribe; }
inline const char* session_user(const decision_view& view) { return view.session->username; }

}  // namespace bx
