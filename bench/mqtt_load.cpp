// The broker benchmark's workload; see the header. Callbacks run on each
// client's network thread and only touch atomics, or the publisher's wake-up
// under its mutex.
#include "mqtt_load.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace bx_bench {
namespace {

using bench_clock = std::chrono::steady_clock;
// Bounds each wait for a CONNACK, a SUBACK or the warm-up deliveries, the warm-up's publishing
// time, and the wait for each login's CONNACK in measure_logins.
constexpr auto answer_limit = std::chrono::seconds(10);

// Wakes the publisher when a subscriber moves on.
struct progress_signal {
    std::mutex mutex;
    std::condition_variable moved;
    // Set only while the publisher waits, so on_message takes the mutex only then; the publisher's
    // 1 ms wait_for bounds the delay when a wake-up comes just before it starts waiting.
    std::atomic<bool> waiting{false};
};

// Written by the callbacks on the client's network thread and read by the driving thread; -1 in
// connack or suback means no answer has come yet.
struct client_state {
    mosquitto* handle = nullptr;
    std::atomic<int> connack{-1};
    // The granted QoS of the first filter, or 0x80 when the SUBACK granted nothing; any value of
    // 0x80 or more counts as refused.
    std::atomic<int> suback{-1};
    std::atomic<long> received{0};
    progress_signal* progress = nullptr;
    std::vector<bench_clock::time_point>* arrivals = nullptr;  // when given, each message's arrival
};

void on_connect(mosquitto*, void* data, int rc) { static_cast<client_state*>(data)->connack = rc; }

// A SUBACK with no granted entries is filed as 0x80, a refusal, so subscribe() fails rather than
// waiting.
void on_subscribe(mosquitto*, void* data, int, int count, const int* granted) {
    static_cast<client_state*>(data)->suback = count > 0 ? granted[0] : 0x80;
}

void on_message(mosquitto*, void* data, const mosquitto_message*) {
    auto* state = static_cast<client_state*>(data);
    // Only this client's network thread writes the arrival times; they are
    // read after its loop has stopped.
    if (state->arrivals != nullptr) state->arrivals->push_back(bench_clock::now());
    // Relaxed, as the count is only polled; no other data is published through it.
    state->received.fetch_add(1, std::memory_order_relaxed);
    // Checking waiting first keeps the usual cost per message to one atomic load when the
    // publisher is not blocked.
    if (state->progress != nullptr && state->progress->waiting.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> hold(state->progress->mutex);
        state->progress->moved.notify_one();
    }
}

// Polls `done` every 1 ms; it is checked before the deadline, so a condition already true returns
// true even with a zero limit.
template <class Done>
bool wait_until(Done done, bench_clock::duration limit) {
    const auto deadline = bench_clock::now() + limit;
    while (!done()) {
        if (bench_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A client with its own network thread, connected and accepted.
class threaded_client {
public:
    // `no_delay`: each packet is sent at once (TCP_NODELAY), not held back
    // until the broker's host acknowledges the one before.
    threaded_client(const std::string& id, const mqtt_account& account, progress_signal* progress,
                    std::vector<bench_clock::time_point>* arrivals = nullptr, bool no_delay = false) {
        state_.progress = progress;
        state_.arrivals = arrivals;
        // state_ is the callbacks' userdata, so they write into this object; copying is deleted to
        // keep that address fixed.
        state_.handle = mosquitto_new(id.c_str(), true, &state_);
        // With no handle, connect() reports "cannot connect" and the destructor frees nothing.
        if (state_.handle == nullptr) return;
        if (no_delay) mosquitto_int_option(state_.handle, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_username_pw_set(state_.handle, account.username.c_str(), account.password.c_str());
        mosquitto_connect_callback_set(state_.handle, on_connect);
        mosquitto_subscribe_callback_set(state_.handle, on_subscribe);
        mosquitto_message_callback_set(state_.handle, on_message);
    }
    ~threaded_client() {
        if (state_.handle == nullptr) return;
        // started_ is true only after loop_start succeeded, so disconnect and loop_stop run only
        // when a network thread exists.
        if (started_) {
            mosquitto_disconnect(state_.handle);
            mosquitto_loop_stop(state_.handle, true);
        }
        mosquitto_destroy(state_.handle);
    }
    threaded_client(const threaded_client&) = delete;
    threaded_client& operator=(const threaded_client&) = delete;

    // started_ is set before the CONNACK wait, so the destructor stops the thread even when the
    // login is refused or times out; a time-out reports CONNACK -1.
    bool connect(int port, std::string* error) {
        if (state_.handle == nullptr || mosquitto_connect(state_.handle, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(state_.handle) != MOSQ_ERR_SUCCESS) {
            *error = "cannot connect";
            return false;
        }
        started_ = true;
        if (!wait_until([&] { return state_.connack.load() >= 0; }, answer_limit) || state_.connack.load() != 0) {
            *error = "login not accepted (CONNACK " + std::to_string(state_.connack.load()) + ")";
            return false;
        }
        return true;
    }
    // Subscribes at QoS 0 and fails if no SUBACK comes within answer_limit or it grants nothing.
    bool subscribe(const std::string& filter, std::string* error) {
        if (mosquitto_subscribe(state_.handle, nullptr, filter.c_str(), 0) != MOSQ_ERR_SUCCESS ||
            !wait_until([&] { return state_.suback.load() >= 0; }, answer_limit) || state_.suback.load() >= 0x80) {
            *error = "subscription refused";
            return false;
        }
        return true;
    }
    // QoS 0, not retained; success means the library queued the message, not that it arrived.
    bool publish(const std::string& topic, const std::string& payload) {
        return mosquitto_publish(state_.handle, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), 0, false) == MOSQ_ERR_SUCCESS;
    }
    long received() const { return state_.received.load(std::memory_order_relaxed); }
    // Stops the network thread; the client's state may then be read freely.
    void stop() {
        if (!started_) return;
        mosquitto_disconnect(state_.handle);
        mosquitto_loop_stop(state_.handle, true);
        started_ = false;
    }

private:
    client_state state_;
    bool started_ = false;
};

// The fewest messages any subscriber has received; -1 when there are none.
long slowest(const std::vector<std::unique_ptr<threaded_client>>& subscribers) {
    long least = -1;
    for (const auto& subscriber : subscribers) {
        long received = subscriber->received();
        if (least < 0 || received < least) least = received;
    }
    return least;
}

long total(const std::vector<std::unique_ptr<threaded_client>>& subscribers) {
    long sum = 0;
    for (const auto& subscriber : subscribers) sum += subscriber->received();
    return sum;
}

// Publishes until `until` (or `count` messages), never more than `window`
// ahead of the slowest subscriber. Returns how many were published; false
// in *stalled when deliveries stopped coming.
long publish_windowed(threaded_client& publisher, const std::vector<std::unique_ptr<threaded_client>>& subscribers,
                      const delivery_workload& workload, progress_signal& progress, bench_clock::time_point until,
                      long count, long already, bool* stalled) {
    const std::string payload(static_cast<size_t>(workload.payload_bytes), 'p');
    long published = 0;
    auto last_progress = bench_clock::now();
    long last_slowest = slowest(subscribers);
    *stalled = false;
    while (published < count && bench_clock::now() < until) {
        long least = slowest(subscribers);
        // Progress means the slowest count changed; stall_seconds without a change ends the run as
        // stalled.
        if (least != last_slowest) {
            last_slowest = least;
            last_progress = bench_clock::now();
        }
        // Messages in flight count from the start, warm-up included: with window 100, already 100,
        // published 50 and the slowest at 60, 90 are in flight, so one more is sent.
        if (already + published - least < workload.window) {
            if (!publisher.publish(workload.publish_topic, payload)) break;
            ++published;
            continue;
        }
        if (bench_clock::now() - last_progress > std::chrono::duration<double>(workload.stall_seconds)) {
            *stalled = true;
            break;
        }
        // Sleeps at most 1 ms for a subscriber's wake-up, then the loop checks the counts again.
        std::unique_lock<std::mutex> hold(progress.mutex);
        progress.waiting = true;
        progress.moved.wait_for(hold, std::chrono::milliseconds(1));
        progress.waiting = false;
    }
    return published;
}

}  // namespace

// Subscribers connect and subscribe before the publisher connects, so each one receives every
// message; a failure returns with ok left false and the error set.
delivery_result measure_delivery(int port, const delivery_workload& workload) {
    delivery_result result;
    progress_signal progress;
    std::vector<std::unique_ptr<threaded_client>> subscribers;
    for (size_t i = 0; i < workload.subscribers.size(); ++i) {
        subscribers.push_back(
            std::make_unique<threaded_client>("bx-sub-" + std::to_string(i), workload.subscribers[i], &progress));
        if (!subscribers.back()->connect(port, &result.error) ||
            !subscribers.back()->subscribe(workload.subscription, &result.error)) {
            result.error = "subscriber " + workload.subscribers[i].username + ": " + result.error;
            return result;
        }
    }
    threaded_client publisher("bx-pub", workload.publisher, nullptr);
    if (!publisher.connect(port, &result.error)) {
        result.error = "publisher: " + result.error;
        return result;
    }

    // Warm-up: a window's worth delivered everywhere shows the path is open.
    bool stalled = false;
    // One window of messages, counted from zero, must all be delivered before timing starts.
    long warm = publish_windowed(publisher, subscribers, workload, progress, bench_clock::now() + answer_limit,
                                 workload.window, 0, &stalled);
    if (stalled || !wait_until([&] { return slowest(subscribers) >= warm; }, answer_limit)) {
        result.error = "messages are not delivered";
        return result;
    }

    if (workload.before_measure) workload.before_measure();
    const long delivered_before = total(subscribers);
    const auto start = bench_clock::now();
    // With a message count the run publishes exactly that many with no time limit; otherwise it
    // publishes for `seconds`, with 1 << 40 as a count never reached.
    const bool counted = workload.messages > 0;
    const auto until = counted ? bench_clock::time_point::max()
                               : start + std::chrono::duration_cast<bench_clock::duration>(
                                             std::chrono::duration<double>(workload.seconds));
    result.published = publish_windowed(publisher, subscribers, workload, progress, until,
                                        counted ? workload.messages : 1L << 40, warm, &stalled);
    // In counted mode, waits up to stall_seconds for the slowest subscriber to receive the last
    // messages.
    if (counted && !stalled) {
        const auto limit = std::chrono::duration_cast<bench_clock::duration>(
            std::chrono::duration<double>(workload.stall_seconds));
        stalled = !wait_until([&] { return slowest(subscribers) >= warm + result.published; }, limit);
    }
    // In counted mode the elapsed time includes that final wait for deliveries.
    const double elapsed = std::chrono::duration<double>(bench_clock::now() - start).count();
    if (workload.after_measure) workload.after_measure();
    // Summed over all subscribers, so with 3 subscribers 1000 published messages give 3000
    // delivered.
    result.delivered = total(subscribers) - delivered_before;
    result.delivered_per_second = result.delivered / elapsed;
    result.ok = !stalled;
    if (stalled) result.error = "deliveries stalled";
    return result;
}

// Publishes at a fixed pace without a window, runs `action` at the given times on this thread, and
// reports the longest gap between arrivals before the first action and after each one.
stream_result measure_stream_gaps(int port, const delivery_workload& workload, double interval_ms, double seconds,
                                  const std::vector<double>& action_times_s, const std::function<void()>& action) {
    stream_result result;
    std::vector<bench_clock::time_point> arrivals;
    // Sized for every expected message plus slack, so the network thread's push_back rarely
    // reallocates.
    arrivals.reserve(static_cast<size_t>(seconds * 1000.0 / interval_ms) + 1000);
    // The gaps are those of the broker's thread, so the publisher sends each
    // message at once. With Nagle's algorithm (the client library's default)
    // a message written while the one before is unacknowledged waits for its
    // acknowledgement, and a receiving host delays that by up to 40 ms when
    // the broker reads the message late (after a plugin's few milliseconds
    // of work): every message meanwhile then arrives in one burst, a gap of
    // the TCP stack's timer rather than of the broker. BX_BENCH_NAGLE=1
    // keeps the library's default, to see what such a publisher sees.
    const bool no_delay = std::getenv("BX_BENCH_NAGLE") == nullptr;
    threaded_client subscriber("bx-stream-sub", workload.subscribers.at(0), nullptr, &arrivals, no_delay);
    threaded_client publisher("bx-stream-pub", workload.publisher, nullptr, nullptr, no_delay);
    if (!subscriber.connect(port, &result.error) || !subscriber.subscribe(workload.subscription, &result.error) ||
        !publisher.connect(port, &result.error)) {
        return result;
    }
    const std::string payload(static_cast<size_t>(workload.payload_bytes), 'p');
    const auto start = bench_clock::now();
    // With interval 10 ms and 26 s, sends run from 0 to 2600, about 2601 messages, each at start
    // plus step times its index.
    const auto step = std::chrono::duration_cast<bench_clock::duration>(std::chrono::duration<double, std::milli>(interval_ms));
    std::vector<bench_clock::time_point> acted;
    for (long sent = 0;; ++sent) {
        const auto next = start + step * sent;
        if (next - start > std::chrono::duration<double>(seconds)) break;
        // Sleeping to absolute times keeps one late send from delaying all that follow.
        std::this_thread::sleep_until(next);
        // Action times are taken in order, at most one per send, so they must be ascending; the
        // action runs before this send, so a slow action delays the stream.
        if (acted.size() < action_times_s.size() &&
            bench_clock::now() - start >= std::chrono::duration<double>(action_times_s[acted.size()])) {
            acted.push_back(bench_clock::now());
            action();
        }
        if (!publisher.publish(workload.publish_topic, payload)) {
            result.error = "publish failed";
            return result;
        }
    }
    // Lets the last messages arrive before the subscriber's thread is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    subscriber.stop();
    result.received = static_cast<long>(arrivals.size());
    // One part before the first action and one after each action.
    result.longest_gap_ms.assign(acted.size() + 1, 0.0);
    size_t part = 0;
    for (size_t i = 1; i < arrivals.size(); ++i) {
        while (part < acted.size() && arrivals[i - 1] >= acted[part]) ++part;
        const double gap = std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count();
        result.longest_gap_ms[part] = std::max(result.longest_gap_ms[part], gap);
    }
    // A single arrival is enough for ok; no gap is then recorded.
    result.ok = result.received > 0;
    if (!result.ok) result.error = "nothing was delivered";
    return result;
}

namespace {

void on_login_connect(mosquitto*, void* data, int rc) { static_cast<std::atomic<int>*>(data)->store(rc); }

}  // namespace

// One handle logs in, waits for the CONNACK and disconnects, over and over, driven by
// mosquitto_loop on this thread; it stops at the first refusal, the limit or the time.
login_result measure_logins(int port, const mqtt_account& account, double seconds, long limit) {
    login_result result;
    std::atomic<int> connack{-1};
    mosquitto* handle = mosquitto_new("bx-login", true, &connack);
    if (handle == nullptr) {
        result.error = "no client";
        return result;
    }
    mosquitto_username_pw_set(handle, account.username.c_str(), account.password.c_str());
    mosquitto_connect_callback_set(handle, on_login_connect);
    const auto start = bench_clock::now();
    const auto until = start + std::chrono::duration_cast<bench_clock::duration>(std::chrono::duration<double>(seconds));
    while (result.logins < limit && bench_clock::now() < until) {
        // Reset before each connect so the previous login's 0 is not taken as this one's answer.
        connack = -1;
        if (mosquitto_connect(handle, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
            result.error = "cannot connect";
            break;
        }
        const auto deadline = bench_clock::now() + answer_limit;
        while (connack.load() < 0 && bench_clock::now() < deadline) {
            // A loop error ends the wait; connack stays -1 and is reported as CONNACK -1.
            if (mosquitto_loop(handle, 100, 1) != MOSQ_ERR_SUCCESS) break;
        }
        if (connack.load() != 0) {
            result.error = "login not accepted (CONNACK " + std::to_string(connack.load()) + ")";
            break;
        }
        mosquitto_disconnect(handle);
        ++result.logins;
    }
    const double elapsed = std::chrono::duration<double>(bench_clock::now() - start).count();
    mosquitto_destroy(handle);
    // The time includes a failed last attempt, so a run that ends in an error shows a lower rate.
    result.logins_per_second = result.logins / elapsed;
    result.ok = result.error.empty();
    return result;
}

}  // namespace bx_bench
