// deciding_step: a step recorder that keeps what a denial's log line
// names: who asked (the client step), the last step of the decision and,
// when that step answers a grant question, the question. It runs inside
// snapshot questions, so it copies into fixed buffers and takes no lock and
// no heap.
#pragma once

#include <cstddef>

#include "acl/decision_steps.h"

namespace bx {

struct kept_step {
    bool present;
    step_kind kind;
    record_location where;
    char words[384];
};

struct deciding_step {
    kept_step client;    // no session, logged in, plugin key, sids
    kept_step question;  // the last grant question asked
    kept_step last;      // the step that decided
};

// A recorder that fills `kept`, which must outlive the decision.
step_recorder deciding_step_recorder(deciding_step& kept);
// The client step, then the deciding step as the command-line tool words
// it, with "FILE:LINE" of its snapshot record when the decision knows the
// line, preceded by the question it answered; "; " between them. Writes
// at most `size` - 1 bytes and a NUL.
void describe_deciding_step(const deciding_step& kept, const char* snapshot_path, char* out, size_t size);

}  // namespace bx
