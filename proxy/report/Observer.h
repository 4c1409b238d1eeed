#pragma once
// What the proxy tells whoever shows it: the one way out of this layer.

#include <cstdint>
#include <string>

namespace proxy {

// How a pair ended.
enum class TCloseReason {
    ConnectFailed,  // the outbound connection never came up
    ByClient,       // the client closed
    ByServer,       // the destination closed
    ClientError,    // an error on the client's socket
    ServerError,    // an error on the destination's socket
    Idle,           // nothing moved either way for the idle time-out
};

// The two directions of a pair.
enum class TDirection { Send, Recv };  // client to destination, and back

// One pair as the display sees it.
struct TPairInfo {
    uint64_t id = 0;
    std::string clientAddress;
    std::string destAddress;
    int64_t sent = 0;      // queued for the destination
    int64_t received = 0;  // queued for the client
    // Given with PairOpened only: the login's name, and the route taken
    // (empty: the path without rules).
    std::string user;
    std::string route;
};

class TProxyObserver {
public:
    virtual ~TProxyObserver() = default;
    // The outbound connection is up and the client has its grant.
    virtual void PairOpened(const TPairInfo& pair) = 0;
    // The pair's counts changed.
    virtual void BytesMoved(const TPairInfo& pair) = 0;
    // One direction ended in order; the other goes on.
    virtual void PairHalfClosed(const TPairInfo& pair, TDirection ended) = 0;
    // The pair is gone (reported once, whether or not it was ever opened).
    virtual void PairClosed(const TPairInfo& pair, TCloseReason how) = 0;
    // Whether log lines are wanted; none is built otherwise.
    virtual bool Logging() const = 0;
    virtual void LogLine(const std::string& text) = 0;
    virtual void ClientCount(int32_t n) = 0;
    // -ACCESSLOG: one finished line (with its newline) of a pair,
    // association or refusal that ended.
    virtual void AccessLogged(const std::string& line) { (void)line; }
};

}  // namespace proxy
