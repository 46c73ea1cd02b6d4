// Whether a client's live session holds a feature: the item "*", the
// identical item, or an item "<prefix>.*" for a dotted prefix of the name.
// sessions_lock guards the sessions; the question holds it throughout.
#include "grants/feature_check.h"

#include <cstring>

#include "platform/lock.h"
#include "plugin/plugin_state.h"
#include "session/session_table.h"
#include "util/alloc.h"

namespace bx {
namespace {

bool list_holds(const string_list& features, const char* text) {
    for (int32_t i = 0; i < features.count; ++i) {
        if (std::strcmp(features.items[i], text) == 0) return true;
    }
    return false;
}

// REQUIRES: sessions_lock held. Tries "<name up to a dot>*" for every dot
// after the first character, the longest prefix first; `candidate` has room
// for the name's length plus two bytes.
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

bool feature_check(const void* client, const char* feature_name) {
    if (feature_name == nullptr) return false;
    lock_guard hold(g_plugin.sessions_lock);
    const client_session* session = find_session(g_plugin.sessions, client);
    if (session == nullptr || session->features.count == 0) return false;
    if (list_holds(session->features, "*") || list_holds(session->features, feature_name)) {
        return true;
    }
    size_t length = std::strlen(feature_name);
    char* candidate = static_cast<char*>(mem_alloc(length + 2));
    if (candidate == nullptr) return false;
    bool held = holds_dotted_prefix(session->features, feature_name, length, candidate);
    mem_free(candidate);
    return held;
}

}  // namespace bx
