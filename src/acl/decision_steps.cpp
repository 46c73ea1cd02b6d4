// Step recording and the text of a step; see decision_steps.h.
#include "acl/decision_steps.h"

#include <cstdio>

#include "acl/step_notes.h"

namespace bx {

// REQUIRES: view.recorder is not null, since it is dereferenced without a test. Each "%s" or "%q"
// in `form` is replaced by the next text. If there are fewer texts than placeholders, the rest
// become empty.
void record_step_texts(const decision_view& view, step_kind kind, record_location where, const char* form,
                       const char* const* texts, int32_t count) {
    // The plain words: every text as it stands, for the reader of a tool's
    // output; the recorder gets the parts too.
    char words[1024];
    size_t used = 0;
    int32_t next = 0;
    auto put = [&words, &used](char c) {
        // One byte is kept for the NUL. At most 1023 characters are stored, and the rest of a long
        // step is dropped without notice.
        if (used + 1 < sizeof words) words[used++] = c;
    };
    for (const char* c = form; *c != '\0'; ++c) {
        // Only "%s" and "%q" take a text. Any other '%' is copied as written, so "%d" stays "%d",
        // and a '%' at the end of `form` stays too.
        if (*c == '%' && (c[1] == 's' || c[1] == 'q')) {
            ++c;
            const char* text = next < count ? texts[next] : "";
            ++next;
            for (const char* t = text; *t != '\0'; ++t) put(*t);
        } else {
            put(*c);
        }
    }
    words[used] = '\0';
    // `words` lives on this stack frame, which is why decision_step says it is valid only during
    // the recorder's call.
    view.recorder->record(view.recorder->context, decision_step{kind, words, where, form, texts, count});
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
    // Reached only for a value outside the listed enumerators.
    return "step";
}

size_t describe_step(const decision_step& step, const char* file_name, const char* line_text, char* out,
                     size_t size) {
    if (size == 0) return 0;
    int written = 0;
    // Letter 0 or a line that is not positive means no known record, so only the words are
    // written.
    if (step.where.letter == 0 || step.where.line <= 0) {
        written = std::snprintf(out, size, "%s", step.words);
    } else if (line_text != nullptr) {
        written = std::snprintf(out, size, "%s: %s:%d: %s", step.words, file_name != nullptr ? file_name : "",
                                static_cast<int>(step.where.line), line_text);
    } else {
        written = std::snprintf(out, size, "%s: %s:%d", step.words, file_name != nullptr ? file_name : "",
                                static_cast<int>(step.where.line));
    }
    // snprintf reports an encoding error as a negative value. The output is then made an empty
    // string.
    if (written < 0) {
        out[0] = '\0';
        return 0;
    }
    // snprintf returns the untruncated length. With size 10 and a 25-character line, it returns
    // 25, but 9 bytes were written, so 9 is returned.
    return static_cast<size_t>(written) < size ? static_cast<size_t>(written) : size - 1;
}

}  // namespace bx
