// What one exchange with the auth service gave, as the exchange tests
// compare it: the status, the answer (nullopt: null) and why there is no
// status; and the blocking exchange run to get one, its outputs primed with
// wrong values so a path that leaves either unset shows.
#pragma once

#include <optional>
#include <string>

#include "authsvc/auth_exchange.h"
#include "plugin/plugin_state.h"
#include "util/alloc.h"

namespace authsvc_test {

struct outcome {
    int result;
    std::optional<std::string> answer;
    bx::exchange_failure failure;
};

// The blocking exchange with the plugin's endpoint.
inline outcome blocking_exchange(const char* method, const char* path, const char* body) {
    char* answer = reinterpret_cast<char*>(1);
    bx::exchange_failure failure = bx::exchange_failure::not_http;
    int result = bx::auth_exchange(bx::g_plugin.options.endpoint, method, path, body, &answer, &failure);
    outcome got{result, std::nullopt, failure};
    if (answer != nullptr) got.answer = std::string(answer);
    bx::mem_free(answer);
    return got;
}

}  // namespace authsvc_test
