#pragma once
// A client connection from its accept to the free of its socket: what its
// pair's two sockets share is kept once, here, and each socket points to it.

#include "proxy/relay/IdleWheel.h"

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

struct TSession {
    uint64_t serial = 0;                   // its client socket's
    MySBufferedSocket* client = nullptr;   // owned by the server's list
    MyBufferedSocket* outbound = nullptr;  // owned by its outbound client; while linked
    TPairState state = TPairState::Connecting;
    uint64_t udpId = 0;   // the UDP association this connection controls, if any
    uint64_t bindId = 0;  // the BIND it waits for, if any
    // With -IDLETIMEOUT: where its pair or association waits to be looked at.
    TIdleMark idle;
    // The login the client gave, for the routes' user match.
    std::string user;
    TSessions* owner = nullptr;
};

// The relay's sessions by client serial. A socket leaves its session when
// it goes (the outbound one also when the link ends) and keeps the last
// state as its own; so does every socket that outlives the relay.
class TSessions {
public:
    TSessions() = default;
    TSessions(const TSessions&) = delete;
    TSessions& operator=(const TSessions&) = delete;
    ~TSessions();

    // The client's session, made at its accept.
    TSession& Open(MySBufferedSocket* client);
    // The outbound socket joins the client's session as the pair is linked.
    void Attach(TSession& s, MyBufferedSocket* out);
    // Its client socket is being freed: the session goes with it.
    void Close(TSession& s);
    size_t Count() const { return bySerial_.size(); }
    const TSession* Find(uint64_t serial) const;

private:
    std::unordered_map<uint64_t, std::unique_ptr<TSession>> bySerial_;
};

}  // namespace proxy
