// The inbox and foreign-server guards; see the header.
#include "acl/topic_guards.h"

#include <cstring>

#include "acl/topic_root.h"
#include "util/text.h"

namespace bx {
namespace {

constexpr size_t server_segment_length = 8;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The second level when it has the shape of a server identity, else null.
// The hex test stops at the NUL, so a short topic is never read past.
const char* server_segment_of(const char* second_level) {
    for (size_t i = 0; i < server_segment_length; ++i) {
        if (!is_lower_hex(second_level[i])) return nullptr;
    }
    char after = second_level[server_segment_length];
    return after == '/' || after == '\0' ? second_level : nullptr;
}

// The topic's second level under either service root, or null.
const char* second_level_of(const char* topic) { return parse_topic_root(topic).second_level; }

}  // namespace

bool is_inbox_topic(const char* topic) { return starts_with(topic, "inbox/"); }

bool is_foreign_server_topic(const char* topic, const char* server_id) {
    return is_foreign_server_level(second_level_of(topic), server_id);
}

bool names_server_while_identity_unknown(const char* topic, const char* server_id) {
    return names_server_level_while_identity_unknown(second_level_of(topic), server_id);
}

bool is_foreign_server_level(const char* second_level, const char* server_id) {
    if (server_id[0] == '\0' || second_level == nullptr) return false;
    const char* segment = server_segment_of(second_level);
    if (segment == nullptr) return false;
    bool ours = std::strlen(server_id) == server_segment_length &&
                std::memcmp(segment, server_id, server_segment_length) == 0;
    return !ours;
}

bool names_server_level_while_identity_unknown(const char* second_level, const char* server_id) {
    if (server_id[0] != '\0' || second_level == nullptr) return false;
    return server_segment_of(second_level) != nullptr || (second_level[0] == '+' && second_level[1] == '/');
}

}  // namespace bx
