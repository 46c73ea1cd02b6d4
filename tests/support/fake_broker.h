// The broker functions that a test executable exports, as the broker does,
// and what they were called with. The record is guarded by its own mutex.
#pragma once

#include <string>
#include <vector>

struct mosquitto;

namespace bx_test {

struct kick_call {
    std::string username;
    bool with_will;
};

// Every kick since the last reset, in order.
std::vector<kick_call> kicks();
// The address the fake mosquitto_client_address returns (nullptr: null).
void set_client_address(const char* address);
void reset_fake_broker();

}  // namespace bx_test
