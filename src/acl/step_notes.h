// Recording the steps of a decision from inside the rules. The formatting
// runs only when the view has a recorder; without one a step costs the
// null test of the macro. Words longer than 1023 bytes are cut.
#pragma once

#include "acl/decision_view.h"

namespace bx {

// REQUIRES: view.recorder is not null.
void record_step(const decision_view& view, step_kind kind, record_location where, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

inline constexpr record_location no_record{0, 0, -1, -1};

}  // namespace bx

// Records a step when the view has a recorder; the arguments are not
// evaluated otherwise.
#define BX_NOTE_STEP(view, kind, where, ...)                                   \
    do {                                                                       \
        if ((view).recorder != nullptr) ::bx::record_step((view), (kind), (where), __VA_ARGS__); \
    } while (0)
