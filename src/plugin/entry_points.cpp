// The seven entry points of the broker's plugin interface, version 4. They
// only translate between the broker and the plugin's modules.
#include "plugin/broker_api.h"

#include "acl/access_check.h"
#include "plugin/broker_client.h"
#include "plugin/plugin_lifecycle.h"
#include "session/password_check.h"

#if defined(_WIN32)
#define BX_EXPORT __declspec(dllexport)
#else
#define BX_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

BX_EXPORT int mosquitto_auth_plugin_version(void) { return 4; }

BX_EXPORT int mosquitto_auth_plugin_init(void** user_data, struct mosquitto_opt* opts, int opt_count) {
    (void)user_data;
    return bx::start_plugin(opts, opt_count);
}

BX_EXPORT int mosquitto_auth_plugin_cleanup(void* user_data, struct mosquitto_opt* opts, int opt_count) {
    (void)user_data;
    (void)opts;
    (void)opt_count;
    return bx::stop_plugin();
}

BX_EXPORT int mosquitto_auth_security_init(void* user_data, struct mosquitto_opt* opts, int opt_count,
                                           bool reload) {
    (void)user_data;
    (void)opts;
    (void)opt_count;
    (void)reload;
    return 0;
}

BX_EXPORT int mosquitto_auth_security_cleanup(void* user_data, struct mosquitto_opt* opts, int opt_count,
                                              bool reload) {
    (void)user_data;
    (void)opts;
    (void)opt_count;
    (void)reload;
    return 0;
}

BX_EXPORT int mosquitto_auth_unpwd_check(void* user_data, struct mosquitto* client, const char* username,
                                         const char* password) {
    (void)user_data;
    return bx::password_check(client, username, password, bx::report_client(client));
}

BX_EXPORT int mosquitto_auth_acl_check(void* user_data, int access, struct mosquitto* client,
                                       const struct mosquitto_acl_msg* msg) {
    (void)user_data;
    const char* topic = msg != nullptr ? msg->topic : nullptr;
    // A check without a topic is denied at once, without asking the broker.
    const bx::client_report broker = topic != nullptr ? bx::report_client(client) : bx::client_report{};
    return bx::access_check(access, client, topic, broker);
}

}  // extern "C"
