/*
 * Gives one non-blocking TCP handle its life cycle: created or taken over, registered with the
 * owner's loop, used for transfers, then drained and closed. Notifications from the loop go
 * through SocketNotify to the owner, and the Do methods carry events out to the owner's handlers.
 * Transfers tell the loop how each attempt ended, through SendBlocked and ReceiveAttempted.
 * Handlers may close the socket from inside an event, so code that runs after one checks fd_
 * again.
 */
#include "net/Socket.h"

#include "net/Address.h"
#include "net/SockCtrl.h"
#include "net/SockError.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

namespace {
// Starts at 1, so 0 is no socket's serial. Atomic because servers on several loops create sockets.
std::atomic<uint64_t> g_serial{1};
}

std::string AddrText(in_addr a) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

TSocketBase::TSocketBase(TSockCtrl* owner) : owner_(owner), serial_(g_serial++) {}

// Closes the handle silently: no drain, no events and no PostClosed, unlike Close. With a handle
// still open, the owner's loop must still exist.
TSocketBase::~TSocketBase() { DropHandle(); }

void TSocketBase::DropHandle() {
    if (fd_ < 0) return;
    int fd = fd_;
    // Cleared before the loop is called, so a nested DropHandle returns at once and the number is
    // closed only once.
    fd_ = -1;
    // A socket's handle is its own: the close below ends its registration.
    if (owner_) owner_->Loop().RemoveSocket(reg_, true);
    // Zero makes the next Watch register afresh instead of changing the mask of an ended
    // registration.
    reg_ = 0;
    ::close(fd);
}

void TSocketBase::CreateHandle(int family) {
    DropHandle();
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LastError = ErrnoToSock(errno);
        RaiseSockError("Error %d (%s) creating new socket", LastError);
    }
    fd_ = fd;
    family_ = family;
    state_ = TSocketState::Closed;
}

// Takes ownership of fd, closing whatever handle was held before. The socket counts as connected
// at once, but gets no notifications until Watch.
void TSocketBase::Attach(int fd, const sockaddr_in& peer) {
    DropHandle();
    fd_ = fd;
    family_ = 0;
    peer_ = peer;
    peerV6_ = false;
    state_ = TSocketState::Connected;
}

void TSocketBase::Attach(int fd, const sockaddr* peer, socklen_t len) {
    auto a = FromSockaddr(peer, len);
    sockaddr_storage ss{};
    if (a && a->IsV6()) {
        // Must come before the IPv6 fields are set, since this overload clears peerV6_.
        Attach(fd, sockaddr_in{});
        ToSockaddr(*a, PortOf(peer, len), ss);
        peer6_ = *reinterpret_cast<sockaddr_in6*>(&ss);
        peerV6_ = true;
        return;
    }
    if (a) ToSockaddr(*a, PortOf(peer, len), ss);
    Attach(fd, *reinterpret_cast<sockaddr_in*>(&ss));
}

// Changes only the peer that is reported; the handle, its registration and the state stay.
void TSocketBase::SetPeer(const sockaddr* peer, socklen_t len) {
    auto a = FromSockaddr(peer, len);
    sockaddr_storage ss{};
    if (a) ToSockaddr(*a, PortOf(peer, len), ss);
    if (a && a->IsV6()) {
        peer_ = sockaddr_in{};
        peer6_ = *reinterpret_cast<sockaddr_in6*>(&ss);
        peerV6_ = true;
        return;
    }
    SetPeer(*reinterpret_cast<sockaddr_in*>(&ss));
}

// The first call registers the handle; later ones change the mask alone and ignore connecting and
// listening.
void TSocketBase::Watch(unsigned mask, bool connecting, bool listening) {
    if (fd_ < 0 || !owner_) return;
    if (reg_ != 0) {
        owner_->Loop().SetMask(reg_, mask);
        return;
    }
    reg_ = owner_->Loop().AddSocket(fd_, this, mask, connecting, listening);
}

void TSocketBase::SocketNotify(int handle, unsigned event, int error) {
    if (owner_) owner_->NotifyFrom(this, handle, event, error);
}

void TSocketBase::CountMayChange() {
    if (owner_) owner_->CountMayChange(this);
}

void TSocketBase::ShutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TSocketBase::ResetOnClose() {
    // Linger on with a time of zero: the coming close discards unsent bytes and resets the
    // connection.
    linger l{1, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

uint32_t TSocketBase::Unacknowledged() const {
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &n) != 0 || n < 0) return 0;
    return static_cast<uint32_t>(n);
}

// Returns how many bytes the system took, possibly fewer than n; the caller keeps the rest. A full
// send buffer gives 0 with LastError at kErrWouldBlock, while other failures raise.
int TSocketBase::Send(const void* buf, uint32_t n) {
    if (n == 0) return 0;
    DoInfo(kInfoSending);
    if (fd_ < 0 || !Connected()) return 0;
    ssize_t r;
    do {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // signal that would end the process.
        r = ::send(fd_, buf, n, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        LastError = ErrnoToSock(errno);
        if (LastError == kErrWouldBlock) {
            if (owner_) owner_->Loop().SendBlocked(reg_);
            return 0;
        }
        RaiseSockError("Error %d (%s) sending", LastError);
    }
    LastError = 0;
    return static_cast<int>(r);
}

void TSocketBase::ReceiveAttempted(long got, unsigned long requested) {
    if (owner_) owner_->Loop().ReceiveAttempted(reg_, got, requested);
}

// For n above 0, a result of 0 has two meanings: with LastError 0 the peer has ended its stream,
// with kErrWouldBlock nothing has come yet.
int TSocketBase::Recv(void* buf, uint32_t n) {
    DoInfo(kInfoReceiving);
    // Closing is allowed because Close drains through DoRead while in that state.
    if (fd_ < 0 || (state_ != TSocketState::Connected && state_ != TSocketState::Closing))
        throw ESockError("Socket not open", 0);
    if (n == 0) {
        // Re-enables the notification like any receive, without a system call.
        ReceiveAttempted(0, 0);
        return 0;
    }
    ssize_t r;
    do {
        r = ::recv(fd_, buf, n, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        int code = ErrnoToSock(errno);
        LastError = code;
        ReceiveAttempted(-1, n);
        if (code == kErrWouldBlock) return 0;
        RaiseSockError("Error %d (%s) recieving", code);
    }
    LastError = 0;
    // Close compares this total before and after a pass to see whether the handler took anything.
    received_ += static_cast<uint64_t>(r);
    ReceiveAttempted(r, n);
    return static_cast<int>(r);
}

int TSocketBase::SpliceIn(int pipeWriteEnd, uint32_t max) {
    if (fd_ < 0 || (state_ != TSocketState::Connected && state_ != TSocketState::Closing))
        throw ESockError("Socket not open", 0);
    if (max == 0) {
        ReceiveAttempted(0, 0);
        return 0;
    }
    ssize_t r;
    do {
        r = ::splice(fd_, nullptr, pipeWriteEnd, nullptr, max, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        int code = ErrnoToSock(errno);
        LastError = code;
        ReceiveAttempted(-1, max);
        if (code == kErrWouldBlock) return 0;
        RaiseSockError("Error %d (%s) recieving", code);
    }
    LastError = 0;
    received_ += static_cast<uint64_t>(r);
    // A short splice may only mean the pipe took no more: the queue counts
    // as drained only once a splice would block.
    ReceiveAttempted(r, r == 0 ? max : static_cast<unsigned long>(r));
    // With max 65536 and 4096 bytes moved, the loop hears 4096 of 4096, not a short read; at the
    // stream's end it hears 0 of 65536.
    return static_cast<int>(r);
}

// The pipe must already hold bytes: an empty one whose write end is closed also yields 0, which is
// taken here for a lost connection.
int TSocketBase::SpliceOut(int pipeReadEnd, uint32_t n) {
    if (n == 0 || fd_ < 0 || !Connected()) return 0;
    ssize_t r;
    do {
        r = ::splice(pipeReadEnd, nullptr, fd_, nullptr, n, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    } while (r < 0 && errno == EINTR);
    // Nothing taken with bytes offered: the connection is gone.
    const int err = r < 0 ? errno : (r == 0 ? EPIPE : 0);
    if (err != 0) {
        LastError = ErrnoToSock(err);
        if (LastError == kErrWouldBlock) {
            if (owner_) owner_->Loop().SendBlocked(reg_);
            return 0;
        }
        RaiseSockError("Error %d (%s) sending", LastError);
    }
    LastError = 0;
    return static_cast<int>(r);
}

uint32_t TSocketBase::BytesAvailable() {
    if (fd_ < 0) return 0;
    int n = 0;
    if (ioctl(fd_, FIONREAD, &n) != 0) {
        LastError = ErrnoToSock(errno);
        RaiseSockError("Error %d (%s) getting # of bytes in Receive Buffer", LastError);
    }
    return n < 0 ? 0 : static_cast<uint32_t>(n);
}

void TSocketBase::Close() {
    if (fd_ < 0) return;
    if (owner_) owner_->StopTimeOut();
    // Read before the state changes. A Close nested in the drain's OnRead finds Closing here,
    // skips the drain and finishes the job itself.
    bool wasConnected = state_ == TSocketState::Connected;
    state_ = TSocketState::Closing;
    if (wasConnected && owner_ && owner_->OnRead) {
        // The drain always ends: it stops on a pass that brings nothing, and
        // takes at most what was waiting plus some slack.
        uint32_t waiting = owner_->Loop().EndDrained(reg_) ? 0 : BytesAvailable();
        // Fixed before the first pass, so a peer that keeps sending cannot prolong the drain. With
        // 1000 received and 300 waiting, it ends once the total reaches 1300 plus the slack.
        uint64_t limit = received_ + waiting + DrainSlack();
        // Asked once per pass: nothing waiting costs one call, not two.
        while (fd_ >= 0 && received_ < limit && waiting > 0) {
            uint64_t before = received_;
            DoRead();
            if (received_ == before || fd_ < 0) break;
            waiting = BytesAvailable();
        }
        // A nested Close may have finished the job already.
        if (fd_ < 0) return;
    }
    DropHandle();
    // A closed client no longer counts, whatever a handler of the close asks.
    CountMayChange();
    DoInfo(kInfoClosed);
    // Last, since the owner handles it later from the loop, when this call no longer uses the
    // socket.
    if (owner_) owner_->PostClosed(this);
}

std::string TSocketBase::PeerAddress() const {
    if (fd_ < 0 || !Connected()) return "?";
    if (peerV6_) {
        TIpAddress a;
        a.family = AF_INET6;
        std::memcpy(a.bytes.data(), &peer6_.sin6_addr, 16);
        return IpText(a);
    }
    return AddrText(peer_.sin_addr);
}

// In host byte order; 0 when not connected.
int TSocketBase::PeerPort() const {
    if (fd_ < 0 || !Connected()) return 0;
    return ntohs(peerV6_ ? peer6_.sin6_port : peer_.sin_port);
}

void TSocketBase::DoRead() {
    if (owner_ && owner_->OnRead) owner_->OnRead(owner_, this);
}

void TSocketBase::DoWrite() {
    if (owner_ && owner_->OnWrite) owner_->OnWrite(owner_, this);
}

// The state changes before the handler runs and even without one, so OnInfo sees the new state.
void TSocketBase::DoInfo(int code) {
    if (code == kInfoListening) state_ = TSocketState::Listening;
    if (code == kInfoClosed) state_ = TSocketState::Closed;
    if (owner_ && owner_->OnInfo) owner_->OnInfo(owner_, code, this);
}

void TSocketBase::DoDisconnect() {
    DoInfo(kInfoDisconnected);
    if (owner_ && owner_->OnDisconnect) owner_->OnDisconnect(owner_, this);
    // If a handler has closed the socket already, this Close returns at once and nothing is posted
    // twice.
    if (!StaysOpenAfterDisconnect()) Close();
}

void TSocketBase::DoConnect() {
    if (owner_ && owner_->OnConnect) owner_->OnConnect(owner_, this);
}

void TSocketBase::DoAccept() {
    if (owner_ && owner_->OnAccept) owner_->OnAccept(owner_, this);
}

void TSocketBase::DoReject() {
    if (owner_ && owner_->OnReject) owner_->OnReject(owner_, this);
}

void TSocketBase::DoTimeOut() {
    if (owner_ && owner_->OnTimeOut) owner_->OnTimeOut(owner_, this);
}

}  // namespace net
