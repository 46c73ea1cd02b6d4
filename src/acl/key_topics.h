// Plugin-key users: logged-in users whose username begins with
// "plugin_key_" are held to the topic filters listed for them in the
// snapshot's S lines. Reads the snapshot through the view's source.
#pragma once

#include "acl/decision_view.h"
#include "acl/verdict.h"

namespace bx {

// Whether the username marks a plugin-key user.
bool is_plugin_key_user(const char* username);
// Deny, or go on when one of the user's filters matches the whole topic.
// A user without a key-topic record, or with an empty list, is denied. The
// snapshot is brought up to date first. REQUIRES: view.session.
verdict check_key_topics(const decision_view& view);

}  // namespace bx
