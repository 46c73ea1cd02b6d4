// Deciding a request with the plugin's own decision code, bound to what the
// tool loaded: the snapshot answers without a lock, the features come from
// the session the plugin's fill code made from the login answer, and every
// step is recorded.
#pragma once

#include <string>
#include <vector>

#include "acl/decision_steps.h"
#include "plugin/options.h"
#include "tool/loaded_snapshot.h"
#include "tool/requests.h"

namespace bx_tool {

struct recorded_step {
    bx::step_kind kind;
    std::string words;
    bx::record_location where;  // an X line's number filled in from the parse
};

struct explanation {
    bool allowed = false;
    std::vector<recorded_step> steps;
};

// REQUIRES: the request passed the checks of requests.h.
explanation explain_request(const loaded_snapshot& snapshot, const bx::plugin_options& options,
                            const tool_request& request);

// One step as a line of text: its words and, when a record took part,
// "FILE:LINE: " and the line's text (cut after 300 bytes).
std::string step_text(const loaded_snapshot& snapshot, const recorded_step& step);
// {"decision": ..., "steps": [{"kind", "text"[, "file", "line"]}...]}
void append_explanation_json(std::string& out, const loaded_snapshot& snapshot, const explanation& result);

}  // namespace bx_tool
