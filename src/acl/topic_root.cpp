// Topic roots; see the header.
#include "acl/topic_root.h"

#include <cstring>


namespace bx {
namespace {

// The roots are spelt here only, each with its trailing slash, so "brixalert" alone or
// "brixalertx/a" matches neither root.
constexpr char alert_root[] = "brixalert/";
constexpr char view_root[] = "brixview/";

}  // namespace

topic_root parse_topic_root(const char* topic) {
    // Both roots begin with "brix": one comparison sends every other topic away.
    if (std::strncmp(topic, "brix", 4) != 0) return {service_root::none, nullptr};
    // sizeof alert_root - 1 is 10, the length without the NUL, so "brixalert/s1/a" yields a second
    // level pointing at "s1/a".
    if (std::strncmp(topic, alert_root, sizeof alert_root - 1) == 0) {
        return {service_root::alert, topic + sizeof alert_root - 1};
    }
    if (std::strncmp(topic, view_root, sizeof view_root - 1) == 0) {
        return {service_root::view, topic + sizeof view_root - 1};
    }
    return {service_root::none, nullptr};
}

const char* below_server_level(const char* second_level, const char* server_id) {
    // A '+' counts as the server level only when a '/' follows, so a bare "+" is compared with the
    // identity and then kept whole.
    if (second_level[0] == '+' && second_level[1] == '/') return second_level + 2;
    size_t id_length = std::strlen(server_id);
    if (id_length == 0) return second_level;
    // With identity "s1", "s1/a" yields "a", but "s10/a" is kept whole, because the byte after the
    // id must be '/'.
    if (std::strncmp(second_level, server_id, id_length) == 0 && second_level[id_length] == '/') {
        return second_level + id_length + 1;
    }
    return second_level;
}

const char* strip_topic_root(const char* topic, const char* root, const char* server_id) {
    topic_root parsed = parse_topic_root(topic);
    service_root wanted = std::strcmp(root, "brixalert") == 0  ? service_root::alert
                          : std::strcmp(root, "brixview") == 0 ? service_root::view
                                                               : service_root::none;
    // An unknown `root` spelling makes wanted none, so it is refused even for a topic that has no
    // root.
    if (parsed.root == service_root::none || parsed.root != wanted) return nullptr;
    return below_server_level(parsed.second_level, server_id);
}

}  // namespace bx
