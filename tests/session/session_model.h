// A reference model of the session table for the tests: the table's rules
// written as plainly as possible over std containers, scanning for every
// answer, to compare the real table's answers with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/client_session.h"

namespace bx_test {

struct model_session {
    const void* client = nullptr;
    std::string username;
    int64_t login_time = 0;
    uint64_t last_use = 0;
    bool in_use = false;
};

struct session_model {
    std::vector<model_session> records;
    uint64_t use_counter = 0;

    int32_t find(const void* client) const {
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].in_use && records[i].client == client) return static_cast<int32_t>(i);
        }
        return -1;
    }

    // `growth_works` tells whether memory for one more record is available.
    int32_t claim(const void* client, bool growth_works) {
        if (records.empty()) {
            if (!growth_works) return -1;
            records.emplace_back();
            return 0;
        }
        if (int32_t own = find(client); own >= 0) return own;
        for (size_t i = 0; i < records.size(); ++i) {
            if (!records[i].in_use) return static_cast<int32_t>(i);
        }
        if (records.size() < static_cast<size_t>(bx::max_session_records) && growth_works) {
            records.emplace_back();
            return static_cast<int32_t>(records.size() - 1);
        }
        size_t best = 0;
        for (size_t i = 1; i < records.size(); ++i) {
            if (records[i].last_use < records[best].last_use) best = i;
        }
        return static_cast<int32_t>(best);
    }

    // Whether a claim of `client` would try to grow the table.
    bool claim_would_grow(const void* client) const {
        if (records.empty()) return true;
        if (find(client) >= 0) return false;
        for (const model_session& record : records) {
            if (!record.in_use) return false;
        }
        return records.size() < static_cast<size_t>(bx::max_session_records);
    }

    void fill(int32_t slot, const void* client, const std::string& username, int64_t login_time,
              bool stamp = true) {
        model_session& record = records[static_cast<size_t>(slot)];
        record.client = client;
        record.username = username;
        record.login_time = login_time;
        record.in_use = true;
        if (stamp) record.last_use = ++use_counter;
    }

    void stamp(int32_t slot) { records[static_cast<size_t>(slot)].last_use = ++use_counter; }

    bool has_session_logged_in_by(const std::string& username, int64_t time) const {
        for (const model_session& record : records) {
            if (record.in_use && record.username == username && record.login_time <= time) {
                return true;
            }
        }
        return false;
    }

    void drop_user(const std::string& username) {
        for (model_session& record : records) {
            if (record.in_use && record.username == username) record.in_use = false;
        }
    }

    void drop_first(const void* client) {
        if (int32_t slot = find(client); slot >= 0) records[static_cast<size_t>(slot)].in_use = false;
    }
};

// An empty text when the real table's records agree with the model in
// count, counter and every record's in_use, client and last_use; otherwise
// what differs first.
inline std::string compare_with_model(const bx::session_table& table, const session_model& model) {
    if (static_cast<size_t>(table.count) != model.records.size()) {
        return "count " + std::to_string(table.count) + " vs " +
               std::to_string(model.records.size());
    }
    if (table.use_counter != model.use_counter) return "use_counter differs";
    for (int32_t i = 0; i < table.count; ++i) {
        const bx::client_session& real = table.records[i];
        const model_session& expected = model.records[static_cast<size_t>(i)];
        if ((real.in_use != 0) != expected.in_use) return "in_use of record " + std::to_string(i);
        if (!expected.in_use) continue;
        if (real.client != expected.client) return "client of record " + std::to_string(i);
        if (real.last_use != expected.last_use) return "last_use of record " + std::to_string(i);
        if (real.username != expected.username) return "username of record " + std::to_string(i);
    }
    return "";
}

}  // namespace bx_test
