// Fakes of mosquitto_kick_client_by_username, mosquitto_client_address,
// mosquitto_client_id, mosquitto_client_username, mosquitto_log_printf and
// mosquitto_broker_publish_copy,
// exported by the test executable so the plugin finds them by name.
#include "support/fake_broker.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "plugin/broker_api.h"

#if defined(_WIN32)
// Both branches give the fake functions default visibility in the executable's export table, so
// the plugin resolves them by name.
#define BX_TEST_EXPORT __declspec(dllexport)
#else
#define BX_TEST_EXPORT __attribute__((visibility("default")))
#endif

namespace bx_test {
namespace {

// Both pointers come from kept_text, so they stay valid after later calls.
struct reported_identity {
    const char* client_id = nullptr;
    const char* username = nullptr;
};

// One mutex guards every g_ variable below.
std::mutex g_mutex;
std::vector<kick_call> g_kicks;
std::vector<logged_line> g_lines;
std::vector<published_message> g_published;
// Read under g_mutex but called without it, as done in mosquitto_broker_publish_copy.
void (*g_publish_hook)() = nullptr;
std::optional<std::string> g_address = std::string("127.0.0.1");
// Every text ever answered, so a pointer handed out stays valid.
std::set<std::string> g_texts;
// Keyed by the client handle's address. reset_fake_broker does not clear this map or g_texts.
std::map<const void*, reported_identity> g_identities;

// REQUIRES: g_mutex held.
const char* kept_text(const char* text) {
    if (text == nullptr) return nullptr;
    // For a duplicate text, insert returns the existing element, so equal texts share one pointer.
    // Elements of a std::set never move and none is ever erased, so each pointer stays valid.
    return g_texts.insert(text).first->c_str();
}

// REQUIRES: g_mutex held.
reported_identity identity_of(const void* client) {
    // A handle that was never set gets a default record, which answers null for both the id and
    // the username.
    auto found = g_identities.find(client);
    return found == g_identities.end() ? reported_identity{} : found->second;
}

}  // namespace

std::vector<kick_call> kicks() {
    std::lock_guard<std::mutex> hold(g_mutex);
    // Returns a copy taken under the lock, so the caller can read it without holding g_mutex.
    return g_kicks;
}

std::vector<published_message> published_messages() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_published;
}

void set_publish_hook(void (*hook)()) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_publish_hook = hook;
}

std::vector<logged_line> logged_lines() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_lines;
}

void set_client_address(const char* address) {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (address == nullptr) {
        // From now on, mosquitto_client_address returns null for every client.
        g_address.reset();
    } else {
        g_address = std::string(address);
    }
}

void set_client_identity(const void* client, const char* client_id, const char* username) {
    std::lock_guard<std::mutex> hold(g_mutex);
    // Both texts are interned before they are stored, so the caller's buffers may go away straight
    // after the call.
    g_identities[client] = {kept_text(client_id), kept_text(username)};
}

int broker_login(struct mosquitto* client, const char* username, const char* password, const char* client_id) {
    // Holds an id made from the handle's address, so distinct handles get distinct ids. snprintf
    // cuts it to 31 characters plus the terminator.
    char made_id[32];
    if (client_id == nullptr) {
        std::snprintf(made_id, sizeof made_id, "client-%p", static_cast<void*>(client));
        client_id = made_id;
    }
    // The identity is set before the password check, so a plugin that asks mosquitto_client_id or
    // mosquitto_client_username during the check already gets this client's answers. kept_text
    // copies made_id before the stack buffer goes out of scope.
    set_client_identity(client, client_id, username);
    // The plugin's check is called with null user data, matching init_plugin, which discards its
    // user data.
    return mosquitto_auth_unpwd_check(nullptr, client, username, password);
}

void reset_fake_broker() {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_kicks.clear();
    g_lines.clear();
    g_published.clear();
    g_publish_hook = nullptr;
    // Client identities and interned texts survive the reset on purpose, because pointers handed
    // out must stay valid.
    g_address = std::string("127.0.0.1");
}

}  // namespace bx_test

extern "C" {

BX_TEST_EXPORT int mosquitto_kick_client_by_username(const char* username, bool with_will) {
    std::lock_guard<std::mutex> hold(bx_test::g_mutex);
    // A null username is recorded as an empty string.
    bx_test::g_kicks.push_back({username != nullptr ? username : "", with_will});
    return 0;
}

BX_TEST_EXPORT const char* mosquitto_client_address(const struct mosquitto* client) {
    (void)client;
    std::lock_guard<std::mutex> hold(bx_test::g_mutex);
    // The text lives until the next set_client_address, as the broker's
    // text lives while the client is connected.
    return bx_test::g_address ? bx_test::g_address->c_str() : nullptr;
}

BX_TEST_EXPORT const char* mosquitto_client_id(const struct mosquitto* client) {
    std::lock_guard<std::mutex> hold(bx_test::g_mutex);
    return bx_test::identity_of(client).client_id;
}

BX_TEST_EXPORT const char* mosquitto_client_username(const struct mosquitto* client) {
    std::lock_guard<std::mutex> hold(bx_test::g_mutex);
    return bx_test::identity_of(client).username;
}

BX_TEST_EXPORT int mosquitto_broker_publish_copy(const char* clientid, const char* topic, int payloadlen,
                                                 const void* payload, int qos, bool retain,
                                                 mosquitto_property* properties) {
    (void)properties;
    // The hook is copied under the lock and then called after the lock is released. A hook that
    // calls back into the fake, such as kicks(), would otherwise deadlock on the non-recursive
    // mutex.
    void (*hook)() = nullptr;
    {
        std::lock_guard<std::mutex> hold(bx_test::g_mutex);
        hook = bx_test::g_publish_hook;
    }
    if (hook != nullptr) hook();
    // The lock is taken again only to record the message, after the hook has returned.
    std::lock_guard<std::mutex> hold(bx_test::g_mutex);
    // A null clientid is recorded as to_everyone = true. The payload is copied by its length, so
    // embedded zero bytes are kept.
    bx_test::g_published.push_back({topic != nullptr ? topic : "",
                                    std::string(static_cast<const char*>(payload), static_cast<size_t>(payloadlen)),
                                    qos, retain, clientid == nullptr});
    return 0;
}

BX_TEST_EXPORT void mosquitto_log_printf(int level, const char* fmt, ...) {
    // As the broker does: the whole line formatted, then kept.
    va_list arguments;
    va_start(arguments, fmt);
    char text[4096];
    // vsnprintf writes at most 4095 characters plus a terminator, so a longer line is kept cut at
    // that length.
    std::vsnprintf(text, sizeof text, fmt, arguments);
    va_end(arguments);
    // Formatting is done before the lock is taken, so the lock is held only for the push.
    std::lock_guard<std::mutex> hold(bx_test::g_mutex);
    bx_test::g_lines.push_back({level, text});
}

}  // extern "C"
