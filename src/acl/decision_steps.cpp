// Step recording and the text of a step; see decision_steps.h.
#include "acl/decision_steps.h"

#include <cstdarg>
#include <cstdio>

#include "acl/step_notes.h"

namespace bx {

void record_step(const decision_view& view, step_kind kind, record_location where, const char* format, ...) {
    char words[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(words, sizeof words, format, arguments);
    va_end(arguments);
    view.recorder->record(view.recorder->context, decision_step{kind, words, where});
}

const char* step_kind_name(step_kind kind) {
    switch (kind) {
        case step_kind::client: return "client";
        case step_kind::family: return "family";
        case step_kind::guard: return "guard";
        case step_kind::key_topics: return "key_topics";
        case step_kind::access_rule: return "access_rule";
        case step_kind::protected_prefix: return "protected_prefix";
        case step_kind::grant: return "grant";
        case step_kind::answer: return "answer";
        case step_kind::feature: return "feature";
        case step_kind::rule: return "rule";
    }
    return "step";
}

size_t describe_step(const decision_step& step, const char* file_name, const char* line_text, char* out,
                     size_t size) {
    if (size == 0) return 0;
    int written = 0;
    if (step.where.letter == 0 || step.where.line <= 0) {
        written = std::snprintf(out, size, "%s", step.words);
    } else if (line_text != nullptr) {
        written = std::snprintf(out, size, "%s: %s:%d: %s", step.words, file_name != nullptr ? file_name : "",
                                static_cast<int>(step.where.line), line_text);
    } else {
        written = std::snprintf(out, size, "%s: %s:%d", step.words, file_name != nullptr ? file_name : "",
                                static_cast<int>(step.where.line));
    }
    if (written < 0) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(written) < size ? static_cast<size_t>(written) : size - 1;
}

}  // namespace bx
