// The three kinds of topic access the decision knows. The broker's own
// codes are translated into these at the plugin's entry and nowhere else.
// Pure values; no state.
#pragma once

#include <cstdint>

namespace bx {

enum class access_kind : uint8_t { read, write, subscribe };

// The code of the kind in the snapshot's R lines: 1 read, 2 write,
// 4 subscribe (-1 there stands for every kind).
inline int32_t rule_access_code(access_kind kind) {
    switch (kind) {
        case access_kind::write: return 2;
        case access_kind::subscribe: return 4;
        case access_kind::read: break;
    }
    return 1;
}

inline const char* access_kind_word(access_kind kind) {
    switch (kind) {
        case access_kind::write: return "write";
        case access_kind::subscribe: return "subscribe";
        case access_kind::read: break;
    }
    return "read";
}

}  // namespace bx
