// Placeholder until the server identity lands: only the option's value.
#include "authsvc/server_identity.h"

#include "plugin/plugin_state.h"
#include "util/text.h"

namespace bx {

void fetch_server_id() {}
void refresh_server_id() {}

void copy_server_id(char (&buffer)[32]) {
    lock_guard hold(g_plugin.server_id_lock);
    copy_text(buffer, g_plugin.identity.server_id);
}

}  // namespace bx
