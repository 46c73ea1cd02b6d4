// The one feature question about "*" per decision, asked only when a rule
// needs the answer.
#include "acl/tree_context.h"

#include "grants/feature_check.h"

namespace bx {

bool session_has_star(tree_context& tree) {
    if (!tree.star_known) {
        tree.star = feature_check(tree.call.client, "*");
        tree.star_known = true;
    }
    return tree.star;
}

}  // namespace bx
