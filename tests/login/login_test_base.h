// Logins through the exported entry point against the loopback auth
// service, and a plain view of a client's session for the checks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "authsvc/service_test_base.h"
#include "plugin/broker_api.h"
#include "plugin/plugin_state.h"
#include "session/session_table.h"
#include "support/fake_broker.h"

namespace login_test {

// A fake client handle; the plugin only compares and passes it on.
inline mosquitto* client_handle(uintptr_t n) { return reinterpret_cast<mosquitto*>(0x1000 + 16 * n); }

struct session_view {
    std::string username;
    std::string topic_id;
    std::string scope_sid;
    std::string publish_sid;
    std::vector<std::string> features;
    int features_absent;
    int64_t login_time;
    uint64_t last_use;
    long index;  // the record's place in the table
};

// The client's session, or nullopt when it has none.
inline std::optional<session_view> session_of(const mosquitto* client) {
    bx::lock_guard hold(bx::g_plugin.sessions_lock);
    const bx::client_session* record = bx::find_session(bx::g_plugin.sessions, client);
    if (record == nullptr) return std::nullopt;
    session_view view{record->username, record->topic_id, record->scope_sid, record->publish_sid,
                      {}, record->features_absent, record->login_time, record->last_use,
                      static_cast<long>(record - bx::g_plugin.sessions.records)};
    for (int i = 0; i < record->features.count; ++i) view.features.push_back(record->features.items[i]);
    return view;
}

inline int table_count() {
    bx::lock_guard hold(bx::g_plugin.sessions_lock);
    return bx::g_plugin.sessions.count;
}

inline int login(const mosquitto* client, const char* username, const char* password) {
    return bx_test::broker_login(const_cast<mosquitto*>(client), username, password);
}

class login_test_base : public authsvc_test::service_test_base {
protected:
    void SetUp() override {
        service_test_base::SetUp();
        bx_test::reset_fake_broker();
    }
    void TearDown() override {
        service_test_base::TearDown();
        bx_test::reset_fake_broker();
    }
    // Answers every login with status 200 and `body`.
    void accept_with(const std::string& body) {
        server_.answer("/internal/auth", bx_test::http_reply(200, body));
    }
};

}  // namespace login_test
