// The permission snapshot rewritten while the broker runs: new grants and
// exclusions take effect at the next file poll, and a changed or removed
// credential key disconnects every client of that user through the broker,
// while other users stay connected.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/plugin_world.h"
#include "support/mqtt_client.h"
#include "support/snapshot_file.h"

namespace {

using bx_test::mqtt_client;
using namespace std::chrono_literals;

constexpr auto change_limit = 15s;  // the file is polled every 2 s

std::string snapshot(const std::string& relay_lines, const std::string& key_lines) {
    return "TS 1\nF erin logs.public.*\n" + relay_lines + key_lines;
}

const std::string original_keys = "K dave key-dave-1\nK frank key-frank-1\nK erin key-erin-1\n";

class SnapshotChange : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world_ = std::make_unique<bx_e2e::plugin_world>();
        world_->add_user("relay2", "relay2-pw", R"({"scope_sid":"s2"})");
        for (const char* user : {"dave", "frank", "erin", "gina"}) {
            world_->add_user(user, std::string(user) + "-pw", R"({"features":"","topic_id":"t-01"})");
        }
        world_->add_user("hank", "hank-pw", R"({"features":"*","topic_id":"h-01"})");
        started_ = world_->start(snapshot("F relay2\n", original_keys), {{"server_id", bx_e2e::server_id}},
                                 &error_);
    }
    static void TearDownTestSuite() { world_.reset(); }
    void SetUp() override { ASSERT_TRUE(started_) << error_; }

    static std::unique_ptr<mqtt_client> logged_in(const std::string& id, const std::string& user, int version) {
        auto client = std::make_unique<mqtt_client>(id, version);
        EXPECT_EQ(client->connect(world_->port(), user.c_str(), (user + "-pw").c_str()), 0)
            << id << "\n" << world_->broker().log();
        return client;
    }

    // Repeats `attempt` (each one an access check) until it returns true.
    static bool eventually(const std::function<bool()>& attempt) {
        const auto deadline = std::chrono::steady_clock::now() + change_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (attempt()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    static std::unique_ptr<bx_e2e::plugin_world> world_;
    static bool started_;
    static std::string error_;
};

std::unique_ptr<bx_e2e::plugin_world> SnapshotChange::world_;
bool SnapshotChange::started_ = false;
std::string SnapshotChange::error_;

TEST_F(SnapshotChange, NewGrantsAndExclusionsTakeEffectAtTheNextPoll) {
    auto relay = logged_in("relay2", "relay2", bx_test::mqtt_v5);
    const std::string filter = "brixview/s2/states/line1/x";
    ASSERT_EQ(relay->subscribe(filter), bx_test::reason_not_authorized) << "no grant yet";

    world_->write_snapshot(snapshot("F relay2 relay.s2.states.*\n", original_keys));
    EXPECT_TRUE(eventually([&] { return relay->subscribe(filter) == 0; })) << "the new grant never applied";

    world_->write_snapshot(snapshot("F relay2 relay.s2.states.*\nX relay2 relay.s2.states.line1.*\n",
                                    original_keys));
    EXPECT_TRUE(eventually([&] { return relay->subscribe(filter) == bx_test::reason_not_authorized; }))
        << "the new exclusion never applied";
    EXPECT_EQ(relay->subscribe("brixview/s2/states/line2/x"), 0) << "the grant outside the exclusion stays";
}

TEST_F(SnapshotChange, ChangedOrRemovedKeyDisconnectsThatUsersClients) {
    auto dave_v311 = logged_in("dave-a", "dave", bx_test::mqtt_v311);
    auto dave_v5 = logged_in("dave-b", "dave", bx_test::mqtt_v5);
    auto frank = logged_in("frank", "frank", bx_test::mqtt_v5);
    auto erin = logged_in("erin", "erin", bx_test::mqtt_v5);

    // dave's key changes, frank's line goes, erin's key stays.
    world_->write_snapshot(snapshot("F relay2\n", "K dave key-dave-2\nK erin key-erin-1\n"));
    // Revocations are carried out by access checks; erin's keep coming.
    EXPECT_TRUE(eventually([&] {
        erin->subscribe("brixalert/0a1b2c3d/heartbeat");
        return !dave_v311->connected() && !dave_v5->connected() && !frank->connected();
    })) << "dave: " << dave_v311->connected() << dave_v5->connected() << ", frank: " << frank->connected() << "\n"
        << world_->broker().log();

    EXPECT_TRUE(erin->connected());
    EXPECT_EQ(erin->subscribe("brixalert/0a1b2c3d/logs/public/x"), 0) << "erin keeps her session";

    // A revocation is carried out once: dave may log in again and stays,
    // through checks that span more than one file poll.
    auto dave_again = logged_in("dave-c", "dave", bx_test::mqtt_v5);
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (dave_again->connected() && std::chrono::steady_clock::now() < until) {
        dave_again->subscribe("brixalert/0a1b2c3d/heartbeat");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(dave_again->connected()) << world_->broker().log();
}

// A writer that renames a new file into place with the size and the
// modification time of the old one (`touch -r`; keys of one length rotate at
// a fixed size): the grant it removes is denied and the clients of the user
// whose key changed are disconnected, though they logged in after the
// time copied: the file took effect at the rename.
TEST_F(SnapshotChange, ReplacementKeepingSizeAndTimeTakesEffect) {
    const std::string filter = "brixview/s2/states/line1/x";
    const int64_t old_time = static_cast<int64_t>(std::time(nullptr)) - 60;
    ASSERT_TRUE(bx_test::write_snapshot(world_->snapshot_path(),
                                        snapshot("F relay2 relay.s2.states.*\n", original_keys), old_time));
    auto relay = logged_in("relay2-kept-time", "relay2", bx_test::mqtt_v5);
    ASSERT_TRUE(eventually([&] { return relay->subscribe(filter) == 0; })) << "the grant never applied";
    // Logged in once that version is in force, after its time.
    auto dave = logged_in("dave-kept-time", "dave", bx_test::mqtt_v5);

    const std::string replaced = snapshot("F relay2 relay.s2.statez.*\n",
                                          "K dave key-dave-9\nK frank key-frank-1\nK erin key-erin-1\n");
    ASSERT_EQ(replaced.size(), snapshot("F relay2 relay.s2.states.*\n", original_keys).size());
    ASSERT_TRUE(bx_test::replace_keeping_time(world_->snapshot_path(), replaced));
    EXPECT_TRUE(eventually([&] {
        return relay->subscribe(filter) == bx_test::reason_not_authorized && !dave->connected();
    })) << "relay2's grant or dave's session stayed: dave " << dave->connected() << "\n"
        << world_->broker().log();
}

// The broker checks every delivery of a stream, and repeated checks of the
// same topic are answered from the session's cache: a reader whose key
// changes mid-stream is still disconnected at the next poll, and its next
// login, on a new connection, reads the stream again.
TEST_F(SnapshotChange, ReaderRevokedMidStreamIsCutOffAndReadsAgainAfterLoggingIn) {
    const std::string with_key = [](const std::string& hank_key) {
        return snapshot("F relay2\n", "K erin key-erin-1\nK hank " + hank_key + "\n");
    }("key-hank-1");
    world_->write_snapshot(with_key);
    auto gina = logged_in("gina-stream", "gina", bx_test::mqtt_v5);
    const std::string topic = "brixalert/0a1b2c3d/actions/t-01/response";
    int sent = 0;
    auto stream_reaches = [&](mqtt_client& reader) {
        const std::string payload = std::to_string(++sent);
        gina->publish(topic, payload);
        return reader.wait_for_message(topic, payload);
    };
    auto hank = logged_in("hank-stream", "hank", bx_test::mqtt_v5);
    ASSERT_EQ(hank->subscribe("brixalert/0a1b2c3d/actions/+/response"), 0);
    // Past the poll that reads the file with hank's key first.
    const auto past_poll = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < past_poll) ASSERT_TRUE(stream_reaches(*hank)) << sent;

    world_->write_snapshot(snapshot("F relay2\n", "K erin key-erin-1\nK hank key-hank-2\n"));
    EXPECT_TRUE(eventually([&] {
        stream_reaches(*hank);
        return !hank->connected();
    })) << "the revoked reader stayed connected\n" << world_->broker().log();

    auto hank_again = logged_in("hank-stream", "hank", bx_test::mqtt_v5);
    ASSERT_EQ(hank_again->subscribe("brixalert/0a1b2c3d/actions/+/response"), 0);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(stream_reaches(*hank_again)) << sent;
}

// An operator puts a FIFO, then a directory, at the snapshot path. The
// broker goes on serving with the snapshot in force: the poll neither
// blocks on the FIFO nor loads the directory as an empty file. A file put
// back is loaded at the next poll.
TEST_F(SnapshotChange, FifoOrFolderAtThePathKeepsTheSnapshotAndTheBrokerServing) {
    const std::string filter = "brixview/s2/states/line1/x";
    const std::string path = world_->snapshot_path();
    world_->write_snapshot(snapshot("F relay2 relay.s2.states.*\n", original_keys));
    auto relay = logged_in("relay2-special", "relay2", bx_test::mqtt_v5);
    ASSERT_TRUE(eventually([&] { return relay->subscribe(filter) == 0; })) << "the grant never applied";

    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a directory");
        std::filesystem::remove(path);
        if (fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else {
            std::filesystem::create_directory(path);
        }
        // Past two polls: every answer comes, and is the snapshot's.
        const auto until = std::chrono::steady_clock::now() + 5s;
        bool served = true;
        while (served && std::chrono::steady_clock::now() < until) {
            served = relay->subscribe(filter) == 0;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(served) << world_->broker().log();
        if (!served && fifo) {
            // Release a broker blocked on the open, so the others can run.
            const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) close(writer);
        }
        auto dave = logged_in(fifo ? "dave-fifo" : "dave-folder", "dave", bx_test::mqtt_v5);
        EXPECT_TRUE(dave->connected());
        std::filesystem::remove(path);
    }
    world_->write_snapshot(snapshot("F relay2 relay.s2.statez.*\n", original_keys));
    EXPECT_TRUE(eventually([&] { return relay->subscribe(filter) == bx_test::reason_not_authorized; }))
        << "the file put back was never loaded\n" << world_->broker().log();
}

// Start-up notes the version it read: a file replaced after start-up by one
// of the same size and modification time is loaded by the next poll. In the
// version 4 module that is the first login's; the version 5 module's tick
// may have polled before the replacement, so its next poll comes within 2 s.
TEST(SnapshotReplacedAtStartUp, KeepingSizeAndTimeIsLoadedByTheFirstPoll) {
    bx_e2e::plugin_world world;
    world.add_user("relay2", "relay2-pw", R"({"scope_sid":"s2"})");
    std::string error;
    const std::string granted = snapshot("F relay2 relay.s2.states.line1.*\n", original_keys);
    ASSERT_TRUE(world.start(granted, {{"server_id", bx_e2e::server_id}}, &error)) << error;
    const std::string moved = snapshot("F relay2 relay.s2.states.line2.*\n", original_keys);
    ASSERT_EQ(moved.size(), granted.size());
    ASSERT_TRUE(bx_test::replace_keeping_time(world.snapshot_path(), moved));

    mqtt_client relay("relay2-start-up", bx_test::mqtt_v5);
    ASSERT_EQ(relay.connect(world.port(), "relay2", "relay2-pw"), 0) << world.broker().log();
    const auto next_poll = std::chrono::steady_clock::now() + 3s;
    int answer = relay.subscribe("brixview/s2/states/line1/x");
    while (answer != bx_test::reason_not_authorized && std::chrono::steady_clock::now() < next_poll) {
        std::this_thread::sleep_for(100ms);
        answer = relay.subscribe("brixview/s2/states/line1/x");
    }
    EXPECT_EQ(answer, bx_test::reason_not_authorized) << "the grant the new file removes\n" << world.broker().log();
    EXPECT_EQ(relay.subscribe("brixview/s2/states/line2/x"), 0) << "the grant the new file gives";
}

// A large snapshot replaces the file while a client keeps publishing to a
// reader: the load runs in steps between the checks (or the ticks), as its
// log line tells, every message before the change is delivered, and then
// the change takes effect whole: the new grant applies and the reader whose
// key changed is disconnected.
TEST(SnapshotLargeReload, RunsInStepsWhileAClientKeepsPublishing) {
    bx_e2e::plugin_world world;
    world.add_user("relay2", "relay2-pw", R"({"scope_sid":"s2"})");
    world.add_user("gina", "gina-pw", R"({"features":"","topic_id":"t-01"})");
    world.add_user("hank", "hank-pw", R"({"features":"*","topic_id":"h-01"})");
    std::string error;
    ASSERT_TRUE(world.start(snapshot("F relay2\n", "K hank key-hank-1\n"),
                            {{"server_id", bx_e2e::server_id}, {"log", "all"}}, &error))
        << error;
    auto logged_in = [&](const std::string& id, const std::string& user) {
        auto client = std::make_unique<mqtt_client>(id, bx_test::mqtt_v5);
        EXPECT_EQ(client->connect(world.port(), user.c_str(), (user + "-pw").c_str()), 0) << world.broker().log();
        return client;
    };
    auto gina = logged_in("gina-large", "gina");
    auto hank = logged_in("hank-large", "hank");
    auto relay = logged_in("relay2-large", "relay2");
    const std::string topic = "brixalert/0a1b2c3d/actions/t-01/response";
    ASSERT_EQ(hank->subscribe("brixalert/0a1b2c3d/actions/+/response"), 0);
    const std::string filter = "brixview/s2/states/line1/x";
    ASSERT_EQ(relay->subscribe(filter), bx_test::reason_not_authorized);
    int sent = 0;
    auto stream_reaches = [&](mqtt_client& reader) {
        const std::string payload = std::to_string(++sent);
        gina->publish(topic, payload);
        return reader.wait_for_message(topic, payload);
    };

    std::string filler;
    for (int i = 0; i < 300000; ++i) {
        filler += "F filler" + std::to_string(i) + " logs.public.* states.line" + std::to_string(i) + "\n";
    }
    world.write_snapshot(filler + snapshot("F relay2 relay.s2.states.*\n", "K hank key-hank-2\n"));
    const auto deadline = std::chrono::steady_clock::now() + change_limit;
    while (hank->connected() && std::chrono::steady_clock::now() < deadline) {
        const int before = sent;
        if (stream_reaches(*hank)) continue;
        // Only the revocation may stop a delivery.
        const auto cut_off = std::chrono::steady_clock::now() + 3s;
        while (hank->connected() && std::chrono::steady_clock::now() < cut_off) {
            gina->publish(topic, "after");
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(hank->connected()) << "message " << before + 1 << " was lost while the snapshot loaded\n"
                                        << world.broker().log();
    }
    EXPECT_FALSE(hank->connected()) << "the reader whose key changed stayed connected";
    EXPECT_GT(sent, 1);
    const auto grant_deadline = std::chrono::steady_clock::now() + change_limit;
    while (relay->subscribe(filter) != 0 && std::chrono::steady_clock::now() < grant_deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(relay->subscribe(filter), 0) << "the new grant never applied";
    EXPECT_TRUE(gina->connected());
    const std::string log = world.broker().log();
    EXPECT_NE(log.find("loaded: 300002 F, 0 X, 0 R, 0 S, 1 K lines"), std::string::npos) << log;
    const size_t load = log.find("loaded: 300002 F");
    const size_t line_end = log.find('\n', load);
    const std::string load_line = load == std::string::npos ? "" : log.substr(load, line_end - load);
    EXPECT_NE(load_line.find(" steps, the longest "), std::string::npos)
        << "the load ran in steps: " << load_line;
}

}  // namespace
