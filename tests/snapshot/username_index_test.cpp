// The username indexes built with each load: on generated snapshots they
// give exactly the answers of a scan in file order, X lines reach the first
// F record of their user, and an index that cannot be built falls back to
// the scan.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "snapshot/permission_snapshot.h"
#include "snapshot/snapshot_lookup.h"
#include "snapshot/username_index.h"
#include "snapshot_files.h"
#include "util/alloc.h"

namespace {

using snapshot_test::scan_first;

class UsernameIndexTest : public ::testing::Test {
protected:
    void TearDown() override {
        bx::alloc_testing::reset();
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live_at_start_);
    }
    long live_at_start_ = bx::alloc_testing::live_blocks();
};

TEST_F(UsernameIndexTest, GeneratedSnapshotsAnswerAsTheScan) {
    struct generated_case {
        unsigned seed;
        int lines;
        int users;  // pool size: small pools repeat users often
    };
    const generated_case cases[] = {{1, 0, 10}, {2, 1, 1}, {3, 200, 5}, {4, 3000, 400}, {5, 6000, 3000}};
    for (const generated_case& c : cases) {
        std::mt19937 random(c.seed);
        std::string text;
        std::map<std::string, std::vector<std::string>> first_exclusions;  // users with an F line so far
        std::vector<std::string> pool;
        for (int i = 0; i < c.users; ++i) pool.push_back((i % 3 == 0 ? "plugin_key_u" : "u") + std::to_string(i));
        for (int i = 0; i < c.lines; ++i) {
            const std::string& user = pool[random() % pool.size()];
            std::string pattern = "p" + std::to_string(i);
            switch (random() % 3) {
                case 0:
                    text += "F " + user + " " + pattern + "\n";
                    first_exclusions.try_emplace(user);
                    break;
                case 1:
                    text += "X " + user + " " + pattern + "\n";
                    if (auto found = first_exclusions.find(user); found != first_exclusions.end())
                        found->second.push_back(pattern);
                    break;
                default:
                    text += "S " + user + " " + pattern + "\n";
                    break;
            }
        }
        std::string path = snapshot_test::temp_file("generated.txt");
        snapshot_test::write_file(path, text);
        snapshot_test::owned_snapshot owned;
        bx::load_snapshot(owned.snapshot, path.c_str(), nullptr);
        const bx::permission_snapshot& s = owned.snapshot;
        EXPECT_EQ(bx::username_index_usable(s.grants_index), s.grants.count > 0) << "seed " << c.seed;

        std::vector<std::string> asked = pool;
        asked.push_back("absent");
        asked.push_back("");
        for (const std::string& user : asked) {
            const bx::user_grants* grants = bx::find_user_grants(s, user.c_str());
            EXPECT_EQ(grants, scan_first(s, s.grants, user.c_str())) << "seed " << c.seed << " " << user;
            EXPECT_EQ(bx::find_key_topics(s, user.c_str()), scan_first(s, s.key_topics_table, user.c_str()))
                << "seed " << c.seed << " " << user;
            auto expected = first_exclusions.find(user);
            if (grants != nullptr && expected != first_exclusions.end()) {
                EXPECT_EQ(snapshot_test::items(bx::exclusions_of(s, *grants)), expected->second)
                    << "seed " << c.seed << " " << user;
            }
        }
    }
}

// An index whose slots cannot be had ends failed, and its lookups scan the
// table, still finding each user's first record. (A load with such an index
// is never put in force; the tool and other owners of an index rely on it.)
TEST_F(UsernameIndexTest, UnbuildableIndexFallsBackToTheScan) {
    const int users = 100;
    std::vector<std::string> names;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < users; ++i) names.push_back("u" + std::to_string(i));
    }
    // The names in one block of texts, each after a NUL, as a load leaves
    // them; offset 0 names no text.
    std::string texts(1, '\0');
    std::vector<bx::credential_key> records(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        records[i].username = static_cast<bx::text_offset>(texts.size());
        texts += names[i];
        texts += '\0';
    }
    const int32_t count = static_cast<int32_t>(records.size());

    int failed_index_runs = 0;
    bool completed = false;
    for (long n = 1; !completed; ++n) {
        bx::username_index index{};
        bx::alloc_testing::fail_at(n);
        bx::build_username_index(index, records.data(), texts.data(), count);
        completed = !bx::alloc_testing::failure_injected();
        bx::alloc_testing::reset();
        if (index.failed) ++failed_index_runs;
        EXPECT_EQ(bx::username_index_usable(index), completed) << "allocation " << n;
        for (int i = 0; i < users; ++i) {
            EXPECT_EQ(bx::find_username(index, records.data(), texts.data(), count, names[i].c_str()), i)
                << "allocation " << n << " " << names[i];
        }
        bx::release_username_index(index);
    }
    EXPECT_GE(failed_index_runs, 1) << "the index's allocation failed once";
}

TEST_F(UsernameIndexTest, RecordsWithoutUsernameAreNeverIndexed) {
    const char texts[] = "_a";
    const bx::text_offset a = 1, none = bx::no_text;
    bx::credential_key records[] = {{none, none}, {a, none}, {none, none}, {a, a}};
    bx::username_index index{};
    for (int32_t i = 0; i < 4; ++i) bx::index_username(index, records, texts, i);
    EXPECT_EQ(index.used, 1);
    EXPECT_EQ(bx::find_username(index, records, texts, 4, "a"), 1) << "the first record of a user wins";
    EXPECT_EQ(bx::find_username(index, records, texts, 4, nullptr), -1);
    bx::release_username_index(index);
    EXPECT_EQ(bx::find_username(index, records, texts, 4, "a"), 1) << "an empty index scans";
}

}  // namespace
