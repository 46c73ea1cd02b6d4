// The broker functions that a test executable exports, as the broker does,
// what they were called with, and what they answer. The record is guarded
// by its own mutex.
#pragma once

#include <string>
#include <vector>

struct mosquitto;

namespace bx_test {

struct kick_call {
    std::string username;
    bool with_will;
};

struct logged_line {
    int level;          // the broker's MOSQ_LOG_* code
    std::string text;   // the line as the broker would print it
};

// Every line written through mosquitto_log_printf since the last reset.
std::vector<logged_line> logged_lines();

// A message published through mosquitto_broker_publish_copy.
struct published_message {
    std::string topic;
    std::string payload;
    int qos;
    bool retain;
    bool to_everyone;  // no client id named
};

// Every message published since the last reset, in order.
std::vector<published_message> published_messages();
// Called inside every publish before it is recorded, with no lock of the
// fake held; nullptr: none. reset_fake_broker() removes it.
void set_publish_hook(void (*hook)());

// Every kick since the last reset, in order.
std::vector<kick_call> kicks();
// The address the fake mosquitto_client_address returns (nullptr: null).
void set_client_address(const char* address);
// What the fake mosquitto_client_id and mosquitto_client_username answer
// for `client` from now on (nullptr: null), as the broker answers for a
// connected client. A handle never set answers null for both. The texts
// stay valid for the whole process, so a caller may keep them while another
// thread sets new ones; reset_fake_broker() leaves them as they are.
void set_client_identity(const void* client, const char* client_id, const char* username);
// A login as the broker makes it: the client's id (`client_id`, or one
// made from the handle when null) and username are set first, then the
// plugin's password check is asked. Returns its result.
int broker_login(struct mosquitto* client, const char* username, const char* password,
                 const char* client_id = nullptr);
// Forgets the kicks, the logged lines and the published messages, removes
// the publish hook and restores the default address.
void reset_fake_broker();

}  // namespace bx_test
