// The seven entry points of the broker's plugin interface, version 4. They
// only translate between the broker and the plugin's modules.
#include "plugin/broker_api.h"

#include "plugin/access_check.h"
#include "plugin/broker_client.h"
#include "plugin/broker_codes.h"
#include "plugin/login_check.h"
#include "plugin/plugin_lifecycle.h"

#if defined(_WIN32)
// On Windows the entry points must be exported from the library by name, or the broker cannot find
// them.
#define BX_EXPORT __declspec(dllexport)
#else
// Elsewhere default visibility keeps them exported even when the build hides symbols by default.
#define BX_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// The signatures below follow version 4 of the interface, the number returned here.
BX_EXPORT int mosquitto_auth_plugin_version(void) { return 4; }

BX_EXPORT int mosquitto_auth_plugin_init(void** user_data, struct mosquitto_opt* opts, int opt_count) {
    (void)user_data;
    // user_data is left unset, since none of these entry points reads it back; the options go to
    // start_plugin as given.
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
    // Security init and cleanup, on reload too, have nothing to do and always report success.
    return bx::result_success;
}

BX_EXPORT int mosquitto_auth_security_cleanup(void* user_data, struct mosquitto_opt* opts, int opt_count,
                                              bool reload) {
    (void)user_data;
    (void)opts;
    (void)opt_count;
    (void)reload;
    return bx::result_success;
}

BX_EXPORT int mosquitto_auth_unpwd_check(void* user_data, struct mosquitto* client, const char* username,
                                         const char* password) {
    (void)user_data;
    // report_client gathers what the broker knows of the client for the blocking check;
    // login_result turns its true or false into the broker's code.
    return bx::login_result(bx::login_check(client, username, password, bx::report_client(client)));
}

BX_EXPORT int mosquitto_auth_acl_check(void* user_data, int access, struct mosquitto* client,
                                       const struct mosquitto_acl_msg* msg) {
    (void)user_data;
    // A null message passes a null topic instead of being dereferenced.
    return bx::broker_access_result(access, client, msg != nullptr ? msg->topic : nullptr);
}

}  // extern "C"
