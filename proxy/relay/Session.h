#pragma once
// A client connection from its accept to the free of its socket: what its
// pair's two sockets share is kept once, here, and each socket points to it.

#include "net/EventLoop.h"
#include "proxy/intake/Intake.h"
#include "proxy/relay/IdleWheel.h"
#include "proxy/route/Quota.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace proxy {

// A pair's life, one value for both of its sockets.
enum class TPairState : uint8_t {
    Connecting,   // linked, the outbound connection is being made
    Relaying,     // both directions move
    HalfClosed,   // one direction ended in order, the other moves
    TearingDown,  // the pair is ending; later paths leave it alone
    Gone,         // unlinked
};

class MyBufferedSocket;
class MySBufferedSocket;
class TSessions;

// A pair's or an association's place in the relay's idle wheel, kept in
// its session; it leaves the wheel with it.
struct TIdleMark : TIdleEntry {
    MySBufferedSocket* socket = nullptr;
};

// The time a client has to complete its request. The timer is the loop's;
// it names its client by serial, and the session's end cancels it.
struct TRequestClock {
    TRequestClock() = default;
    TRequestClock(const TRequestClock&) = delete;
    TRequestClock& operator=(const TRequestClock&) = delete;
    ~TRequestClock() { Cancel(); }
    void Cancel();

    net::EventLoop* loop = nullptr;
    net::TimerId timer = 0;
    std::chrono::steady_clock::time_point start{};
    // It ran out while the limiter held the request back: it goes on, with
    // what is left, once reading goes on.
    bool waitsForHold = false;
};

// The host name a request asked for, in place of an address, and its
// port: the log shows them for the outbound socket where the destination's
// address would be, with the address that name was read as, or connected
// to, beside it.
struct THostName {
    std::string name;
    uint16_t port = 0;
    std::string address;
};

// What a client connection is once its request is taken, and so where its
// bytes and its end go: a pair that relays (and every connection before
// its request is taken), the control connection of a UDP association, or
// the client of a BIND that waits for its peer.
class TSessionKind {
public:
    // The client sent bytes, or its read buffer filled.
    virtual void ClientData(MySBufferedSocket& client) = 0;
    // The client's side closed.
    virtual void ClientClosed(MySBufferedSocket& client) = 0;
    // Its idle time-out came due (only kinds that are watched).
    virtual void IdleDue(TIdleMark& mark, std::chrono::steady_clock::time_point now) = 0;

protected:
    ~TSessionKind() = default;
};

struct TSession {
    uint64_t serial = 0;                   // its client socket's
    MySBufferedSocket* client = nullptr;   // owned by the server's list
    MyBufferedSocket* outbound = nullptr;  // owned by its outbound client; while linked
    TPairState state = TPairState::Connecting;
    // What it is now; the sessions' pair kind until a request makes it
    // another, and again once that ends.
    TSessionKind* kind = nullptr;
    uint64_t udpId = 0;   // the UDP association this connection controls, if any
    uint64_t bindId = 0;  // the BIND it waits for, if any
    // The pair it made, once linked (or its association, its BIND).
    uint64_t pairId = 0;
    // No request has been taken from the client yet, and it has no partner.
    bool requestPending = false;
    // The request's time-out, armed at accept and cancelled once the pair
    // is linked (or with the session).
    TRequestClock requestClock;
    // An HTTP client's connection between its requests: how long it may
    // stay without its next one.
    TRequestClock keepClock;
    // What reads the request, chosen by the first byte; kept once the pair
    // is linked, for the replies to what its decision led to.
    std::unique_ptr<intake::TIntake> intake;
    // The name the outbound connection was asked for; empty: an address.
    THostName host;
    // With -IDLETIMEOUT: where its pair or association waits to be looked at.
    TIdleMark idle;
    // The login the client gave, for the routes' user match.
    std::string user;
    // -ACCESSLOG: when it was accepted, the client's and the connected
    // destination's "address:port", kept while the sockets are open.
    std::chrono::system_clock::time_point accepted{};
    std::string clientEndpoint;
    std::string connectedTo;
    TSessions* owner = nullptr;
    // The sessions lines' slots it holds, given back as it goes.
    route::TCapSlot userSlot, clientSlot;
};

// The relay's sessions by client serial. A socket leaves its session when
// it goes (the outbound one also when the link ends) and keeps what it
// still shows (the state, the pair id, the host name) as its own; so does
// every socket that outlives the relay.
class TSessions {
public:
    // pair: the kind every session starts as.
    explicit TSessions(TSessionKind& pair) : pair_(pair) {}
    TSessions(const TSessions&) = delete;
    TSessions& operator=(const TSessions&) = delete;
    ~TSessions();

    // The client's session, made at its accept; its own if it has one.
    TSession& Open(MySBufferedSocket* client);
    // The outbound socket joins the client's session as the pair is linked.
    void Attach(TSession& s, MyBufferedSocket* out);
    // Its client socket is being freed: the session goes with it.
    void Close(TSession& s);
    size_t Count() const { return bySerial_.size(); }
    const TSession* Find(uint64_t serial) const;
    TSession* Find(uint64_t serial);
    TSessionKind& PairKind() const { return pair_; }

private:
    TSessionKind& pair_;
    std::unordered_map<uint64_t, std::unique_ptr<TSession>> bySerial_;
};

}  // namespace proxy
