// Keeping and wording the deciding step; see the header.
#include "log/deciding_step.h"

namespace bx {
namespace {

// Copies at most kept_text_size - 1 bytes and always terminates. A null text gives an empty copy.
void copy_cut(char (&out)[kept_text_size], const char* text) {
    size_t i = 0;
    for (; text != nullptr && text[i] != '\0' && i + 1 < kept_text_size; ++i) out[i] = text[i];
    out[i] = '\0';
}

// Overwrites every field the step uses, so each call replaces what an earlier step left in this
// slot.
void keep(kept_step& kept, const decision_step& step) {
    kept.present = true;
    kept.kind = step.kind;
    kept.where = step.where;
    if (step.form == nullptr) {
        // Words without their parts: all of them are quoted.
        kept.form = "%q";
        kept.text_count = 1;
        copy_cut(kept.texts[0], step.words);
        return;
    }
    kept.form = step.form;
    // Caps the count, so a step with more texts than the kept array holds keeps only the first
    // max_step_texts.
    kept.text_count = step.text_count < max_step_texts ? step.text_count : max_step_texts;
    for (int32_t i = 0; i < kept.text_count; ++i) copy_cut(kept.texts[i], step.texts[i]);
}

// Every step becomes `last`, and a client or grant step is also kept in its own slot. After the
// decision, `last` is the final step and the other two are the latest of their kinds.
void record(void* context, const decision_step& step) {
    auto& kept = *static_cast<deciding_step*>(context);
    if (step.kind == step_kind::client) keep(kept.client, step);
    if (step.kind == step_kind::grant) keep(kept.question, step);
    keep(kept.last, step);
}

// Appends the kept step, after "; " when `first` is false.
void append_kept(log_line& line, const kept_step& kept, const char* snapshot_path, bool first) {
    if (!kept.present) return;
    if (!first) append_words(line, "; ");
    int32_t next = 0;
    const char* run = kept.form;
    for (const char* c = kept.form; *c != '\0'; ++c) {
        // Only "%s" and "%q" are placeholders; any other '%' stays in the literal run. Each
        // placeholder takes the next kept text, or an empty one once they run out.
        if (*c != '%' || (c[1] != 's' && c[1] != 'q')) continue;
        append_counted_words(line, run, static_cast<size_t>(c - run));
        const char* text = next < kept.text_count ? kept.texts[next] : "";
        ++next;
        if (c[1] == 'q') {
            append_quoted(line, text, name_limit);
        } else {
            append_words(line, text);
        }
        ++c;
        run = c + 1;
    }
    append_words(line, run);
    // The file and line are written only when the step names a record letter and a positive line.
    if (kept.where.letter != 0 && kept.where.line > 0) {
        append_words(line, ": ");
        append_quoted(line, snapshot_path != nullptr ? snapshot_path : "", path_limit);
        append_format(line, ":%d", static_cast<int>(kept.where.line));
    }
}

}  // namespace

// Clears the present flags, so a reused deciding_step shows nothing from an earlier decision.
step_recorder deciding_step_recorder(deciding_step& kept) {
    kept.client.present = false;
    kept.question.present = false;
    kept.last.present = false;
    return step_recorder{record, &kept};
}

void append_deciding_step(log_line& line, const deciding_step& kept, const char* snapshot_path) {
    bool first = true;
    // The client step may itself be the last one, when nothing else was asked.
    if (kept.client.present && !(kept.last.present && kept.last.kind == step_kind::client)) {
        append_kept(line, kept.client, snapshot_path, first);
        first = false;
    }
    // The question is written only when the last step is an answer. When the last step is itself
    // the grant question, it is not written twice.
    if (kept.last.present && kept.last.kind == step_kind::answer && kept.question.present) {
        append_kept(line, kept.question, snapshot_path, first);
        first = false;
    }
    append_kept(line, kept.last, snapshot_path, first);
}

}  // namespace bx
