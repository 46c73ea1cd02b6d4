// The three entry points of the broker's plugin interface, version 5, and
// the events this module registers for. They only translate between the
// broker and the plugin's modules: logins are answered later, from the
// tick, so no login ever holds the broker's thread; checks decide with the
// same code as the version 4 module. The broker calls all of them on its
// main thread. Built against the broker's 2.1 headers.
// Only the broker's event header: its plugin header pulls in the client
// library's headers and theirs (cJSON), which a cross build does not have.
#include <mosquitto/broker.h>

#include "platform/clock.h"
#include "platform/host_symbols.h"
#include "plugin/access_check.h"
#include "plugin/broker_client.h"
#include "plugin/broker_codes.h"
#include "plugin/delayed_logins.h"
#include "plugin/plugin_lifecycle.h"
#include "plugin/plugin_state.h"
#include "plugin/tick_work.h"
#include "session/session_table.h"

#if defined(_WIN32)
#define BX_EXPORT __declspec(dllexport)
#else
#define BX_EXPORT __attribute__((visibility("default")))
#endif

struct mosquitto_opt;

namespace {

// The broker's access code of an unsubscribe (its plugin header's
// MOSQ_ACL_UNSUBSCRIBE).
constexpr int acl_unsubscribe = 0x08;

using register_function = int (*)(mosquitto_plugin_id_t*, int, MOSQ_FUNC_generic_callback, const void*, void*);
using complete_function = void (*)(const char*, int);
using log_function = void (*)(int, const char*, ...);

// Found in the host at init; written there only.
complete_function g_complete_fn = nullptr;
// The client the broker last let in, set by the connect event while a
// completion is under way.
const void* g_connected_client = nullptr;

// The client that left last, whose session is dropped at the next event
// that is not a check of that client. The broker publishes a client's will
// right after the event that tells of its leave, and checks it as that
// client: its session must still answer then. The broker frees a client
// structure no earlier than its next pass, which ticks before it takes new
// connections, so the tick's drop comes before the handle can be reused.
const void* g_leaving_client = nullptr;

[[gnu::noinline]] void drop_leaving_session_now() {
    const void* client = g_leaving_client;
    g_leaving_client = nullptr;
    bx::lock_guard hold(bx::g_plugin.sessions_lock);
    bx::drop_client_session(bx::g_plugin.sessions, client);
}

// Inline: every check asks, and a client is seldom leaving.
inline void drop_leaving_session() {
    if (g_leaving_client != nullptr) drop_leaving_session_now();
}

int on_basic_auth(int, void* event_data, void*) {
    drop_leaving_session();
    auto* event = static_cast<mosquitto_evt_basic_auth*>(event_data);
    const bx::delayed_start start =
        bx::start_delayed_login(bx::g_plugin.ticked.logins, event->client, event->username, event->password,
                                bx::report_client(event->client), bx::system_tick_ms());
    return start == bx::delayed_start::answered_later ? MOSQ_ERR_AUTH_DELAYED : MOSQ_ERR_AUTH;
}

int on_acl_check(int, void* event_data, void*) {
    auto* event = static_cast<mosquitto_evt_acl_check*>(event_data);
    if (event->client != g_leaving_client) drop_leaving_session();
    // A check while a login is completed: the broker found the client, and
    // its login's line comes before any line the check writes.
    bx::write_held_login_line(bx::g_plugin.ticked.logins);
    // Leaving a subscription gives nothing away; the version 4 interface
    // never even asks about it.
    if (event->access == acl_unsubscribe) return MOSQ_ERR_SUCCESS;
    bx::access_kind kind{};
    if (event->topic == nullptr || !bx::access_kind_from_broker(event->access, &kind)) return MOSQ_ERR_ACL_DENIED;
    return bx::ticked_access_result(kind, event->client, event->topic);
}

int on_connect(int, void* event_data, void*) {
    drop_leaving_session();
    g_connected_client = static_cast<mosquitto_evt_connect*>(event_data)->client;
    bx::write_held_login_line(bx::g_plugin.ticked.logins);
    return MOSQ_ERR_SUCCESS;
}

// The client is gone: its session goes with it once its will is checked,
// so the table holds only connected clients and a reused client structure
// finds none.
void forget_client(const void* client) {
    drop_leaving_session();
    bx::abandon_delayed_login(bx::g_plugin.ticked.logins, client);
    g_leaving_client = client;
}

int on_disconnect(int, void* event_data, void*) {
    forget_client(static_cast<mosquitto_evt_disconnect*>(event_data)->client);
    return MOSQ_ERR_SUCCESS;
}

int on_client_offline(int, void* event_data, void*) {
    forget_client(static_cast<mosquitto_evt_client_offline*>(event_data)->client);
    return MOSQ_ERR_SUCCESS;
}

bool complete_login(const char* client_id, bool accepted, void*) {
    g_connected_client = nullptr;
    g_complete_fn(client_id, accepted ? MOSQ_ERR_SUCCESS : MOSQ_ERR_AUTH);
    const bool let_in = g_connected_client != nullptr;
    g_connected_client = nullptr;
    return let_in;
}

// The broker's loop (2.1) sleeps until its next event and recomputes that
// only from the ticks that fire; a tick fires only once its time, kept as
// the tick's time plus next_s and next_ms, has passed. A plain schedule is
// missed whenever a client's packet ends the sleep early (a new login's
// CONNECT always does): the next sleep then ignores the plugin and may last
// seconds, with a login waiting. So the tick asks to be due at once (its
// kept time lies in the past, next_s counting back two seconds that next_ms
// gives back) while the loop sleeps at most `wait_ms`: it runs on every pass
// of the loop and the loop never sleeps longer than that. The broker carries
// the nanoseconds over once at most, which keeps the kept time in the past;
// a broker that normalised it fully would simply see a tick due in wait_ms.
// Where the broker's long has 32 bits (Windows), its nanosecond sum wraps
// past 2^31 instead of carrying, which leaves the kept time in the past as
// well; next_ms stays below 2148 so that the product itself fits.
// The broker takes a wait of 0 as no wish at all: its loop would then sleep
// until a packet or its own next event (seconds), so a load under way in a
// broker with no traffic would take a step every few seconds. A tick that
// wants the next at once asks for 1 ms instead.
void schedule_next_tick(mosquitto_evt_tick* event, uint32_t wait_ms) {
    static_assert(bx::idle_tick_ms < 148, "2000 + wait, in milliseconds, times 10^6 must fit a 32-bit long");
    event->next_s = -2;
    event->next_ms = 2000 + static_cast<long>(wait_ms > 0 ? wait_ms : 1);
}

int on_tick(int, void* event_data, void*) {
    auto* event = static_cast<mosquitto_evt_tick*>(event_data);
    drop_leaving_session();
    schedule_next_tick(event, bx::run_tick(bx::g_plugin.ticked, bx::system_tick_ms(), complete_login, nullptr));
    return MOSQ_ERR_SUCCESS;
}

struct event_callback {
    int event;
    MOSQ_FUNC_generic_callback callback;
};

constexpr event_callback g_events[] = {
    {MOSQ_EVT_BASIC_AUTH, on_basic_auth},   {MOSQ_EVT_ACL_CHECK, on_acl_check},
    {MOSQ_EVT_CONNECT, on_connect},         {MOSQ_EVT_DISCONNECT, on_disconnect},
    {MOSQ_EVT_CLIENT_OFFLINE, on_client_offline}, {MOSQ_EVT_TICK, on_tick},
};

}  // namespace

extern "C" {

BX_EXPORT int mosquitto_plugin_version(int supported_version_count, const int* supported_versions) {
    for (int i = 0; i < supported_version_count; ++i) {
        if (supported_versions[i] == 5) return 5;
    }
    return -1;
}

BX_EXPORT int mosquitto_plugin_init(mosquitto_plugin_id_t* identifier, void** user_data,
                                    struct mosquitto_opt* options, int option_count) {
    (void)user_data;
    auto log = reinterpret_cast<log_function>(bx::find_host_function("mosquitto_log_printf"));
    auto register_callback = reinterpret_cast<register_function>(bx::find_host_function("mosquitto_callback_register"));
    g_complete_fn = reinterpret_cast<complete_function>(bx::find_host_function("mosquitto_complete_basic_auth"));
    if (g_complete_fn == nullptr || register_callback == nullptr) {
        // The broker cannot take a login answered later (before 2.1): no
        // login could ever complete, so the module refuses to load.
        if (log != nullptr) {
            log(MOSQ_LOG_ERR,
                "mosquitto_bx_auth_v5: this broker cannot complete logins later (mosquitto 2.1 or newer is "
                "needed); load mosquitto_bx_auth instead");
        }
        return MOSQ_ERR_NOT_SUPPORTED;
    }
    g_leaving_client = nullptr;
    const int started = bx::start_plugin(options, option_count, bx::identity_upkeep::fetched_elsewhere);
    if (started != bx::result_success) return started;
    for (const event_callback& entry : g_events) {
        const int registered = register_callback(identifier, entry.event, entry.callback, nullptr, nullptr);
        if (registered != MOSQ_ERR_SUCCESS) return registered;
    }
    return MOSQ_ERR_SUCCESS;
}

BX_EXPORT int mosquitto_plugin_cleanup(void* user_data, struct mosquitto_opt* options, int option_count) {
    (void)user_data;
    (void)options;
    (void)option_count;
    return bx::stop_plugin();
}

}  // extern "C"
