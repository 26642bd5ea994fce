/*
 * Keeps one MQTT v5 connection to the broker, driven only by the caller's thread: Connect starts
 * it, Read polls the socket and lets the library parse packets, and Flush and Close write. The
 * library's callbacks run inside those calls and reach the object through the `this` pointer given
 * at creation. From there they update state_, problem_ and the per-call message count, and
 * OnConnect subscribes once the login is accepted. state_ goes from Connecting to Connected to
 * Disconnected, after which Read, Flush and Close do nothing and problem_ holds the reason as
 * operator text.
 */
#include "brokerlink.h"

#include "fleetmessage.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <poll.h>

namespace fleet {

namespace {

// How long Read waits, after Connect, for the broker's CONNACK.
constexpr auto kConnectAnswerLimit = std::chrono::seconds(10);

// Library initialization is process-wide; call_once runs it a single time however many links are
// built.
void InitLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

BrokerLink::BrokerLink(BrokerSettings settings, int receiveMaximum, CollectorLog& log)
    : settings_(std::move(settings)), receiveMaximum_(receiveMaximum), log_(log)
{
    InitLibrary();
    // clean_start false asks the broker to keep the session, and `this` is how the static
    // callbacks find this object. On failure mosq_ stays null and Connect reports it.
    mosq_ = mosquitto_new(settings_.clientId.c_str(), false, this);
    if (mosq_ == nullptr)
        return;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Acknowledgements are small and go out once per batch: never hold them back.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    // Nothing is written until Flush(): see the header.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_connect_v5_callback_set(mosq_, &BrokerLink::OnConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &BrokerLink::OnDisconnect);
    mosquitto_subscribe_v5_callback_set(mosq_, &BrokerLink::OnSubscribe);
    mosquitto_message_v5_callback_set(mosq_, &BrokerLink::OnMessage);
    mosquitto_log_callback_set(mosq_, &BrokerLink::OnLog);
}

BrokerLink::~BrokerLink()
{
    if (mosq_ != nullptr)
        mosquitto_destroy(mosq_);
}

std::string BrokerLink::Where() const { return settings_.host + ":" + std::to_string(settings_.Port()); }

bool BrokerLink::Connect()
{
    if (mosq_ == nullptr) {
        problem_ = "cannot create the MQTT client (out of memory)";
        return false;
    }
    if (settings_.tls) {
        // Only a CA file is given, so the broker is verified but no client certificate is sent.
        // MOSQ_ERR_INVAL is reported as an unreadable file.
        int rc = mosquitto_tls_set(mosq_, settings_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            problem_ = "cannot use the CA file " + settings_.caFile + ": " +
                       (rc == MOSQ_ERR_INVAL ? std::string("it cannot be read") : mosquitto_strerror(rc));
            return false;
        }
        mosquitto_tls_opts_set(mosq_, 1 /* verify the peer */, nullptr, nullptr);
        mosquitto_tls_insecure_set(mosq_, false);
    }
    if (!settings_.user.empty()) {
        std::string password, error;
        // Without a password file the login carries the user name only, passing a null password.
        if (!settings_.passwordFile.empty() && !ReadSecretFile(settings_.passwordFile, password, error)) {
            problem_ = error;
            return false;
        }
        int rc = mosquitto_username_pw_set(mosq_, settings_.user.c_str(),
                                           settings_.passwordFile.empty() ? nullptr : password.c_str());
        WipeSecret(password);
        if (rc != MOSQ_ERR_SUCCESS) {
            problem_ = std::string("cannot set the broker login: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    mosquitto_property* props = nullptr;
    // 0xFFFFFFFF is the MQTT v5 value for a session that never expires. The receive maximum is
    // narrowed to 16 bits as the property requires.
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 0xFFFFFFFFu);
    mosquitto_property_add_int16(&props, MQTT_PROP_RECEIVE_MAXIMUM, static_cast<uint16_t>(receiveMaximum_));
    lastLibraryError_.clear();
    // errno is saved immediately because MOSQ_ERR_ERRNO leaves the reason there, and later calls
    // could overwrite it.
    errno = 0;
    int rc = mosquitto_connect_bind_v5(mosq_, settings_.host.c_str(), settings_.Port(), settings_.keepalive, nullptr,
                                       props);
    int err = errno;
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) {
        state_ = State::Disconnected;
        if (rc == MOSQ_ERR_ERRNO)
            problem_ = "cannot reach the broker at " + Where() + ": " + std::strerror(err);
        else if (rc == MOSQ_ERR_EAI)
            problem_ = "cannot find the broker's host " + settings_.host;
        else if (rc == MOSQ_ERR_TLS)
            problem_ = TlsProblem();
        else
            problem_ = "cannot connect to the broker at " + Where() + ": " + mosquitto_strerror(rc);
        return false;
    }
    state_ = State::Connecting;
    connectStarted_ = std::chrono::steady_clock::now();
    // Sends the queued CONNECT. A write failure calls Lost, so the return value reflects it.
    Flush();
    return state_ != State::Disconnected;
}

// readInThisCall_ is reset after poll and counted in OnMessage. The loop reads one packet at a
// time and stops once `limit` messages were counted or a zero-timeout poll finds nothing more.
void BrokerLink::Read(int timeoutMs, int limit, bool mayWrite)
{
    if (mosq_ == nullptr || state_ == State::Disconnected)
        return;
    int fd = mosquitto_socket(mosq_);
    if (fd < 0) {
        Lost("the connection closed");
        return;
    }
    if (state_ == State::Connecting && std::chrono::steady_clock::now() - connectStarted_ > kConnectAnswerLimit) {
        Lost("no answer to CONNECT within 10 s");
        return;
    }
    pollfd p{fd, POLLIN, 0};
    // POLLOUT is requested only when the caller allows writes and the library has output pending.
    if (mayWrite && mosquitto_want_write(mosq_))
        p.events |= POLLOUT;
    int n = ::poll(&p, 1, timeoutMs);
    readInThisCall_ = 0;
    // Hang-up and error events also go to loop_read, so the library reports the closed socket as a
    // failure.
    if (n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        while (true) {
            int rc = mosquitto_loop_read(mosq_, 1);
            if (rc != MOSQ_ERR_SUCCESS) {
                if (rc == MOSQ_ERR_TLS && state_ == State::Connecting) {
                    // The handshake may end here or inside Connect(): one text for both.
                    state_ = State::Disconnected;
                    problem_ = TlsProblem();
                } else {
                    Lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
                }
                return;
            }
            if (state_ == State::Disconnected || readInThisCall_ >= limit)
                break;
            pollfd more{fd, POLLIN, 0};
            if (::poll(&more, 1, 0) <= 0)
                break;
        }
    }
    if (state_ != State::Disconnected && mayWrite && (p.revents & POLLOUT) != 0)
        Flush();
    // loop_misc sends keepalive pings and fails when the broker has not answered them.
    if (state_ != State::Disconnected && mosquitto_loop_misc(mosq_) != MOSQ_ERR_SUCCESS)
        Lost("the broker stopped answering (keepalive)");
}

void BrokerLink::Flush()
{
    if (mosq_ == nullptr || state_ == State::Disconnected)
        return;
    int rc = mosquitto_loop_write(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS)
        Lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
}

// With mayWrite, a normal DISCONNECT (reason 0) is queued and one write is tried. The client is
// then destroyed, so mosq_ is null afterwards.
void BrokerLink::Close(bool mayWrite)
{
    if (mosq_ == nullptr || state_ == State::Disconnected)
        return;
    if (mayWrite) {
        mosquitto_disconnect_v5(mosq_, 0, nullptr);
        mosquitto_loop_write(mosq_, 1);
    }
    state_ = State::Disconnected;
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

// Uses the last error-level text the library logged through OnLog, which Connect clears before
// each attempt.
std::string BrokerLink::TlsProblem() const
{
    return "TLS with the broker at " + Where() + " failed: " +
           (lastLibraryError_.empty() ? std::string("handshake refused") : lastLibraryError_) + " (is " +
           settings_.caFile + " the authority that signed the broker's certificate?)";
}

// Keeps the first reason: once Disconnected, later causes are ignored.
void BrokerLink::Lost(const std::string& why)
{
    if (state_ == State::Disconnected)
        return;
    state_ = State::Disconnected;
    problem_ = "lost the broker at " + Where() + ": " + why;
}

// A non-zero rc is the broker's refusal, and a hint is added for login or client-id reasons. Bit 0
// of flags is the session-present flag. The subscription uses QoS 1.
void BrokerLink::OnConnect(mosquitto* mosq, void* self, int rc, int flags, const mqtt5__property*)
{
    auto* link = static_cast<BrokerLink*>(self);
    if (rc != 0) {
        link->state_ = State::Disconnected;
        std::string hint;
        if (rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED)
            hint = " (check [broker] user and password_file)";
        else if (rc == MQTT_RC_CLIENTID_NOT_VALID)
            hint = " (check [broker] client_id)";
        link->problem_ = "the broker at " + link->Where() + " refused the login: " + mosquitto_reason_string(rc) + hint;
        return;
    }
    link->state_ = State::Connected;
    link->problem_.clear();
    std::string filter = SubscriptionFor(link->settings_.prefix, link->settings_.share);
    link->log_.Line("connected to the broker at " + link->Where() + " as " + link->settings_.clientId + " (" +
                    ((flags & 1) != 0 ? "session resumed" : "new session") + "), taking " + filter);
    int subscribed = mosquitto_subscribe_v5(mosq, nullptr, filter.c_str(), 1, 0, nullptr);
    if (subscribed != MOSQ_ERR_SUCCESS)
        link->log_.Line("cannot subscribe to " + filter + ": " + mosquitto_strerror(subscribed));
}

// rc 0 is a normal disconnect; any other value is an MQTT reason code.
void BrokerLink::OnDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*)
{
    auto* link = static_cast<BrokerLink*>(self);
    link->Lost(rc == 0 ? std::string("disconnected") : mosquitto_reason_string(rc));
}

// Granted codes of 0x80 and above are MQTT v5 failure reasons. Only the first is checked, as one
// filter is subscribed.
void BrokerLink::OnSubscribe(mosquitto*, void* self, int, int count, const int* granted, const mqtt5__property*)
{
    auto* link = static_cast<BrokerLink*>(self);
    if (count >= 1 && granted[0] >= 0x80)
        link->log_.Line("the broker refused the subscription to " +
                        SubscriptionFor(link->settings_.prefix, link->settings_.share) + ": " +
                        mosquitto_reason_string(granted[0]) + " (check the collector's ACL on the broker)");
}

// The message is counted before delivery so Read's limit includes it; with no receiver set it is
// only counted.
void BrokerLink::OnMessage(mosquitto*, void* self, const mosquitto_message* message, const mqtt5__property*)
{
    auto* link = static_cast<BrokerLink*>(self);
    ++link->readInThisCall_;
    if (link->receiver_)
        link->receiver_(*message);
}

// Keeps only the latest error-level line, for TlsProblem.
void BrokerLink::OnLog(mosquitto*, void* self, int level, const char* text)
{
    if (level == MOSQ_LOG_ERR && text != nullptr)
        static_cast<BrokerLink*>(self)->lastLibraryError_ = text;
}

} // namespace fleet
