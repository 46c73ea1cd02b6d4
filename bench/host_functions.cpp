// The broker functions the plugin looks up in its host. A benchmark program
// that calls the entry points directly is the host, so it exports them (the
// program is linked with ENABLE_EXPORTS); the client id and username are
// those of the session the world filled for the handle. The kick and the
// log only count.
#include "host_functions.h"

#include <atomic>

#include "check_world.h"

namespace {
std::atomic<long> kicks{0};
std::atomic<long> log_lines{0};
std::atomic<long> published{0};
}  // namespace

long bx_bench::kicks_seen() { return kicks.load(); }
long bx_bench::log_lines_seen() { return log_lines.load(); }
long bx_bench::published_seen() { return published.load(); }

extern "C" {
__attribute__((visibility("default"))) int mosquitto_kick_client_by_username(const char*, bool) {
    kicks.fetch_add(1);
    return 0;
}
__attribute__((visibility("default"))) int mosquitto_broker_publish_copy(const char*, const char*, int, const void*,
                                                                        int, bool, void*) {
    published.fetch_add(1);
    return 0;
}
__attribute__((visibility("default"))) void mosquitto_log_printf(int, const char*, ...) { log_lines.fetch_add(1); }
__attribute__((visibility("default"))) const char* mosquitto_client_address(const struct mosquitto*) {
    return "127.0.0.1";
}
__attribute__((visibility("default"))) const char* mosquitto_client_id(const struct mosquitto* client) {
    return bx_bench::world_reported_client_id(client);
}
__attribute__((visibility("default"))) const char* mosquitto_client_username(const struct mosquitto* client) {
    return bx_bench::world_reported_username(client);
}
}
