// decide_access: the dispatcher by session kind. A session with both sids is
// held to its inbox alone.
#include "acl/decision_view.h"
#include "acl/scoped_sessions.h"
#include "acl/service_tree.h"

namespace bx {

bool decide_access(const decision_view& view) {
    verdict outcome;
    if (view.session != nullptr && view.session->publish_sid[0] != '\0') {
        outcome = decide_publish_sid(view);
    } else if (view.session != nullptr && view.session->scope_sid[0] != '\0') {
        outcome = decide_scope_sid(view);
    } else {
        outcome = decide_service_tree(view);
    }
    return outcome == verdict::allow;
}

}  // namespace bx
