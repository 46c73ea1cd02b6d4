// The waiting MQTT test client; see the header.
#if !defined(_WIN32)

#include "support/mqtt_client.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bx_test {
namespace {

// Its constructor initialises the client library. Nothing calls mosquitto_lib_cleanup.
struct library_user {
    library_user() { mosquitto_lib_init(); }
};

mqtt_client* owner(void* user_data) { return static_cast<mqtt_client*>(user_data); }

}  // namespace

mqtt_client::mqtt_client(const std::string& client_id, int protocol_version, bool clean_start) {
    // A function-local static, so the library is initialised once, on the first construction,
    // before any handle is made.
    static library_user library;
    // `this` is the user data that every callback casts back through owner(). That is why the
    // object must stay at one address, and copying is deleted.
    handle_ = mosquitto_new(client_id.c_str(), clean_start, this);
    // With a null handle, connect, use_tls and set_will report failure, and the destructor skips
    // mosquitto_destroy.
    if (handle_ == nullptr) return;
    // Any protocol_version other than mqtt_v5 selects MQTT 3.1.1.
    mosquitto_int_option(handle_, MOSQ_OPT_PROTOCOL_VERSION,
                         protocol_version == mqtt_v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // Our own thread runs the network loop; the library must know.
    mosquitto_threaded_set(handle_, true);
    mosquitto_connect_v5_callback_set(handle_, &mqtt_client::on_connect);
    mosquitto_disconnect_v5_callback_set(handle_, &mqtt_client::on_disconnect);
    mosquitto_subscribe_v5_callback_set(handle_, &mqtt_client::on_subscribe);
    mosquitto_publish_v5_callback_set(handle_, &mqtt_client::on_publish);
    mosquitto_message_v5_callback_set(handle_, &mqtt_client::on_message);
}

mqtt_client::~mqtt_client() {
    // disconnect joins the network thread before the handle is destroyed. After drop_connection,
    // handle_ is already null.
    disconnect();
    if (handle_ != nullptr) mosquitto_destroy(handle_);
}

void mqtt_client::on_connect(mosquitto*, void* user_data, int code, int, const mosquitto_property*) {
    mqtt_client* self = owner(user_data);
    std::lock_guard<std::mutex> hold(self->mutex_);
    // Any CONNACK code, including a refusal such as 5 under 3.1.1, ends the wait in connect. Only
    // code 0 counts as connected.
    self->connack_ = code;
    self->connected_ = code == 0;
    self->changed_.notify_all();
}

void mqtt_client::on_disconnect(mosquitto*, void* user_data, int, const mosquitto_property*) {
    mqtt_client* self = owner(user_data);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->connected_ = false;
    // closed_ never goes back to false, so any later wait that also checks closed_ ends at once.
    self->closed_ = true;
    self->changed_.notify_all();
}

void mqtt_client::on_subscribe(mosquitto*, void* user_data, int mid, int count, const int* codes,
                               const mosquitto_property*) {
    mqtt_client* self = owner(user_data);
    std::lock_guard<std::mutex> hold(self->mutex_);
    // Only the first code is kept because subscribe sends one filter. A SUBACK with no codes is
    // recorded as -1.
    self->subacks_[mid] = count > 0 ? codes[0] : -1;
    self->changed_.notify_all();
}

void mqtt_client::on_publish(mosquitto*, void* user_data, int mid, int reason, const mosquitto_property*) {
    mqtt_client* self = owner(user_data);
    std::lock_guard<std::mutex> hold(self->mutex_);
    // Keyed by the message id that mosquitto_publish returned, so publish can find the answer to
    // its own message.
    self->pubacks_[mid] = reason;
    self->changed_.notify_all();
}

void mqtt_client::on_message(mosquitto*, void* user_data, const mosquitto_message* message,
                             const mosquitto_property*) {
    mqtt_client* self = owner(user_data);
    std::lock_guard<std::mutex> hold(self->mutex_);
    // Topic and payload are copied into strings. The payload is copied by length, so binary
    // payloads survive.
    self->messages_.push_back(
        {message->topic, std::string(static_cast<const char*>(message->payload),
                                     static_cast<size_t>(message->payloadlen))});
    self->changed_.notify_all();
}

bool mqtt_client::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    // wait_for with a predicate checks done under the lock at the start, after every notify and
    // after spurious wakeups. At the limit it returns done's last value.
    return changed_.wait_for(hold, limit, done);
}

void mqtt_client::run_network() {
    // Each pass waits at most 50 ms for one packet, so a set stopping_ is seen within about that
    // time. Any error, including a lost connection, ends the loop.
    while (!stopping_) {
        if (mosquitto_loop(handle_, 50, 1) != MOSQ_ERR_SUCCESS) break;
    }
    // Marks the connection closed even when no disconnect callback came, so waiters on closed_
    // still wake.
    std::lock_guard<std::mutex> hold(mutex_);
    connected_ = false;
    closed_ = true;
    changed_.notify_all();
}

void mqtt_client::stop_network() {
    // The flag is atomic because the network thread reads it without the mutex. join then waits
    // for the current loop pass to end.
    stopping_ = true;
    if (network_.joinable()) network_.join();
}

bool mqtt_client::use_tls(const std::string& ca_file, const std::string& cert_file, const std::string& key_file) {
    if (handle_ == nullptr) return false;
    // An empty path becomes null, so no client certificate or key is presented.
    const char* cert = cert_file.empty() ? nullptr : cert_file.c_str();
    const char* key = key_file.empty() ? nullptr : key_file.c_str();
    // Insecure mode turns off the host name check, which is why tests can connect to 127.0.0.1.
    return mosquitto_tls_set(handle_, ca_file.c_str(), nullptr, cert, key, nullptr) == MOSQ_ERR_SUCCESS &&
           mosquitto_tls_insecure_set(handle_, true) == MOSQ_ERR_SUCCESS;
}

bool mqtt_client::set_will(const std::string& topic, const std::string& payload) {
    // The will is sent with QoS 0, not retained, and with no properties.
    return handle_ != nullptr && mosquitto_will_set_v5(handle_, topic.c_str(), static_cast<int>(payload.size()),
                                                       payload.data(), 0, false, nullptr) == MOSQ_ERR_SUCCESS;
}

int mqtt_client::connect(int port, const char* username, const char* password) {
    if (handle_ == nullptr) return -1;
    // Credentials are set only when at least one is given. Otherwise none are put in the CONNECT.
    if (username != nullptr || password != nullptr) mosquitto_username_pw_set(handle_, username, password);
    mosquitto_property* properties = nullptr;
    // -1 means no property is sent. Any value set through set_session_expiry is added as the
    // session expiry interval.
    if (session_expiry_ >= 0 &&
        mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     static_cast<uint32_t>(session_expiry_)) != MOSQ_ERR_SUCCESS) {
        return -1;
    }
    // Connects with a 60-second keep-alive and no bind address. The property list is freed as soon
    // as the call returns, whatever its result.
    const int sent = mosquitto_connect_bind_v5(handle_, "127.0.0.1", port, 60, nullptr, properties);
    mosquitto_property_free_all(&properties);
    if (sent != MOSQ_ERR_SUCCESS) return -1;
    // The network thread starts only after the connect call succeeded. It runs until stop_network.
    network_ = std::thread([this] { run_network(); });
    // The wait ends on a CONNACK or on closure. A closure without a CONNACK leaves connack_ at -1,
    // which is what is returned.
    if (!wait_until([this] { return connack_ >= 0 || closed_; }, broker_answer_limit)) return -1;
    std::lock_guard<std::mutex> hold(mutex_);
    return connack_;
}

int mqtt_client::subscribe(const std::string& filter, int qos) {
    int mid = 0;
    // The library fills in mid, which is how on_subscribe's entry is matched to this call.
    if (mosquitto_subscribe(handle_, &mid, filter.c_str(), qos) != MOSQ_ERR_SUCCESS) return -1;
    // When the connection closes first, the wait ends but no entry exists, so the lookup below
    // returns -1.
    if (!wait_until([this, mid] { return subacks_.count(mid) > 0 || closed_; }, broker_answer_limit)) return -1;
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = subacks_.find(mid);
    return found == subacks_.end() ? -1 : found->second;
}

int mqtt_client::publish(const std::string& topic, const std::string& payload, int qos) {
    int mid = 0;
    if (mosquitto_publish(handle_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                          false) != MOSQ_ERR_SUCCESS) {
        return -1;
    }
    // The wait ends once the library's publish callback records this mid, or on closure. For QoS 1
    // that callback follows the PUBACK.
    if (!wait_until([this, mid] { return pubacks_.count(mid) > 0 || closed_; }, broker_answer_limit)) return -1;
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = pubacks_.find(mid);
    return found == pubacks_.end() ? -1 : found->second;
}

bool mqtt_client::wait_for_message(const std::string& topic, const std::string& payload) {
    return wait_until(
        [&] {
            // Every message received so far is scanned, so one that arrived before the call also
            // satisfies the wait.
            for (const auto& message : messages_) {
                if (message.topic == topic && message.payload == payload) return true;
            }
            return false;
        },
        broker_answer_limit);
}

std::vector<received_message> mqtt_client::messages() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
}

bool mqtt_client::wait_for_disconnect(std::chrono::milliseconds limit) {
    return wait_until([this] { return closed_; }, limit);
}

bool mqtt_client::connected() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return connected_;
}

void mqtt_client::disconnect() {
    // Nothing to do when no network thread was started or it was already joined, for example after
    // drop_connection.
    if (handle_ == nullptr || !network_.joinable()) return;
    // DISCONNECT is sent only while connected. The close is then awaited for up to 2 seconds, and
    // the thread is joined either way.
    if (connected()) {
        mosquitto_disconnect(handle_);
        wait_for_disconnect(std::chrono::milliseconds(2000));
    }
    stop_network();
}

void mqtt_client::drop_connection() {
    if (handle_ == nullptr) return;
    // The thread is joined before the handle is destroyed, so the loop never touches a freed
    // handle.
    stop_network();
    // Destroying the handle closes its socket and sends nothing.
    mosquitto_destroy(handle_);
    // A null handle makes the destructor and the later calls that check handle_ do nothing.
    handle_ = nullptr;
}

namespace {

std::string mqtt_text(const std::string& text) {
    // Builds an MQTT string: a two-byte big-endian length, then the bytes. For example, "MQTT"
    // becomes 00 04 'M' 'Q' 'T' 'T'.
    return std::string{static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xff)} + text;
}

}  // namespace

int send_raw_connect(int port, const std::string& client_id, const std::string& username,
                     const std::string& password) {
    // Protocol level 4, flags: username, password, clean session.
    const std::string body = mqtt_text("MQTT") + std::string{4, static_cast<char>(0xC2), 0, 60} +
                             mqtt_text(client_id) + mqtt_text(username) + mqtt_text(password);
    // The fixed part is 12 bytes, and each of the three strings adds two length bytes. This leaves
    // at most 109 bytes for the id, username and password together.
    if (body.size() > 127) return -1;  // one byte of remaining length
    // 0x10 is the CONNECT packet type. The next byte is the remaining length.
    const std::string packet = std::string{0x10, static_cast<char>(body.size())} + body;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // MSG_NOSIGNAL stops a socket closed by the broker from raising SIGPIPE in the test process. A
    // partial send counts as a failure, and the socket is closed.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) {
        close(fd);
        return -1;
    }
    // No CONNACK is read. The caller decides whether to read it or just close the socket.
    return fd;
}

}  // namespace bx_test

#endif
