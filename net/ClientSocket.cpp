#include "net/ClientSocket.h"

#include "net/Resolver.h"
#include "net/SockError.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace net {

namespace {

// Refusals the system may give at once; they still complete from the loop.
bool CompletesLater(int err) {
    // Another error, such as EADDRNOTAVAIL, makes Connect close the socket and raise, unless
    // untried_ still holds an address.
    return err == ECONNREFUSED || err == ETIMEDOUT || err == ENETUNREACH || err == EHOSTUNREACH || err == ECONNRESET;
}

// Binds the handle to local before its connect to a destination of family;
// an errno, 0 when bound or skipped.
int BindLocal(int fd, const std::string& local, int family) {
    auto a = ParseIpLiteral(local);
    if (!a) return EADDRNOTAVAIL;
    if (a->family != family) return 0;
    // The port is chosen at the connect, so one source address is not
    // limited to the ports bind alone would leave it.
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_storage sa{};
    socklen_t len = ToSockaddr(*a, 0, sa);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0 ? 0 : errno;
}

std::optional<TIpAddress> FromV4(in_addr a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

}  // namespace

void TCustomClientSocket::Open(TSocketClass c) {
    if (socket_ && socket_->Connected()) throw ESockError("Socket Already opened", 0);
    StopResolving();
    untried_.clear();
    if (c != socketClass_) {
        // The Tag is read before reset() destroys the old object, so that it carries over to the
        // new one.
        int32_t tag = socket_ ? socket_->Tag : 0;
        socket_.reset();
        socketClass_ = c;
        socket_ = CreateSocket();
        socket_->Tag = tag;
    }
    TSocketBase* s = Socket();
    if (s->Connected()) RaiseSockError("", kErrIsConnected);
    auto literal = AnyFamily ? ParseIpLiteral(Address()) : std::nullopt;
    // A name's family is not known yet, so AF_INET is provisional; Connect makes a new handle if
    // the target turns out to be IPv6.
    s->CreateHandle(literal ? literal->family : AF_INET);
    s->DoInfo(kInfoSocketCreated);
    if (literal && literal->IsV6()) {
        SetTarget(*literal);
        Connect(s);
        return;
    }
    if (!LookupInPlace && AddressIsName()) {
        // The countdown cuts the lookup short, as it does a wait.
        StartTimeOut();
        try {
            lookup_ = LookupHostAside(Address(), AnyFamily);
        } catch (...) {
            // StopResolving would not end this countdown later, as lookup_ is still 0.
            StopTimeOut();
            throw;
        }
        // ResolvedLater compares this with the socket's serial and drops the answer if they
        // differ.
        lookupSerial_ = s->Serial();
        return;
    }
    // An IPv4 literal, or a name with LookupInPlace on, ends up here; Resolve gives a single IPv4
    // address, so untried_ stays empty.
    sockaddr_in sa = Resolve();
    std::memcpy(&target_, &sa, sizeof sa);
    targetLen_ = sizeof sa;
    Connect(s);
}

void TCustomClientSocket::Adopt(TSocketClass c, int fd, const sockaddr* peer, socklen_t len) {
    StopResolving();
    untried_.clear();
    if (c != socketClass_ || !socket_) {
        int32_t tag = socket_ ? socket_->Tag : 0;
        socket_.reset();
        socketClass_ = c;
        socket_ = CreateSocket();
        socket_->Tag = tag;
    }
    TSocketBase* s = Socket();
    s->Attach(fd, peer, len);
    // Connected once the completion comes, as after a connect.
    s->SetState(TSocketState::Closed);
    // CompleteConnection hands target_ to SetPeer, so the peer is kept here though no connect is
    // made; a longer len is cut to the storage.
    std::memset(&target_, 0, sizeof target_);
    targetLen_ = std::min<socklen_t>(len, sizeof target_);
    std::memcpy(&target_, peer, targetLen_);
    s->DoInfo(kInfoSocketCreated);
    unsigned mask = FD_CONNECT | FD_CLOSE;
    if (Options & csoRead) mask |= FD_READ;
    if (Options & csoWrite) mask |= FD_WRITE;
    if (Options & csoOOB) mask |= FD_OOB;
    // A connected socket is writable at once: its completion follows.
    s->Watch(mask, true, false);
}

void TCustomClientSocket::StopResolving() {
    if (lookup_ == 0) return;
    CancelLookup(lookup_);
    lookup_ = 0;
    StopTimeOut();
}

void TCustomClientSocket::LookupDone(uint64_t id, const LookupJob& job) {
    if (id != lookup_) return;
    lookup_ = 0;
    StopTimeOut();
    std::vector<TIpAddress> found = job.ips;
    if (found.empty())
        for (in_addr a : job.addrs) found.push_back(*FromV4(a));
    // With three addresses found, the first is connected to now and two wait in untried_; with
    // one, nothing waits.
    if (job.error == 0 && found.size() > 1) untried_.assign(found.begin() + 1, found.end());
    ResolvedLater(socket_.get(), job.error, found.empty() ? *FromV4(job.addr) : found.front());
}

// Acts while a lookup is outstanding. The timeout takes the error path of ResolvedLater, which
// raises before the blank address could be used.
void TCustomClientSocket::CountdownExpired() {
    if (lookup_ == 0) return;
    CancelLookup(lookup_);
    lookup_ = 0;
    ResolvedLater(socket_.get(), kErrTimedOut, TIpAddress{});
}

// The connect goes on as it would have after a wait in place.
void TCustomClientSocket::ResolvedLater(TSocketBase* s, int error, const TIpAddress& a, bool again) {
    // Closed meanwhile: cancelled, and nothing of the answer is used.
    if (!s || s->Serial() != lookupSerial_ || s->Handle() < 0 || s->State() == TSocketState::Closing) return;
    try {
        if (error != 0) RaiseSockError("Error %d (%s) finding address for host", error);
        if (again) {
            // The new handle takes the family of this address, so a failed IPv6 attempt can be
            // followed by an IPv4 one.
            s->CreateHandle(a.family);
            s->DoInfo(kInfoSocketCreated);
        }
        SetTarget(a);
        Connect(s);
    } catch (const ESockError& e) {
        if (!OnOpenFailed) throw;
        OnOpenFailed(this, s, e);
    }
}

void TCustomClientSocket::SocketClosed(uint64_t serial) {
    if (lookup_ != 0 && serial == lookupSerial_) StopResolving();
    TSockCtrl::SocketClosed(serial);
}

void TCustomClientSocket::SetTarget(const TIpAddress& a) {
    if (!a.IsV6()) {
        in_addr v4{};
        std::memcpy(&v4, a.bytes.data(), 4);
        sockaddr_in sa = ResolvedTo(v4);
        std::memcpy(&target_, &sa, sizeof sa);
        targetLen_ = sizeof sa;
        return;
    }
    targetLen_ = ToSockaddr(a, ResolvePort(), target_);
}

void TCustomClientSocket::Connect(TSocketBase* s) {
    // The handle was made before the address was known.
    int family = 0;
    socklen_t flen = sizeof family;
    if (::getsockopt(s->Handle(), SOL_SOCKET, SO_DOMAIN, &family, &flen) == 0 && family != target_.ss_family)
        s->CreateHandle(target_.ss_family);
    unsigned mask = FD_CONNECT | FD_CLOSE;
    if (Options & csoRead) mask |= FD_READ;
    if (Options & csoWrite) mask |= FD_WRITE;
    if (Options & csoOOB) mask |= FD_OOB;
    s->Watch(mask, true, false);
    try {
        StartTimeOut();
        s->DoInfo(kInfoConnecting);
        int err = 0;
        // The old platform refuses the any-address; Linux would reach this
        // host. IPv6 refuses its unspecified address and multicast too.
        const sockaddr* to = reinterpret_cast<const sockaddr*>(&target_);
        auto dest = FromSockaddr(to, targetLen_);
        // (A mapped address counts as the IPv4 address it carries.)
        static const uint8_t zero[4] = {};
        bool bad = !dest || (dest->IsV6() ? IsBadDestination(*dest) : std::memcmp(dest->bytes.data(), zero, 4) == 0);
        int refused = !bad && CheckDestination ? CheckDestination(*dest, PortOf(to, targetLen_)) : 0;
        if (bad) {
            err = EADDRNOTAVAIL;
        } else if (refused != 0) {
            err = -refused;
        } else if (!LocalAddress.empty() && (err = BindLocal(s->Handle(), LocalAddress, target_.ss_family)) != 0) {
            // Not bound: it ends as a refused connect would.
        } else if (::connect(s->Handle(), to, targetLen_) != 0) {
            err = errno;
            if (err == EINPROGRESS || err == EINTR) err = 0;
        }
        // A name's next address is tried after any failure of this one.
        // (A refusal of the check is its socket error number, negated.)
        int code = err < 0 ? -err : ErrnoToSock(err);
        if (err != 0 && ((err > 0 && CompletesLater(err)) || !untried_.empty())) {
            Loop().FailConnect(s->Registration(), code);
        } else if (err != 0) {
            s->LastError = code;
            s->Close();
            RaiseSockError("Error %d (%s) connecting", code);
        }
    } catch (...) {
        StopTimeOut();
        throw;
    }
}

void TCustomClientSocket::CloseConnection() {
    StopResolving();
    untried_.clear();
    StopTimeOut();
    if (socket_) socket_->Close();
}

void TCustomClientSocket::CompleteConnection() {
    StopTimeOut();
    TSocketBase* s = socket_.get();
    if (s->LastError != 0 && !untried_.empty() && s->Handle() >= 0 && s->State() != TSocketState::Closing) {
        // The next address of the name, on a new handle; the failed one's
        // notifications are stale with its registration.
        TIpAddress next = untried_.front();
        untried_.erase(untried_.begin());
        // Set to the current serial so that the stale-answer test in ResolvedLater lets this call
        // through.
        lookupSerial_ = s->Serial();
        ResolvedLater(s, 0, next, true);
        return;
    }
    // Reached on success and when no address is left to try; DoConnect runs for both, with
    // LastError telling them apart.
    untried_.clear();
    if (s->LastError == 0) {
        s->SetPeer(reinterpret_cast<const sockaddr*>(&target_), targetLen_);
        s->SetState(TSocketState::Connected);
        s->DoInfo(kInfoConnected);
    }
    s->DoConnect();
}

void TCustomClientSocket::Notify(int handle, unsigned event, int error) {
    if (!socket_ || socket_->Handle() < 0 || handle != socket_->Handle()) return;
    TSocketBase* s = socket_.get();
    // Stored before the switch, since CompleteConnection chooses between connected, next address
    // and failure by it.
    s->LastError = error;
    switch (event) {
    case FD_READ:
        // Completing the connection first keeps DoConnect ahead of DoRead when a read notification
        // finds the socket not yet connected.
        if (!s->Connected() && s->State() != TSocketState::Closing) CompleteConnection();
        s->DoRead();
        break;
    case FD_WRITE:
        s->DoWrite();
        break;
    case FD_CONNECT:
        if (!s->Connected()) CompleteConnection();
        break;
    case FD_CLOSE:
        if (s->Connected()) StopTimeOut();
        s->DoDisconnect();
        break;
    default:
        break;
    }
}

}  // namespace net
