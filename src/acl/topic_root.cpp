// strip_topic_root; see the header.
#include "acl/topic_root.h"

#include <cstring>

namespace bx {

const char* strip_topic_root(const char* topic, const char* root, const char* server_id) {
    size_t root_length = std::strlen(root);
    if (std::strncmp(topic, root, root_length) != 0 || topic[root_length] != '/') return nullptr;
    const char* below = topic + root_length + 1;
    if (below[0] == '+' && below[1] == '/') return below + 2;
    size_t id_length = std::strlen(server_id);
    if (id_length == 0) return below;
    if (std::strncmp(below, server_id, id_length) == 0 && below[id_length] == '/') return below + id_length + 1;
    return below;
}

}  // namespace bx
