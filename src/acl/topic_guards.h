// The guards every access outside the scoped sessions passes first: inboxes
// belong to publish-sid sessions only, a topic that names another broker's
// server segment is never served here, and while this broker's identity is
// unknown no topic naming a server level is served at all. Pure functions.
#pragma once

namespace bx {

// Whether the topic lies under "inbox/".
bool is_inbox_topic(const char* topic);
// Whether the topic's second level under a service root is eight lowercase
// hex digits (ending the topic or followed by '/') other than `server_id`.
// Always false while `server_id` is empty.
bool is_foreign_server_topic(const char* topic, const char* server_id);
// Whether `server_id` is empty and the topic's second level under a service
// root would be read as a server level once an identity is known: eight
// lowercase hex digits ending the topic or followed by '/', or '+' followed
// by '/'. Such a topic cannot be told to be this broker's, so it is denied
// rather than read as a topic without a server level.
bool names_server_while_identity_unknown(const char* topic, const char* server_id);

// The same two tests on a topic's second level under a service root, as
// parse_topic_root gives it (null: not under a root, and both are false).
bool is_foreign_server_level(const char* second_level, const char* server_id);
bool names_server_level_while_identity_unknown(const char* second_level, const char* server_id);

}  // namespace bx
