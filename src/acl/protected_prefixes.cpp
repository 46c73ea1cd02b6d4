// The protected prefix test. A prefix is a plain byte prefix: levels play no
// part, so "a/b" protects "a/bc" too. The second level is left out when it
// is this broker's server segment or '+', so one prefix written without a
// server level covers both spellings of the same topic.
#include "acl/protected_prefixes.h"

#include <cstring>

#include "util/text.h"

namespace bx {
namespace {

int32_t first_prefix_of(const string_list& prefixes, const char* topic) {
    for (int32_t i = 0; i < prefixes.count; ++i) {
        if (starts_with(topic, prefixes.items[i])) return i;
    }
    return -1;
}

// The first prefix that the first `head_length` bytes of `head` followed by
// `tail` begin with. Compared in two pieces, so the joined text is never
// built and no allocation can fail.
int32_t first_prefix_of_joined(const string_list& prefixes, const char* head, size_t head_length, const char* tail) {
    for (int32_t i = 0; i < prefixes.count; ++i) {
        const char* prefix = prefixes.items[i];
        size_t prefix_length = std::strlen(prefix);
        if (prefix_length <= head_length) {
            if (std::strncmp(head, prefix, prefix_length) == 0) return i;
        } else if (std::strncmp(head, prefix, head_length) == 0 && starts_with(tail, prefix + head_length)) {
            return i;
        }
    }
    return -1;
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

int32_t protecting_prefix(const string_list& prefixes, const char* topic, const char* server_id) {
    if (prefixes.count == 0) return -1;
    int32_t found = first_prefix_of(prefixes, topic);
    if (found >= 0) return found;
    const char* slash = std::strchr(topic, '/');
    if (slash == nullptr) return -1;
    const char* tail = after_server_level(slash + 1, server_id);
    if (tail == nullptr) return -1;
    return first_prefix_of_joined(prefixes, topic, static_cast<size_t>(slash + 1 - topic), tail);
}

}  // namespace bx
