// Fakes of mosquitto_kick_client_by_username and mosquitto_client_address,
// exported by the test executable so the plugin finds them by name.
#include "support/fake_broker.h"

#include <mutex>
#include <optional>

#if defined(_WIN32)
#define BX_TEST_EXPORT __declspec(dllexport)
#else
#define BX_TEST_EXPORT __attribute__((visibility("default")))
#endif

namespace bx_test {
namespace {
std::mutex g_mutex;
std::vector<kick_call> g_kicks;
std::optional<std::string> g_address = std::string("127.0.0.1");
}  // namespace

std::vector<kick_call> kicks() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_kicks;
}

void set_client_address(const char* address) {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (address == nullptr) {
        g_address.reset();
    } else {
        g_address = std::string(address);
    }
}

void reset_fake_broker() {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_kicks.clear();
    g_address = std::string("127.0.0.1");
}

}  // namespace bx_test

extern "C" {

BX_TEST_EXPORT int mosquitto_kick_client_by_username(const char* username, bool with_will) {
    std::lock_guard<std::mutex> hold(bx_test::g_mutex);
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

}  // extern "C"
