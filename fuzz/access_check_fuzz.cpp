// The whole access check. Input: an access-kind byte, a session byte, then
// lines: topic, username, topic_id, scope_sid, publish_sid, features
// (blank-separated); the rest is the snapshot file. Session byte bits:
// 1 the client has a session, 2 keep the scope sid, 4 keep the publish sid,
// 8 the features were absent from the login answer. The answer must be
// 0 or 12, and each input ends with no session, empty tables and no heap
// block left.
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_files.h"
#include "fuzz_input.h"
#include "platform/clock.h"
#include "platform/lock.h"
#include "plugin/broker_api.h"
#include "plugin/plugin_lifecycle.h"
#include "plugin/plugin_state.h"
#include "session/session_table.h"
#include "snapshot/permission_snapshot.h"
#include "util/alloc.h"
#include "util/text.h"

namespace {

// A fixed clock keeps the checks away from the file poll and the identity
// fetch, so every input is decided by its own bytes alone.
uint64_t fixed_tick() { return 1000; }

const int access_kinds[] = {1, 2, 4, 0, 3, 5, 8, -1};
int client_handle;

void log_in(bx_fuzz::input_reader& input, uint8_t session_bits) {
    const std::string username = input.take_until('\n');
    const std::string topic_id = input.take_until('\n');
    const std::string scope_sid = input.take_until('\n');
    const std::string publish_sid = input.take_until('\n');
    const std::string features = input.take_until('\n');
    if ((session_bits & 1) == 0) return;
    bx::lock_guard hold(bx::g_plugin.sessions_lock);
    bx::client_session* record = bx::claim_session(bx::g_plugin.sessions, &client_handle);
    if (record == nullptr) std::abort();
    bx::string_list_release(record->features);
    record->client = &client_handle;
    record->in_use = 1;
    bx::copy_text(record->username, username.c_str());
    bx::copy_text(record->topic_id, topic_id.c_str());
    bx::copy_text(record->scope_sid, (session_bits & 2) != 0 ? scope_sid.c_str() : "");
    bx::copy_text(record->publish_sid, (session_bits & 4) != 0 ? publish_sid.c_str() : "");
    record->features_absent = (session_bits & 8) != 0 ? 1 : 0;
    std::istringstream items(features);
    for (std::string item; items >> item;) bx::string_list_append(record->features, item.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bx::set_tick_source(fixed_tick);
    const std::string& path = bx_fuzz::scratch_snapshot_path();
    // A closed loopback port: nothing ever reaches a real service.
    mosquitto_opt options[] = {
        {const_cast<char*>("server_id"), const_cast<char*>("0a1b2c3d")},
        {const_cast<char*>("snapshot_path"), const_cast<char*>(path.c_str())},
        {const_cast<char*>("auth_host"), const_cast<char*>("127.0.0.1")},
        {const_cast<char*>("auth_port"), const_cast<char*>("1")},
        {const_cast<char*>("protected_prefix"), const_cast<char*>("brixalert/feed/secure/")},
        {const_cast<char*>("protected_prefix"), const_cast<char*>("secure")},
    };
    if (bx::start_plugin(options, static_cast<int>(sizeof options / sizeof options[0])) != 0) std::abort();
    // The session table keeps its record array from the first login on;
    // make it now so every input starts from the same heap.
    {
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        if (bx::claim_session(bx::g_plugin.sessions, &client_handle) == nullptr) std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bx_fuzz::input_reader input(data, size);
    int access = access_kinds[input.take_byte() & 7];
    uint8_t session_bits = input.take_byte();
    const std::string topic = input.take_until('\n');

    long live = bx::alloc_testing::live_blocks();
    log_in(input, session_bits);
    bx_fuzz::load_snapshot_bytes(input.take_rest(), nullptr);

    // A host without the broker's client functions: the session is the handle's.
    mosquitto_acl_msg message{};
    message.topic = topic.c_str();
    int result = mosquitto_auth_acl_check(nullptr, access, reinterpret_cast<struct mosquitto*>(&client_handle),
                                          &message);
    if (result != 0 && result != 12) std::abort();

    {
        bx::lock_guard hold(bx::g_plugin.sessions_lock);
        bx::drop_client_session(bx::g_plugin.sessions, &client_handle);
    }
    {
        bx::lock_guard hold(bx::g_plugin.snapshot_lock);
        bx::free_snapshot_tables(bx::g_plugin.snapshot);
        bx::free_key_list(bx::g_plugin.snapshot);
    }
    if (bx::alloc_testing::live_blocks() != live) std::abort();
    return 0;
}
