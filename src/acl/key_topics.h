// Plugin-key users: logged-in users whose username begins with
// "plugin_key_" are held to the topic filters listed for them in the
// permission snapshot. Reads the snapshot under snapshot_lock.
#pragma once

#include "acl/verdict.h"

namespace bx {

// Whether the username marks a plugin-key user.
bool is_plugin_key_user(const char* username);
// Deny, or go on when one of the user's filters matches the whole topic.
// A user without a key-topic record, or with an empty list, is denied.
// Refreshes the snapshot and takes snapshot_lock; call with no lock held.
verdict check_key_topics(const char* username, const char* topic);

}  // namespace bx
