// The two broker functions the plugin looks up in its host. A benchmark
// program that calls the entry points directly is the host, so it exports
// them (the program is linked with ENABLE_EXPORTS).
extern "C" {
__attribute__((visibility("default"))) int mosquitto_kick_client_by_username(const char*, bool) { return 0; }
__attribute__((visibility("default"))) const char* mosquitto_client_address(const struct mosquitto*) {
    return "127.0.0.1";
}
}
