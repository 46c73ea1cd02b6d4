// Which service root a topic lies under, and where its second level starts;
// the one place that knows the roots' spellings. Pure functions on pointers
// into the topic; no copy, no allocation, no lock.
#pragma once

namespace bx {

enum class service_root { none, alert, view };

struct topic_root {
    service_root root;
    const char* second_level;  // right after "<root>/"; null when root is none
};

// The root of the topic: "brixalert/" (alert) or "brixview/" (view).
topic_root parse_topic_root(const char* topic);

// The text below the server level of a second level: a second level of "+"
// or of `server_id` (when not empty) is the server level; any other is kept,
// as a topic without a server level is read as one for this broker.
const char* below_server_level(const char* second_level, const char* server_id);

// The text below "<root>/" and the server level, or null when the topic is
// not under that root (`root` is "brixalert" or "brixview").
const char* strip_topic_root(const char* topic, const char* root, const char* server_id);

}  // namespace bx
