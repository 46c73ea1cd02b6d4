// Keeping and wording the deciding step; see the header.
#include "log/deciding_step.h"

#include "util/text.h"

namespace bx {
namespace {

void keep(kept_step& kept, const decision_step& step) {
    kept.present = true;
    kept.kind = step.kind;
    kept.where = step.where;
    copy_text(kept.words, step.words);
}

void record(void* context, const decision_step& step) {
    auto& kept = *static_cast<deciding_step*>(context);
    if (step.kind == step_kind::client) keep(kept.client, step);
    if (step.kind == step_kind::grant) keep(kept.question, step);
    keep(kept.last, step);
}

// Appends the kept step at `used`, after "; " when something came before;
// gives the new length.
size_t append_kept(const kept_step& kept, const char* snapshot_path, char* out, size_t size, size_t used) {
    if (!kept.present) return used;
    if (used > 0 && used + 2 < size) {
        out[used++] = ';';
        out[used++] = ' ';
        out[used] = '\0';
    }
    if (used + 1 >= size) return used;
    const decision_step step{kept.kind, kept.words, kept.where};
    return used + describe_step(step, snapshot_path, nullptr, out + used, size - used);
}

}  // namespace

step_recorder deciding_step_recorder(deciding_step& kept) {
    kept.client.present = false;
    kept.question.present = false;
    kept.last.present = false;
    return step_recorder{record, &kept};
}

void describe_deciding_step(const deciding_step& kept, const char* snapshot_path, char* out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    size_t used = 0;
    // The client step may itself be the last one, when nothing else was asked.
    if (kept.client.present && !(kept.last.present && kept.last.kind == step_kind::client)) {
        used = append_kept(kept.client, snapshot_path, out, size, used);
    }
    if (kept.last.present && kept.last.kind == step_kind::answer) {
        used = append_kept(kept.question, snapshot_path, out, size, used);
    }
    append_kept(kept.last, snapshot_path, out, size, used);
}

}  // namespace bx
