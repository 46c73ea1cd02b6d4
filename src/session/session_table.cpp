// The session table's operations: lookup, claim, stamp, the revocation pair,
// the drops and the copy a check takes. All run under the caller's hold of
// sessions_lock, except free_session_table at cleanup.
//
// Lookups go through the table's index when it has one and fall back to
// scanning the records when it has none (it could not be built for lack of
// memory; the next claim tries again). Both give the same answers. An index
// answer that the records contradict means a record changed outside these
// operations: the index is dropped and the scan answers.
#include "session/session_table.h"

#include <cstring>
#include <functional>

#include "session/session_fill.h"
#include "session/session_index.h"
#include "session/session_scan.h"
#include "util/alloc.h"
#include "util/grow_array.h"

namespace bx {
namespace {

void discard_index(session_table& table) {
    free_session_index(table.index);
    table.index = nullptr;
}

// The table's index with the record last handed out for filling synced, or
// null when the table has none.
session_index* current_index(session_table& table) {
    if (table.index != nullptr) sync_pending_slot(*table.index, table.records);
    return table.index;
}

// The record's slot in this table, or -1 when it lies elsewhere.
int32_t slot_of(const session_table& table, const client_session& record) {
    const std::less<const client_session*> before;
    if (table.records == nullptr || before(&record, table.records) ||
        !before(&record, table.records + table.count)) {
        return -1;
    }
    return static_cast<int32_t>(&record - table.records);
}

void sync_slot(session_table& table, int32_t slot) {
    if (table.index != nullptr && slot >= 0) {
        sync_index_slot(*table.index, table.records[slot], slot);
    }
}

// The record begins a new generation: what was cached for its old one is
// gone.
void renew_generation(session_table& table, client_session& record) {
    record.generation = ++table.generations;
    clear_cached_decisions(record.decisions);
}

// Releases the record's features and client id and marks it free; its
// other fields stay until the slot is claimed and filled again.
void drop_record(session_table& table, int32_t slot) {
    client_session& record = table.records[slot];
    string_list_release(record.features);
    mem_free(record.client_id);
    record.client_id = nullptr;
    if (record.in_use) --table.live;
    record.in_use = 0;
    renew_generation(table, record);
    sync_slot(table, slot);
}

int32_t locate_client(session_table& table, const void* client) {
    if (session_index* index = table.index) {
        const int32_t slot = index_sync_and_find_client(*index, table.records, client);
        if (slot < 0 || (table.records[slot].in_use && table.records[slot].client == client)) {
            return slot;
        }
        discard_index(table);
    }
    return scan_for_client(table, client);
}

int32_t locate_free(session_table& table) {
    if (session_index* index = current_index(table)) {
        const int32_t slot = index_lowest_free(*index);
        if (slot < 0 || !table.records[slot].in_use) return slot;
        discard_index(table);
    }
    return scan_for_free(table);
}

// REQUIRES: every record in use.
int32_t locate_least_recent(session_table& table) {
    if (session_index* index = current_index(table)) {
        const int32_t slot = index_least_recent(*index);
        if (slot >= 0 && table.records[slot].in_use) return slot;
        discard_index(table);
    }
    return scan_for_least_recent(table);
}

// Makes room for one more record; true when records[count - 1] is the new,
// all-zero record. A new capacity needs an index built anew.
bool append_record(session_table& table) {
    const int32_t old_capacity = table.capacity;
    if (!grow_array(table.records, table.capacity, table.count + 1)) return false;
    ++table.count;
    if (table.capacity != old_capacity) {
        discard_index(table);
        table.index = build_session_index(table);
    } else {
        sync_slot(table, table.count - 1);
    }
    return true;
}

}  // namespace

client_session* find_session(session_table& table, const void* client) {
    const int32_t slot = locate_client(table, client);
    return slot < 0 ? nullptr : &table.records[slot];
}

client_session* claim_session(session_table& table, const void* client) {
    if (table.index == nullptr && table.count > 0) table.index = build_session_index(table);

    int32_t slot = -1;
    if (table.count == 0) {
        if (!append_record(table)) return nullptr;
        slot = 0;
    }
    // The client's own record wins over any free one, so a handle never
    // holds two records.
    if (slot < 0) slot = locate_client(table, client);
    if (slot < 0) slot = locate_free(table);
    if (slot < 0 && table.count < max_session_records && append_record(table)) {
        slot = table.count - 1;
    }
    // Full, or memory ran out: the least recently used session gives way.
    if (slot < 0) {
        slot = locate_least_recent(table);
        ++table.evicted;
    }

    if (session_index* index = current_index(table)) mark_index_pending(*index, slot);
    // The caller fills the record now, for this client or another one.
    renew_generation(table, table.records[slot]);
    return &table.records[slot];
}

namespace {

// REQUIRES: the index, if any, has its pending slot synced; `slot` is the
// record's, or -1 when it lies outside the table. Almost every stamp only
// stores the counter in the index's stamp array.
void stamp_record(session_table& table, client_session& record, int32_t slot) {
    record.last_use = ++table.use_counter;
    if (table.index != nullptr && index_restamp(*table.index, record, slot)) return;
    sync_slot(table, slot);
}

}  // namespace

void stamp_session(session_table& table, client_session& record) {
    current_index(table);
    stamp_record(table, record, slot_of(table, record));
}

// The index lists a superset of the user's in-use records (other names may
// share a hash chain), so every candidate is checked against its record;
// without an index every record is a candidate.
bool has_session_logged_in_by(const session_table& table, const char* username, int64_t time) {
    if (username == nullptr) return false;
    auto logged_in_by = [&](int32_t slot) {
        const client_session& record = table.records[slot];
        return record.in_use && record.login_time <= time && std::strcmp(record.username, username) == 0;
    };
    if (table.index != nullptr) {
        // Only the index is brought up to date here: the record handed out
        // last joins its user's chain.
        sync_pending_slot(*table.index, table.records);
        for (int32_t slot = index_first_of_user(*table.index, username); slot >= 0;
             slot = index_next_of_user(*table.index, slot)) {
            if (logged_in_by(slot)) return true;
        }
        return false;
    }
    for (int32_t i = 0; i < table.count; ++i) {
        if (logged_in_by(i)) return true;
    }
    return false;
}

int32_t drop_user_sessions(session_table& table, const char* username) {
    if (username == nullptr) return 0;
    int32_t dropped = 0;
    auto drop_if_of_user = [&](int32_t slot) {
        if (!table.records[slot].in_use || std::strcmp(table.records[slot].username, username) != 0) return;
        drop_record(table, slot);
        ++dropped;
    };
    if (session_index* index = current_index(table)) {
        // A drop unlinks the slot from the chain, so the next one is read
        // first.
        for (int32_t slot = index_first_of_user(*index, username); slot >= 0;) {
            const int32_t next = index_next_of_user(*index, slot);
            drop_if_of_user(slot);
            slot = next;
        }
        return dropped;
    }
    for (int32_t i = 0; i < table.count; ++i) drop_if_of_user(i);
    return dropped;
}

void drop_client_session(session_table& table, const void* client) {
    const int32_t slot = locate_client(table, client);
    if (slot >= 0) drop_record(table, slot);
}

namespace {

// The client's session after the binding test, stamped; -1 when it has
// none that serves it.
int32_t stamp_serving_session(session_table& table, const void* client, const client_report& report) {
    const int32_t slot = locate_client(table, client);
    if (slot < 0) return -1;
    client_session& record = table.records[slot];
    // A session left behind by a client whose handle the broker has since
    // given to another client serves nobody.
    if (!session_serves(record, report)) {
        drop_record(table, slot);
        return -1;
    }
    // locate_client brought the index up to date.
    stamp_record(table, record, slot);
    return slot;
}

}  // namespace

bool copy_and_stamp_session(session_table& table, const void* client, const client_report& report,
                            session_copy& copy) {
    const int32_t slot = stamp_serving_session(table, client, report);
    if (slot < 0) return false;
    copy_session_fields(table.records[slot], copy);
    return true;
}

session_probe probe_session(session_table& table, const void* client, const client_report& report,
                            const decision_key& key, bool use_cached_denials, session_copy& copy) {
    session_probe probe{};
    probe.slot = stamp_serving_session(table, client, report);
    if (probe.slot < 0) return probe;
    const client_session& record = table.records[probe.slot];
    probe.has_session = true;
    probe.generation = record.generation;
    probe.cached = find_cached_decision(record.decisions, key, &probe.allowed) &&
                   (probe.allowed || use_cached_denials);
    if (!probe.cached) copy_session_fields(record, copy);
    return probe;
}

void remember_decision(session_table& table, const session_probe& probe, const decision_key& key, bool allowed) {
    if (!probe.has_session || probe.slot >= table.count) return;
    client_session& record = table.records[probe.slot];
    if (record.in_use && record.generation == probe.generation) {
        store_cached_decision(record.decisions, key, allowed);
    }
}

void free_session_table(session_table& table) {
    for (int32_t i = 0; i < table.count; ++i) {
        string_list_release(table.records[i].features);
        mem_free(table.records[i].client_id);
    }
    mem_free(table.records);
    discard_index(table);
    table.records = nullptr;
    table.count = 0;
    table.capacity = 0;
    table.live = 0;
}

}  // namespace bx
