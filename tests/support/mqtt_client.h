// A real MQTT client for tests (the broker's client library, MQTT 3.1.1 or 5)
// that turns the asynchronous protocol into calls that wait, with a generous
// bound, for the broker's answer. Its network thread records what arrives;
// the record is guarded by the client's own mutex. POSIX only; link libmosquitto.
#pragma once

#if !defined(_WIN32)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace bx_test {

constexpr int mqtt_v311 = 4;
constexpr int mqtt_v5 = 5;
// The answers the broker gives for a refusal by the plugin.
constexpr int connack_not_authorized_v311 = 5;
constexpr int reason_not_authorized = 0x87;  // MQTT 5 CONNACK, SUBACK and PUBACK
constexpr int suback_failure_v311 = 0x80;

// How long a wait for the broker lasts before it counts as "never".
constexpr std::chrono::milliseconds broker_answer_limit{10000};

struct received_message {
    std::string topic;
    std::string payload;
};

class mqtt_client {
public:
    // `clean_start` false asks the broker to resume the client id's session
    // (clean session under MQTT 3.1.1).
    mqtt_client(const std::string& client_id, int protocol_version, bool clean_start = true);
    ~mqtt_client();
    mqtt_client(const mqtt_client&) = delete;
    mqtt_client& operator=(const mqtt_client&) = delete;

    // Makes the next connect use TLS, trusting the CA in `ca_file` and
    // presenting the certificate and key given (none when both are empty).
    // The broker's certificate is not checked against the host name: tests
    // connect to 127.0.0.1. False when the library refuses the files.
    bool use_tls(const std::string& ca_file, const std::string& cert_file, const std::string& key_file);
    // Connects to 127.0.0.1:port and waits for the CONNACK. Returns its code
    // (the 3.1.1 return code or the MQTT 5 reason code), or -1 when no CONNACK
    // came. A null username or password is left out of the CONNECT.
    int connect(int port, const char* username, const char* password);
    // Makes the next MQTT 5 connect carry a session expiry interval: the
    // broker keeps the session that long after the client left.
    void set_session_expiry(unsigned seconds) { session_expiry_ = seconds; }
    // Makes the next connect carry a will: the broker publishes `payload` to
    // `topic` (QoS 0) when the connection ends without DISCONNECT. False when
    // the library refuses it.
    bool set_will(const std::string& topic, const std::string& payload);
    // Subscribes and waits for the SUBACK; returns the code it carries for the
    // filter (granted QoS, 0x80, or an MQTT 5 reason code), or -1.
    int subscribe(const std::string& filter, int qos = 0);
    // Publishes. QoS 0: 0 once handed to the network. QoS 1: waits for the
    // PUBACK and returns its reason code (always 0 under 3.1.1), or -1.
    int publish(const std::string& topic, const std::string& payload, int qos = 0);
    // Waits until a message with this topic and payload has arrived.
    bool wait_for_message(const std::string& topic, const std::string& payload);
    // Every message received so far, in order.
    std::vector<received_message> messages() const;
    // Waits until the broker closed the connection (or it was lost).
    bool wait_for_disconnect(std::chrono::milliseconds limit = broker_answer_limit);
    bool connected() const;
    // Sends DISCONNECT and ends the network thread.
    void disconnect();
    // Leaves without DISCONNECT: the network thread ends and the socket is
    // closed, as when the connection is lost. The client is spent then.
    void drop_connection();

private:
    static void on_connect(mosquitto*, void*, int, int, const ::mqtt5__property*);
    static void on_disconnect(mosquitto*, void*, int, const ::mqtt5__property*);
    static void on_subscribe(mosquitto*, void*, int, int, const int*, const ::mqtt5__property*);
    static void on_publish(mosquitto*, void*, int, int, const ::mqtt5__property*);
    static void on_message(mosquitto*, void*, const ::mosquitto_message*, const ::mqtt5__property*);

    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    void run_network();
    void stop_network();

    mosquitto* handle_ = nullptr;
    long session_expiry_ = -1;  // seconds; -1: none sent
    std::thread network_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int connack_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::map<int, int> subacks_;  // message id -> code
    std::map<int, int> pubacks_;  // message id -> reason code
    std::vector<received_message> messages_;
};

// Opens a plain socket to 127.0.0.1:port and sends an MQTT 3.1.1 CONNECT
// (clean session, keep-alive 60 s) with the username and password: for
// tests that leave before the CONNACK and for sending many CONNECTs at once.
// The socket, which the caller closes, or -1 when it could not be sent.
int send_raw_connect(int port, const std::string& client_id, const std::string& username,
                     const std::string& password);

}  // namespace bx_test

#endif
