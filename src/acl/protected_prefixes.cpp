// The protected prefix test. A prefix is a plain byte prefix: levels play no
// part, so "a/b" protects "a/bc" too. The second level is left out when it
// is this broker's server segment or '+', so one prefix written without a
// server level covers both spellings of the same topic.
#include "acl/protected_prefixes.h"

#include <cstring>

#include "acl/access_context.h"
#include "plugin/plugin_state.h"
#include "util/text.h"

namespace bx {
namespace {

bool begins_with_any_prefix(const char* topic) {
    const string_list& prefixes = g_plugin.protected_prefixes;
    for (int32_t i = 0; i < prefixes.count; ++i) {
        if (starts_with(topic, prefixes.items[i])) return true;
    }
    return false;
}

// Whether the first `head_length` bytes of `head` followed by `tail` begin
// with any prefix. Compared in two pieces, so the joined text is never
// built and no allocation can fail.
bool joined_begins_with_any_prefix(const char* head, size_t head_length, const char* tail) {
    const string_list& prefixes = g_plugin.protected_prefixes;
    for (int32_t i = 0; i < prefixes.count; ++i) {
        const char* prefix = prefixes.items[i];
        size_t prefix_length = std::strlen(prefix);
        if (prefix_length <= head_length) {
            if (std::strncmp(head, prefix, prefix_length) == 0) return true;
        } else if (std::strncmp(head, prefix, head_length) == 0 && starts_with(tail, prefix + head_length)) {
            return true;
        }
    }
    return false;
}

// The text after the topic's second level when that level is the server
// identity or '+', else null.
const char* after_server_level(const char* second_level, const char* server_id) {
    size_t id_length = std::strlen(server_id);
    if (id_length > 0 && std::strncmp(second_level, server_id, id_length) == 0 && second_level[id_length] == '/') {
        return second_level + id_length + 1;
    }
    if (second_level[0] == '+' && second_level[1] == '/') return second_level + 2;
    return nullptr;
}

}  // namespace

bool has_protected_prefixes() { return g_plugin.protected_prefixes.count > 0; }

bool is_protected_topic(const char* topic, const char* server_id) {
    if (!has_protected_prefixes()) return false;
    if (begins_with_any_prefix(topic)) return true;
    const char* slash = std::strchr(topic, '/');
    if (slash == nullptr) return false;
    const char* tail = after_server_level(slash + 1, server_id);
    if (tail == nullptr) return false;
    return joined_begins_with_any_prefix(topic, static_cast<size_t>(slash + 1 - topic), tail);
}

verdict check_protected_prefixes(const char* topic, int access, bool has_star, const char* server_id) {
    if (!is_protected_topic(topic, server_id)) return verdict::go_on;
    if (access == access_subscribe) return verdict::allow;
    return allow_if(has_star);
}

}  // namespace bx
