// features_hold; see the header.
#include "grants/feature_check.h"

#include <cstring>

#include "util/alloc.h"

namespace bx {
namespace {

bool list_holds(const string_list& features, const char* text) {
    for (int32_t i = 0; i < features.count; ++i) {
        if (std::strcmp(features.items[i], text) == 0) return true;
    }
    return false;
}

// Tries "<name up to a dot>*" for every dot after the first character, the
// longest prefix first; `candidate` has room for the name's length plus two
// bytes.
bool holds_dotted_prefix(const string_list& features, const char* feature_name, size_t length,
                         char* candidate) {
    for (size_t position = length; position-- > 1;) {
        if (feature_name[position] != '.') continue;
        std::memcpy(candidate, feature_name, position + 1);
        candidate[position + 1] = '*';
        candidate[position + 2] = '\0';
        if (list_holds(features, candidate)) return true;
    }
    return false;
}

}  // namespace

bool features_hold(const string_list& features, const char* feature_name) {
    if (feature_name == nullptr || features.count == 0) return false;
    if (list_holds(features, "*") || list_holds(features, feature_name)) return true;
    size_t length = std::strlen(feature_name);
    char* candidate = static_cast<char*>(mem_alloc(length + 2));
    if (candidate == nullptr) return false;
    bool held = holds_dotted_prefix(features, feature_name, length, candidate);
    mem_free(candidate);
    return held;
}

}  // namespace bx
