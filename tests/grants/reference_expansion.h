// The plain way to answer a grant pattern with groups: list every
// expansion, depth-first with the first group's alternatives outermost, and
// test each by grant_match. Exponential; for checking small patterns only.
// Shared by the unit tests and the pattern fuzz target.
#pragma once

#include <string>
#include <vector>

#include "grants/grant_pattern.h"

namespace bx_test {

// Appends the expansions of `rest` after `so_far`, stopping once `out`
// holds more than `limit` of them.
inline void expand_all(const std::string& rest, const std::string& so_far,
                       std::vector<std::string>& out, size_t limit = static_cast<size_t>(-1)) {
    if (out.size() > limit) return;
    size_t open = rest.find('[');
    size_t close = open == std::string::npos ? std::string::npos : rest.find(']', open + 1);
    if (close == std::string::npos) {
        out.push_back(so_far + rest);
        return;
    }
    std::string head = so_far + rest.substr(0, open);
    std::string group = rest.substr(open + 1, close - open - 1);
    std::string tail = rest.substr(close + 1);
    size_t start = 0;
    for (;;) {
        size_t bar = group.find('|', start);
        size_t length = bar == std::string::npos ? std::string::npos : bar - start;
        expand_all(tail, head + group.substr(start, length), out, limit);
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
}

inline bool reference_match(const std::vector<std::string>& expansions, const std::string& name) {
    for (const std::string& expansion : expansions) {
        if (bx::grant_match(expansion.c_str(), name.c_str())) return true;
    }
    return false;
}

}  // namespace bx_test
