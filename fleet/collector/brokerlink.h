// The collector's side of the broker: one MQTT 5 session that survives the
// collector (clean start off, a session that never expires, a fixed client
// id), subscribed at QoS 1, with the network loop driven here.
//
// Why the loop is ours: libmosquitto queues the PUBACK of a QoS 1 message
// before it hands the message over (handle__publish), and writes it at once
// unless the client is marked threaded. Marked threaded, nothing is written
// until Flush(), so the collector calls Flush() only when every message read
// so far is committed. A collector that dies before its commit has
// acknowledged nothing, and the broker sends the messages again.
#pragma once

#include "collectorlog.h"
#include "settings.h"

#include <chrono>
#include <functional>
#include <string>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace fleet {

class BrokerLink {
public:
    enum class State { Disconnected, Connecting, Connected };

    // Called for every message read, during Read().
    using Receiver = std::function<void(const mosquitto_message& message)>;

    BrokerLink(BrokerSettings settings, int receiveMaximum, CollectorLog& log);
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    void SetReceiver(Receiver receiver) { receiver_ = std::move(receiver); }
    State GetState() const { return state_; }
    // The last reason the link went down or was refused ("" after a connect).
    const std::string& Problem() const { return problem_; }

    // Opens the connection (reading the password file again, so a corrected
    // file needs no restart) and sends CONNECT. False with Problem() set.
    bool Connect();
    // Waits up to `timeoutMs` for input and reads up to `limit` messages.
    // Writes queued packets only when `mayWrite`. Keeps the session alive.
    void Read(int timeoutMs, int limit, bool mayWrite);
    // Writes every queued packet: the acknowledgements of the messages read
    // so far. The caller has committed them all.
    void Flush();
    // Sends DISCONNECT (when `mayWrite`) and closes the socket.
    void Close(bool mayWrite);

private:
    static void OnConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property*);
    static void OnDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*);
    static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted, const mqtt5__property*);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message, const mqtt5__property*);
    static void OnLog(mosquitto*, void* self, int level, const char* text);
    void Lost(const std::string& why);
    std::string Where() const;
    std::string TlsProblem() const;

    BrokerSettings settings_;
    int receiveMaximum_;
    CollectorLog& log_;
    mosquitto* mosq_ = nullptr;
    Receiver receiver_;
    State state_ = State::Disconnected;
    std::string problem_;
    std::string lastLibraryError_;
    std::chrono::steady_clock::time_point connectStarted_{};
    int readInThisCall_ = 0;
};

} // namespace fleet
