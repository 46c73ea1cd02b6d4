// The one feature question about "*" per decision, asked only when a rule
// needs the answer.
#include "acl/tree_context.h"

#include "acl/view_questions.h"

namespace bx {

bool session_has_star(tree_context& tree) {
    if (!tree.star_known) {
        tree.star = ask_feature(tree.view, "*");
        tree.star_known = true;
    }
    return tree.star;
}

}  // namespace bx
