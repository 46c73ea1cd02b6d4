// tree_context: what the service topic tree derives from the access_context
// once per decision: the topic below each service root and, on the paths
// that need it, whether the session holds the feature "*". Lives on the
// stack for one decision; no lock.
#pragma once

#include "acl/access_context.h"

namespace bx {

struct tree_context {
    const access_context& call;
    const char* alert_rest;   // below "brixalert/" and the server level, or null
    const char* view_rest;    // below "brixview/" and the server level, or null
    bool star_known;
    bool star;
};

// Whether the client's live session holds the feature "*". Asked at most
// once per decision. Takes sessions_lock; call with no lock held.
bool session_has_star(tree_context& tree);

inline bool is_write(const access_context& call) { return call.access == access_write; }
inline bool is_subscription(const access_context& call) { return call.access == access_subscribe; }

}  // namespace bx
