#pragma once
// Socket objects: a system handle, a connection state, raw send and
// receive, close with drain, and the calls that fire the owning
// component's events.

#include "net/EventLoop.h"

#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace net {

class TSockCtrl;

enum class TSocketState { Closed, Connected, Closing, Listening };

// The info codes a socket reports through its component's OnInfo. The
// numbers are fixed: handlers tell the activities apart by them, so a code
// is never renumbered or reused.
enum TSockInfo : int {
    kInfoSocketCreated = 1,  // an outbound connect made its system socket
    kInfoConnecting = 2,     // about to connect, after resolution
    kInfoConnected = 3,      // an outbound connection was made
    kInfoListening = 4,      // the listening socket listens
    kInfoReceiving = 5,      // before every receive attempt
    kInfoSending = 6,        // before every send attempt
    kInfoClosed = 7,         // the system handle was closed
    kInfoTimedOut = 8,       // the time-out countdown reached zero
    kInfoAdmitted = 9,       // an accepted client passed admission
    kInfoStray = 10,         // a notification for a socket not in the list
    kInfoRefused = 11,       // an accepted client failed admission
    kInfoDisconnected = 12,  // the peer closed or reset the connection
};

class TSocketBase : public NotificationSink {
public:
    explicit TSocketBase(TSockCtrl* owner);
    virtual ~TSocketBase();
    TSocketBase(const TSocketBase&) = delete;
    TSocketBase& operator=(const TSocketBase&) = delete;

    TSockCtrl* Owner() const { return owner_; }
    int Handle() const { return fd_; }
    // Unique for the life of the process: closed-socket notifications name it.
    uint64_t Serial() const { return serial_; }
    TSocketState State() const { return state_; }
    void SetState(TSocketState s) { state_ = s; }
    bool Connected() const { return state_ == TSocketState::Connected; }

    int LastError = 0;
    int32_t Tag = 0;
    // When the client's time for its request began, if before its
    // admission (a balancer's header is read under the same clock); unset
    // otherwise.
    std::chrono::steady_clock::time_point TimedSince{};
    // Admission turned it away for the connection limit, not the host list.
    bool RefusedOverLimit = false;

    virtual int Send(const void* buf, uint32_t n);
    virtual int Recv(void* buf, uint32_t n);
    // Moves up to max bytes from the connection into a pipe's write end
    // inside the kernel, under Recv's rules: the read notification is
    // re-armed, 0 with LastError 10035 means it would block, 0 with
    // LastError 0 the end of stream, other errors are raised. The pipe
    // must have room for max (an empty one), so "would block" speaks of
    // the connection.
    int SpliceIn(int pipeWriteEnd, uint32_t max);
    // Moves up to n bytes from a pipe's read end to the connection, under
    // Send's rules: 0 when it would block (a write notification follows),
    // errors raised, a broken connection as a reset.
    int SpliceOut(int pipeReadEnd, uint32_t n);
    virtual void Close();
    uint32_t BytesAvailable();
    std::string PeerAddress() const;
    int PeerPort() const;

    virtual void DoRead();
    virtual void DoWrite();
    virtual void DoInfo(int code);
    virtual void DoDisconnect();
    virtual void DoConnect();
    virtual void DoAccept();
    virtual void DoReject();
    virtual void DoTimeOut();

    // --- the component's side ---
    // A new non-blocking stream handle (IPv4 unless told); raises
    // "creating new socket".
    void CreateHandle(int family = AF_INET);
    // The family CreateHandle made the handle with; 0 for any other handle.
    int HandleFamily() const { return fd_ >= 0 ? family_ : 0; }
    // Takes an accepted handle and its peer; the socket is connected. An
    // IPv4 peer that came mapped into IPv6 is kept as IPv4.
    void Attach(int fd, const sockaddr_in& peer);
    void Attach(int fd, const sockaddr* peer, socklen_t len);
    // Whether the peer is an IPv6 one (then Peer() is all zeros).
    bool PeerIsV6() const { return peerV6_; }
    // Watches the handle for the given notifications. The socket is its
    // registration's sink: a notification reaches it without a search.
    void Watch(unsigned mask, bool connecting, bool listening);
    void SocketNotify(int handle, unsigned event, int error) override;
    // Tells the owner that something its count of clients weighs changed
    // (see TCustomBasicServerSocket::StillHeld).
    void CountMayChange();
    void SetPeer(const sockaddr_in& peer) {
        peer_ = peer;
        peerV6_ = false;
    }
    // Either family; an IPv6 peer is kept as such (mapped ones as IPv4).
    void SetPeer(const sockaddr* peer, socklen_t len);
    const sockaddr_in& Peer() const { return peer_; }
    RegId Registration() const { return reg_; }
    // Closes the sending direction only (the peer reads an end of stream).
    void ShutdownWrite();
    // From here on a close resets the connection (SO_LINGER 0): the peer
    // learns that the stream broke instead of reading an end of it.
    void ResetOnClose();
    // Bytes sent that the peer has not acknowledged yet, unsent ones
    // included: a reset before they are acknowledged may lose them.
    uint32_t Unacknowledged() const;
    // Bytes the raw receive has brought so far.
    uint64_t BytesReceived() const { return received_; }

protected:
    // Asked after the disconnect event: a socket whose handler keeps it open
    // for the direction that goes on (a half-close) says so here.
    virtual bool StaysOpenAfterDisconnect() const { return false; }
    // How many bytes a drain may take beyond what was waiting at its start.
    virtual uint32_t DrainSlack() const { return 65536; }
    // Closes and forgets the handle silently (no event, no notification).
    void DropHandle();

private:
    // Every receive attempt ends here: the loop re-arms the read
    // notification. got < 0: it would block or failed.
    void ReceiveAttempted(long got, unsigned long requested);

    TSockCtrl* owner_;
    uint64_t serial_;
    int fd_ = -1;
    int family_ = 0;
    RegId reg_ = 0;
    TSocketState state_ = TSocketState::Closed;
    sockaddr_in peer_{};
    sockaddr_in6 peer6_{};
    bool peerV6_ = false;
    uint64_t received_ = 0;
};

// The stream (TCP) socket class of the pack.
class TStreamSocket : public TSocketBase {
public:
    using TSocketBase::TSocketBase;
};

// Dotted text of an IPv4 address in network byte order.
std::string AddrText(in_addr a);

}  // namespace net
