// Snapshot file bytes. The input holds one or two files separated by a line
// "%%": the first (if any) is loaded to put a key list in force, the second
// is loaded with a revoked list, as a reload does. Then every token of the
// second file is looked up as a username: the lookups must give the first
// record of that username, and the grant questions must answer without
// fault. Each input starts and ends with empty tables and no heap block.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "grants/user_grants.h"
#include "platform/lock.h"
#include "plugin/plugin_state.h"
#include "snapshot/permission_snapshot.h"
#include "snapshot/snapshot_lookup.h"
#include "util/alloc.h"

namespace {

constexpr const char* file_separator = "\n%%\n";
// Enough names to reach every record of a small file without slowing the
// fuzzer down on large ones.
constexpr size_t looked_up_tokens = 64;

template <class Record>
const Record* scan_for_first(const bx::permission_snapshot& snapshot, const bx::record_table<Record>& table,
                             const char* username) {
    for (int32_t i = 0; i < table.count; ++i) {
        const Record& record = table.records[i];
        const char* candidate = bx::table_text(snapshot, record.username);
        if (candidate != nullptr && std::strcmp(candidate, username) == 0) return &record;
    }
    return nullptr;
}

// Every string the tables hold must be readable.
void read_everything(const bx::permission_snapshot& snapshot) {
    size_t total = 0;
    auto read = [&](const char* text) { total += text == nullptr ? 0 : std::strlen(text); };
    auto read_list = [&](bx::text_list_walk list) {
        for (const char* item = list.next(); item != nullptr; item = list.next()) read(item);
    };
    for (int32_t i = 0; i < snapshot.grants.count; ++i) {
        read(bx::table_text(snapshot, snapshot.grants.records[i].username));
        read_list(bx::grants_of(snapshot, snapshot.grants.records[i]));
        read_list(bx::exclusions_of(snapshot, snapshot.grants.records[i]));
    }
    for (int32_t i = 0; i < snapshot.rules.count; ++i) {
        read(bx::table_text(snapshot, snapshot.rules.records[i].filter));
        read(bx::table_text(snapshot, snapshot.rules.records[i].grant_template));
    }
    for (int32_t i = 0; i < snapshot.key_topics_table.count; ++i) {
        read(bx::table_text(snapshot, snapshot.key_topics_table.records[i].username));
        read_list(bx::topics_of(snapshot, snapshot.key_topics_table.records[i]));
    }
    for (int32_t i = 0; i < snapshot.key_list.count; ++i) {
        read(bx::key_text(snapshot, snapshot.key_list.records[i].username));
        read(bx::key_text(snapshot, snapshot.key_list.records[i].key));
    }
    if (total == static_cast<size_t>(-1)) std::abort();  // keeps the reads
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bx::g_plugin.sessions_lock.create();
    bx::g_plugin.snapshot_lock.create();
    bx::g_plugin.server_id_lock.create();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find(file_separator);
    const std::string second = split == std::string::npos ? input : input.substr(split + 4);

    long live = bx::alloc_testing::live_blocks();
    if (split != std::string::npos) bx_fuzz::load_snapshot_bytes(input.substr(0, split), nullptr);
    bx::string_list revoked{};
    bx_fuzz::load_snapshot_bytes(second, &revoked);
    for (int32_t i = 0; i < revoked.count; ++i) {
        if (revoked.items[i] == nullptr) std::abort();
    }

    std::vector<std::string> tokens;
    std::istringstream words(second);
    for (std::string token; tokens.size() < looked_up_tokens && words >> token;) {
        tokens.push_back(token.c_str());
    }
    {
        bx::lock_guard hold(bx::g_plugin.snapshot_lock);
        const bx::permission_snapshot& snapshot = bx::g_plugin.snapshot;
        read_everything(snapshot);
        for (const std::string& token : tokens) {
            if (bx::find_user_grants(snapshot, token.c_str()) != scan_for_first(snapshot, snapshot.grants, token.c_str()) ||
                bx::find_key_topics(snapshot, token.c_str()) !=
                    scan_for_first(snapshot, snapshot.key_topics_table, token.c_str())) {
                std::abort();
            }
        }
    }
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
        bx::lock_guard hold(bx::g_plugin.snapshot_lock);
        const bx::permission_snapshot& snapshot = bx::g_plugin.snapshot;
        bx::user_grant_check(snapshot, tokens[i].c_str(), tokens[i + 1].c_str(), (i & 1) != 0);
        bx::user_grant_check_branch(snapshot, tokens[i].c_str(), tokens[i + 1].c_str(), (i & 1) == 0);
    }

    bx::string_list_release(revoked);
    {
        bx::lock_guard hold(bx::g_plugin.snapshot_lock);
        bx::free_snapshot_tables(bx::g_plugin.snapshot);
        bx::free_key_list(bx::g_plugin.snapshot);
    }
    if (bx::alloc_testing::live_blocks() != live) std::abort();
    return 0;
}
