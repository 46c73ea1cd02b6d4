// The tool's binding of the decision view; see the header.
#include "tool/explain.h"

#include "acl/decision_view.h"
#include "grants/feature_check.h"
#include "session/session_fill.h"
#include "tool/json.h"

namespace bx_tool {
namespace {

// step_text keeps this many bytes of a record's line and adds " ..." when the line is longer; a
// 450-byte line shows its first 300 bytes followed by " ...".
constexpr size_t longest_line_shown = 300;

// The session the plugin holds after the login: filled from the answer's
// text by the plugin's own reader and fill code.
class login_session {
public:
    // With no user in the request the session stays absent, and copy() gives null to the decision.
    // Otherwise the answer text is read, filled into record_ under the request's user, the read
    // values released once filled, and copy_ taken from the filled record.
    explicit login_session(const tool_request& request) {
        if (!request.has_user) return;
        bx::login_answer values = bx::read_login_answer(request.login_answer.c_str());
        bx::fill_session_answer(record_, request.user.c_str(), values);
        bx::release_login_answer(values);
        bx::copy_session_fields(record_, copy_);
        present_ = true;
    }
    // record_'s feature list is released here, so copying is deleted to keep one owner of it.
    ~login_session() { bx::string_list_release(record_.features); }
    login_session(const login_session&) = delete;
    login_session& operator=(const login_session&) = delete;

    // Null when the request had no user, so the decision view is told there is no session.
    const bx::session_copy* copy() const { return present_ ? &copy_ : nullptr; }
    const bx::string_list& features() const { return record_.features; }

private:
    bx::client_session record_{};
    bx::session_copy copy_{};
    bool present_ = false;
};

struct explain_context {
    const loaded_snapshot* snapshot;
    const login_session* session;
    explanation* result;
};

// The bool argument is ignored; the question is asked of the tables the tool loaded, with its own
// context passed through unchanged.
void visit_tables(void* context, bool, bx::snapshot_question question, void* question_context) {
    question(static_cast<explain_context*>(context)->snapshot->tables(), question_context);
}

bool session_holds(void* context, const char* feature_name) {
    return bx::features_hold(static_cast<explain_context*>(context)->session->features(), feature_name);
}

void record(void* context, const bx::decision_step& step) {
    auto& explained = *static_cast<explain_context*>(context);
    bx::record_location where = step.where;
    if (where.letter == 'X' && where.line == 0) where.line = explained.snapshot->exclusion_line(where.record, where.item);
    explained.result->steps.push_back({step.kind, step.words, where});
}

}  // namespace

// context and recorder live in this frame and the view points at them, so the callbacks are used
// only while decide_access runs; record fills result.steps before allowed is set.
explanation explain_request(const loaded_snapshot& snapshot, const bx::plugin_options& options,
                            const tool_request& request) {
    explanation result;
    login_session session(request);
    explain_context context{&snapshot, &session, &result};
    const bx::step_recorder recorder{record, &context};
    const bx::decision_view view{request.topic.c_str(),
                                 request.access,
                                 session.copy(),
                                 options.server_id,
                                 &options.protected_prefixes,
                                 {visit_tables, &context},
                                 {session_holds, &context},
                                 &recorder};
    result.allowed = bx::decide_access(view);
    return result;
}

std::string step_text(const loaded_snapshot& snapshot, const recorded_step& step) {
    std::string line_text;
    // Only a step with a record letter and a positive line shows "FILE:LINE: " and that line's
    // text.
    bool has_line = step.where.letter != 0 && step.where.line > 0;
    if (has_line) {
        std::string_view text = snapshot.line_text(step.where.line);
        line_text.assign(text.substr(0, longest_line_shown));
        if (text.size() > longest_line_shown) line_text += " ...";
    }
    const bx::decision_step shown{step.kind, step.words.c_str(), step.where, nullptr, nullptr, 0};
    // The buffer is sized for the words, the path and the line text, plus 32 bytes for the rest of
    // the layout; out is then cut to the length describe_step returns.
    std::string out(step.words.size() + snapshot.path().size() + line_text.size() + 32, '\0');
    size_t length = bx::describe_step(shown, snapshot.path().c_str(), has_line ? line_text.c_str() : nullptr,
                                      out.data(), out.size());
    out.resize(length);
    return out;
}

void append_explanation_json(std::string& out, const loaded_snapshot& snapshot, const explanation& result) {
    out += "{\"decision\":";
    out += result.allowed ? "\"allowed\"" : "\"denied\"";
    out += ",\"steps\":[";
    bool first = true;
    for (const recorded_step& step : result.steps) {
        if (!first) out += ',';
        first = false;
        out += "{\"kind\":";
        append_json_string(out, bx::step_kind_name(step.kind));
        out += ",\"text\":";
        append_json_string(out, step_text(snapshot, step));
        // The same test as has_line in step_text, so "file" and "line" appear exactly when the
        // text names them.
        if (step.where.letter != 0 && step.where.line > 0) {
            out += ",\"file\":";
            append_json_string(out, snapshot.path());
            out += ",\"line\":";
            out += std::to_string(step.where.line);
        }
        out += '}';
    }
    out += "]}";
}

}  // namespace bx_tool
