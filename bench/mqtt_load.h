// The broker benchmark's workload over loopback with the broker's client
// library: one publisher and several subscribers for messages per second,
// and one client logging in again and again for logins per second. Every
// loop is bounded in count and in time.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bx_bench {

struct mqtt_account {
    std::string username;
    std::string password;
};

struct delivery_workload {
    std::string publish_topic;
    std::string subscription;
    mqtt_account publisher;
    std::vector<mqtt_account> subscribers;
    int payload_bytes = 64;
    int window = 100;         // messages the publisher may be ahead of the slowest subscriber
    double seconds = 2.0;     // length of one measurement
    long messages = 0;        // when above 0: the measurement publishes exactly this many, whatever the time
    double stall_seconds = 2; // deliveries that stop for longer end the measurement as stalled
    // Run right before and right after the measured part, past the warm-up.
    std::function<void()> before_measure;
    std::function<void()> after_measure;
};

struct delivery_result {
    bool ok = false;
    std::string error;
    double delivered_per_second = 0;  // messages received by all subscribers together
    long published = 0;
    long delivered = 0;
};

// Connects everyone, subscribes, publishes QoS 0 messages for the
// workload's time (or its number of messages, all of them delivered) and
// counts what the subscribers receive.
delivery_result measure_delivery(int port, const delivery_workload& workload);

struct stream_result {
    bool ok = false;
    std::string error;
    long received = 0;
    // The longest gap between two deliveries before the first action, and
    // from each action to the next (or the end).
    std::vector<double> longest_gap_ms;
};

// A steady stream: the publisher sends one QoS 0 message every
// `interval_ms` for `seconds`, one subscriber notes when each arrives, and
// `action` runs at each of `action_times_s` into the stream.
stream_result measure_stream_gaps(int port, const delivery_workload& workload, double interval_ms, double seconds,
                                  const std::vector<double>& action_times_s, const std::function<void()>& action);

struct login_result {
    bool ok = false;
    std::string error;
    double logins_per_second = 0;
    long logins = 0;
};

// One client connects, waits for the accepting CONNACK and disconnects,
// over and over, for at most `seconds` and `limit` logins.
login_result measure_logins(int port, const mqtt_account& account, double seconds, long limit);

}  // namespace bx_bench
