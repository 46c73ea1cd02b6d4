// The two guards every access outside the scoped sessions passes first:
// inboxes belong to publish-sid sessions only, and a topic that names
// another broker's server segment is never served here. Pure functions.
#pragma once

namespace bx {

// Whether the topic lies under "inbox/".
bool is_inbox_topic(const char* topic);
// Whether the topic's second level under a service root is eight lowercase
// hex digits (ending the topic or followed by '/') other than `server_id`.
// Always false while `server_id` is empty.
bool is_foreign_server_topic(const char* topic, const char* server_id);

}  // namespace bx
