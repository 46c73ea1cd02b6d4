// The broker's server identity: the fetch from the auth service, the
// decision when to fetch again, and the copy the access check works with.
// server_id and fetch_tick are guarded by server_id_lock, which is never
// held across the network exchange.
#include "authsvc/server_identity.h"

#include "authsvc/auth_exchange.h"
#include "authsvc/json_reader.h"
#include "platform/clock.h"
#include "plugin/plugin_state.h"
#include "util/alloc.h"
#include "util/text.h"

namespace bx {
namespace {

constexpr uint64_t refetch_interval_ms = 300000;

// Copies the value up to its closing quote (or the text's end), at most 31
// bytes; a longer identity is cut, not refused.
void copy_value(char (&buffer)[32], const char* value) {
    size_t length = 0;
    while (length < sizeof buffer - 1 && value[length] != '"' && value[length] != '\0') {
        buffer[length] = value[length];
        ++length;
    }
    buffer[length] = '\0';
}

}  // namespace

void fetch_server_id() {
    char* answer = nullptr;
    int status = auth_exchange("GET", "/internal/server_id", nullptr, &answer);
    const char* value = (status == 200 && answer != nullptr) ? json_find_value(answer, "server_id")
                                                             : nullptr;
    // An empty value keeps the identity in force.
    if (value != nullptr && *value != '"' && *value != '\0') {
        char fetched[32];
        copy_value(fetched, value);
        lock_guard hold(g_plugin.server_id_lock);
        copy_text(g_plugin.identity.server_id, fetched);
    }
    mem_free(answer);
}

void refresh_server_id() {
    {
        lock_guard hold(g_plugin.server_id_lock);
        uint64_t now = tick_ms();
        // Stamping before the fetch lets only the first of several
        // concurrent checks that find the identity stale go to the service.
        if (g_plugin.identity.server_id[0] != '\0' &&
            now - g_plugin.identity.fetch_tick <= refetch_interval_ms) {
            return;
        }
        g_plugin.identity.fetch_tick = now;
    }
    fetch_server_id();
}

void copy_server_id(char (&buffer)[32]) {
    lock_guard hold(g_plugin.server_id_lock);
    copy_text(buffer, g_plugin.identity.server_id);
}

}  // namespace bx
