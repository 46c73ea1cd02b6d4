// deciding_step: a step recorder that keeps what a denial's log line
// names: who asked (the client step), the last step of the decision and,
// when that step answers a grant question, the question. Each step is kept
// in its parts (its static form and copies of its texts), so the line can
// quote and escape every text that came from outside. It runs inside
// snapshot questions, so it copies into fixed buffers and takes no lock and
// no heap.
#pragma once

#include <cstddef>

#include "acl/decision_steps.h"
#include "log/log_line.h"

namespace bx {

// A copy of a text is cut here: one byte more than a quoted name shows,
// so the line still marks the cut.
inline constexpr size_t kept_text_size = name_limit + 2;

struct kept_step {
    bool present;
    step_kind kind;
    record_location where;
    const char* form;  // static; "%q" when the step came without one
    int32_t text_count;
    char texts[max_step_texts][kept_text_size];
};

struct deciding_step {
    kept_step client;    // no session, logged in, plugin key, sids
    kept_step question;  // the last grant question asked
    kept_step last;      // the step that decided
};

// A recorder that fills `kept`, which must outlive the decision.
step_recorder deciding_step_recorder(deciding_step& kept);
// Appends the client step, then the deciding step in the words of the
// command-line tool, preceded by the question it answered; "; " between
// them. Every text from outside is quoted and escaped as the line's other
// texts are (append_quoted), and so is the snapshot file of the
// ` "FILE":LINE` that follows a step whose record line the decision knows.
void append_deciding_step(log_line& line, const deciding_step& kept, const char* snapshot_path);

}  // namespace bx
