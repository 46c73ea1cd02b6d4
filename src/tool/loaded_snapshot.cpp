// Loading a snapshot for the tool; see the header.
#include "tool/loaded_snapshot.h"

#include "tool/input_file.h"

namespace bx_tool {

// The tables and the key list held in snapshot_ are freed here.
loaded_snapshot::~loaded_snapshot() {
    bx::free_snapshot_tables(snapshot_);
    bx::free_key_list(snapshot_);
}

// The older file is parsed first, with no observer and no revoked list, only to set the key list
// in force. The new file is then parsed with the observer, and revoked names are asked for only
// when an older file was given.
bool loaded_snapshot::load(const std::string& path, const std::string* older, std::string& error) {
    path_ = path;
    // Each file is read once and parsed from memory, so the lines shown are
    // the lines parsed, and a pipe is not read twice.
    if (older != nullptr) {
        // The older file only sets the key list in force, as the plugin had it.
        std::string older_text;
        if (!read_input_file(*older, older_text, error)) return false;
        bx::load_snapshot_text(snapshot_, older_text.data(), older_text.size(), nullptr);
    }
    if (!read_input_file(path, text_, error)) return false;
    line_starts_.assign(1, 0);
    for (size_t at = text_.find('\n'); at != std::string::npos; at = text_.find('\n', at + 1)) {
        line_starts_.push_back(at + 1);
    }
    const bx::parse_observer observer{on_ignored, on_exclusions, on_key_line, nullptr, this};
    bx::string_list revoked{};
    bx::load_snapshot_text(snapshot_, text_.data(), text_.size(), older != nullptr ? &revoked : nullptr, &observer);
    for (int32_t i = 0; i < revoked.count; ++i) revoked_.emplace_back(revoked.items[i]);
    bx::string_list_release(revoked);
    return true;
}

// Lines count from 1; a line outside the text gives an empty view, and trailing '\r' bytes are
// dropped.
std::string_view loaded_snapshot::line_text(int32_t line) const {
    if (line < 1 || static_cast<size_t>(line) > line_starts_.size()) return {};
    const size_t start = line_starts_[static_cast<size_t>(line) - 1];
    if (start >= text_.size()) return {};
    size_t end = text_.find('\n', start);
    if (end == std::string::npos) end = text_.size();
    std::string_view text(text_.data() + start, end - start);
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

int32_t loaded_snapshot::exclusion_line(int32_t record, int32_t item) const {
    auto found = exclusion_spans_by_record_.find(record);
    if (found == exclusion_spans_by_record_.end()) return 0;
    int32_t line = 0;
    for (const auto& [first, from_line] : found->second) {
        if (first <= item) line = from_line;
    }
    return line;
}

void loaded_snapshot::on_ignored(void* context, int32_t line, bx::line_problem problem) {
    static_cast<loaded_snapshot*>(context)->ignored_.push_back({line, problem});
}

// The last argument is ignored; each span is kept under its record for exclusion_line and its line
// in exclusion_spans_.
void loaded_snapshot::on_exclusions(void* context, int32_t line, int32_t record, int32_t first, int32_t) {
    auto* self = static_cast<loaded_snapshot*>(context);
    self->exclusion_spans_by_record_[record].emplace_back(first, line);
    self->exclusion_spans_.push_back(line);
}

void loaded_snapshot::on_key_line(void* context, int32_t line, const char* username) {
    static_cast<loaded_snapshot*>(context)->key_lines_.push_back({line, username});
}

}  // namespace bx_tool
