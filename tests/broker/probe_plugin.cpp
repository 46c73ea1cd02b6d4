// A second plugin for broker tests: it exports the version 4 entry points,
// prints each option the broker hands it to standard error as
// "probe plugin option KEY=VALUE", and leaves every decision to the other
// plugins: it has no login check (mosquitto 2.0 takes the last plugin's
// login answer, a deferral included) and defers every access. Written
// against the interface's layout alone, so it needs no broker headers.
#include <cstdio>

namespace {

// The broker's option record and its "not my decision" code.
struct probe_option {
    char* key;
    char* value;
};
constexpr int plugin_defer = 17;

}  // namespace

#if defined(__GNUC__)
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define PROBE_EXPORT extern "C"
#endif

PROBE_EXPORT int mosquitto_auth_plugin_version(void) { return 4; }

PROBE_EXPORT int mosquitto_auth_plugin_init(void** user_data, probe_option* options, int count) {
    *user_data = nullptr;
    for (int i = 0; i < count; ++i) {
        std::fprintf(stderr, "probe plugin option %s=%s\n", options[i].key, options[i].value);
    }
    std::fflush(stderr);
    return 0;
}

PROBE_EXPORT int mosquitto_auth_plugin_cleanup(void*, probe_option*, int) { return 0; }
PROBE_EXPORT int mosquitto_auth_security_init(void*, probe_option*, int, bool) { return 0; }
PROBE_EXPORT int mosquitto_auth_security_cleanup(void*, probe_option*, int, bool) { return 0; }
PROBE_EXPORT int mosquitto_auth_acl_check(void*, int, void*, const void*) { return plugin_defer; }
