// Stripping a service root and its server level off a topic. Pure function
// on pointers into the topic; no copy, no allocation, no lock.
#pragma once

namespace bx {

// The text below "<root>/" and the server level, or null when the topic is
// not under that root. A second level of "+" or of `server_id` (when not
// empty) is the server level; any other second level is kept, as a topic
// without a server level is read as one for this broker.
const char* strip_topic_root(const char* topic, const char* root, const char* server_id);

}  // namespace bx
