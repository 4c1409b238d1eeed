#include "net/ServerSocket.h"

#include "net/Address.h"
#include "net/Resolver.h"
#include "net/SockError.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

namespace {

// A socket the server let go of, freed when the loop is back at its top.
struct RetiredSocket : Deferred {
    explicit RetiredSocket(std::unique_ptr<TSocketBase> s) : socket(std::move(s)) {}
    std::unique_ptr<TSocketBase> socket;
};

// What a failed accept says about the listener. accept(2) passes on errors
// of the new connection (resets, network errors, protocol and firewall
// refusals) and may add new ones: any error that is not about the queue,
// resources or the listener itself loses only that one connection.
enum class AcceptFailure { QueueEmpty, OutOfResources, ListenerBroken, ConnectionLost };

AcceptFailure ClassifyAcceptError(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) return AcceptFailure::QueueEmpty;
    switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::OutOfResources;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
        return AcceptFailure::ListenerBroken;
    default:
        return AcceptFailure::ConnectionLost;
    }
}

}  // namespace

TCustomBasicServerSocket::~TCustomBasicServerSocket() {
    DropWaiting();
    for (const auto& [serial, a] : admitting_) EndHeaderWait(*a);
    admitting_.clear();
    lookups_.clear();
    for (Client& c : clients_) Leave(c);
    index_.clear();
    clients_.clear();
}

void TCustomBasicServerSocket::Leave(Client& c) {
    if (Held) Held->fetch_sub(1, std::memory_order_relaxed);
    if (!SharedCount) return;
    if (!c.givenBack) SharedCount->fetch_sub(1, std::memory_order_relaxed);
    c.givenBack = true;
}

TCustomBasicServerSocket::ClientList::iterator TCustomBasicServerSocket::Find(uint64_t serial) {
    auto it = index_.find(serial);
    return it == index_.end() ? clients_.end() : it->second;
}

bool TCustomBasicServerSocket::Lists(const TSocketBase* s) const {
    if (!s) return false;
    auto it = index_.find(s->Serial());
    return it != index_.end() && it->second->socket.get() == s;
}

TSocketBase* TCustomBasicServerSocket::Clients(int32_t index) const {
    if (index < 0 || index >= ClientCount()) throw std::out_of_range("TCustomBasicServerSocket::Clients");
    if (cursorAt_ < 0 || index < cursorAt_ / 2) {
        cursor_ = clients_.cbegin();
        cursorAt_ = 0;
    }
    while (cursorAt_ < index) ++cursor_, ++cursorAt_;
    while (cursorAt_ > index) --cursor_, --cursorAt_;
    return cursor_->socket.get();
}

void TCustomBasicServerSocket::CountMayChange(TSocketBase* s) {
    auto it = Find(s->Serial());
    if (it == clients_.end() || it->socket.get() != s || it->suspect || it->stopped) return;
    it->suspect = true;
    // An owner that never counts leaves the serials of clients gone since:
    // they are dropped once they outnumber the list.
    if (suspects_.size() >= 64 && suspects_.size() >= 2 * clients_.size())
        std::erase_if(suspects_, [this](uint64_t serial) { return Find(serial) == clients_.end(); });
    suspects_.push_back(s->Serial());
}

void TCustomBasicServerSocket::SettleSuspects() {
    size_t kept = 0;
    for (size_t i = 0; i < suspects_.size(); ++i) {
        auto it = Find(suspects_[i]);
        if (it == clients_.end()) continue;
        const TSocketBase* s = it->socket.get();
        if (StillHeld ? StillHeld(s) : s->Handle() >= 0) {
            suspects_[kept++] = suspects_[i];  // asked again at the next count
            continue;
        }
        it->suspect = false;
        it->stopped = true;
        ++stopped_;
        if (SharedCount && !it->givenBack) toGiveBack_.push_back(suspects_[i]);
    }
    suspects_.resize(kept);
}

int32_t TCustomBasicServerSocket::HeldCount() {
    SettleSuspects();
    return ClientCount() - stopped_;
}

void TCustomBasicServerSocket::GiveBackIdle() {
    if (!SharedCount || !StillHeld) return;
    SettleSuspects();
    for (uint64_t serial : toGiveBack_) {
        auto it = Find(serial);
        if (it == clients_.end() || it->givenBack) continue;
        it->givenBack = true;
        SharedCount->fetch_sub(1, std::memory_order_relaxed);
    }
    toGiveBack_.clear();
}

void TCustomBasicServerSocket::Retire(std::unique_ptr<TSocketBase> s) {
    if (s) Loop().DeferDelete(std::make_unique<RetiredSocket>(std::move(s)));
}

void TCustomBasicServerSocket::Listen(TSocketClass c) {
    socketClass_ = c;
    // Made directly, not through CreateSocket: no buffer events, own sizes.
    Retire(std::move(socket_));
    socket_ = c(this);
    TSocketBase* s = socket_.get();
    // An IPv6 literal listens on IPv6; "::" takes IPv4 clients too.
    auto v6 = ParseListenAddress(Address());
    if (v6 && !v6->IsV6()) v6.reset();
    s->CreateHandle(v6 ? AF_INET6 : AF_INET);
    listenV6_ = v6.has_value();
    sockaddr_storage sa{};
    socklen_t saLen;
    if (v6) {
        int only = IsDualStack(*v6) ? 0 : 1;
        setsockopt(s->Handle(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        saLen = ToSockaddr(*v6, ResolvePort(), sa);
    } else {
        sockaddr_in sa4 = Resolve();
        std::memcpy(&sa, &sa4, sizeof sa4);
        saLen = sizeof sa4;
    }
    int one = 1;
    setsockopt(s->Handle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s->Handle(), reinterpret_cast<sockaddr*>(&sa), saLen) != 0) {
        int code = ErrnoToSock(errno);
        s->LastError = code;
        s->Close();
        RaiseSockError("Error %d (%s) Binding Socket", code);
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(s->Handle(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        int code = ErrnoToSock(errno);
        s->LastError = code;
        s->Close();
        RaiseSockError("Error %d (%s) calling getsockname", code);
    }
    SetPort(std::to_string(PortOf(reinterpret_cast<sockaddr*>(&bound), len)));
    s->Watch(FD_ACCEPT | FD_CLOSE, false, true);
    if (::listen(s->Handle(), QueueLength) != 0) {
        int code = ErrnoToSock(errno);
        s->LastError = code;
        s->Close();
        RaiseSockError("Error %d (%s) listining", code);
    }
    s->DoInfo(kInfoListening);
}

void TCustomBasicServerSocket::CloseListener() {
    StopTimeOut();
    DropWaiting();  // refused, as the clients still in the queue are
    if (socket_) socket_->Close();
}

void TCustomBasicServerSocket::CloseAll() {
    // Close can run handlers that change the list: go over a snapshot.
    std::vector<uint64_t> serials;
    serials.reserve(clients_.size());
    for (const Client& c : clients_) serials.push_back(c.socket->Serial());
    for (uint64_t serial : serials) {
        auto it = Find(serial);
        if (it != clients_.end()) it->socket->Close();
    }
    // Admissions still waiting end refused: their lookups are dropped.
    for (uint64_t serial : serials)
        if (auto a = TakeAdmission(serial)) Finish(std::move(a), false);
    ClientList gone;
    gone.swap(clients_);
    index_.clear();
    suspects_.clear();
    toGiveBack_.clear();
    stopped_ = 0;
    cursorAt_ = -1;
    for (Client& c : gone) Leave(c);
    for (Client& c : gone) Retire(std::move(c.socket));
    CloseListener();
}

void TCustomBasicServerSocket::SocketClosed(uint64_t serial) {
    if (socket_ && socket_->Serial() == serial) return;
    if (Find(serial) == clients_.end()) return;
    // Closed while its admission waited: it ends refused.
    if (auto a = TakeAdmission(serial)) Finish(std::move(a), false);
    auto it = Find(serial);
    if (it == clients_.end()) return;
    std::unique_ptr<TSocketBase> s = std::move(it->socket);
    Leave(*it);
    if (it->stopped) --stopped_;
    index_.erase(serial);
    clients_.erase(it);
    cursorAt_ = -1;
    Retire(std::move(s));
}

bool TCustomBasicServerSocket::IsHostListed(const std::string& address) {
    in_addr a{};
    bool v4 = inet_aton(address.c_str(), &a) != 0;
    sockaddr_in peer{};
    peer.sin_addr = a;
    // An admission uses the list as it was when it began.
    std::vector<std::string> entries = current_ ? current_->entries : RestrictedHosts;
    // IPv6 clients have no reverse lookup yet: no name.
    return HostListed(entries, address, [&] { return v4 ? ReverseName(peer) : std::string(); });
}

// During an admission the name comes from its lookup beside the loop: one
// per admission, however many name entries ask for it. Elsewhere it is
// waited for in place.
std::string TCustomBasicServerSocket::ReverseName(const sockaddr_in& peer) {
    if (current_) {
        if (!current_->nameKnown) current_->nameNeeded = true;
        return current_->name;
    }
    std::string name;
    try {
        if (LookupAddr(peer.sin_addr, name) != 0) name.clear();
    } catch (const ESockError&) {
        name.clear();
    }
    return name;
}

void TCustomBasicServerSocket::Accept() {
    if (!socket_ || socket_->Handle() < 0) return;
    RegId listenReg = socket_->Registration();
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = AcceptAny(socket_->Handle(), peer, peerLen);
    if (fd < 0) {
        int err = errno;
        AcceptFailure failure = ClassifyAcceptError(err);
        if (failure == AcceptFailure::ConnectionLost) {
            // Only that connection is gone; the ones behind it gave their
            // edge already, so the next pass accepts them.
            Loop().ReceiveAttempted(listenReg, 1, 1);
            return;
        }
        Loop().ReceiveAttempted(listenReg, -1, 1);
        // Out of descriptors or memory: the socket stays readable, so leave
        // it unwatched for a moment instead of spinning.
        if (failure == AcceptFailure::OutOfResources)
            Loop().PauseAccept(listenReg, std::chrono::milliseconds(100));
        return;
    }
    Loop().ReceiveAttempted(listenReg, 1, 1);
    const sockaddr* from = reinterpret_cast<sockaddr*>(&peer);
    if (HandOver && SharedCount) {
        if (LimitWait.count() <= 0) {
            Place(fd, from, peerLen, true);
            return;
        }
        // Behind one that waits, a client waits too: places go in order. A
        // flood waits no deeper than the limit, or it would hold
        // descriptors without end.
        const size_t deepest = static_cast<size_t>(std::max<int32_t>(MaxConnections, 1));
        if (waiting_.size() >= deepest) RetryWaiting();
        if (waiting_.size() >= deepest) {
            Place(fd, from, peerLen, true);
            return;
        }
        if (waiting_.empty() && Place(fd, from, peerLen, false)) return;
        Waiting w;
        w.fd = fd;
        w.peer = peer;
        w.len = peerLen;
        w.until = std::chrono::steady_clock::now() + LimitWait;
        waiting_.push_back(w);
        if (!waitTimer_) waitTimer_ = Loop().AddTimer(std::chrono::milliseconds(5), true, [this] { RetryWaiting(); });
        return;
    }
    Adopt(fd, from, peerLen);
}

bool TCustomBasicServerSocket::Place(int fd, const sockaddr* peer, socklen_t len, bool last) {
    // Counted here, in the order of accepting: the limit admits exactly the
    // first clients, whichever loop takes each of them.
    GiveBackIdle();
    const int32_t count = SharedCount->fetch_add(1, std::memory_order_relaxed) + 1;
    if (count > MaxConnections && !last) {
        SharedCount->fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    if (count <= MaxConnections && HandOver(fd, peer, len, count)) return true;
    if (Held) Held->fetch_add(1, std::memory_order_relaxed);
    AdoptCounted(fd, peer, len, count);  // beyond the limit: refused
    return true;
}

void TCustomBasicServerSocket::RetryWaiting() {
    while (!waiting_.empty()) {
        Waiting w = waiting_.front();
        waiting_.pop_front();
        if (!Place(w.fd, reinterpret_cast<const sockaddr*>(&w.peer), w.len,
                   std::chrono::steady_clock::now() >= w.until)) {
            waiting_.push_front(w);
            break;
        }
    }
    if (waiting_.empty() && waitTimer_) {
        Loop().CancelTimer(waitTimer_);
        waitTimer_ = 0;
    }
}

void TCustomBasicServerSocket::DropWaiting() {
    for (const Waiting& w : waiting_) ::close(w.fd);
    waiting_.clear();
    if (waitTimer_) Loop().CancelTimer(waitTimer_);
    waitTimer_ = 0;
}

int TCustomBasicServerSocket::AcceptHandle(int listener, sockaddr_in& peer) {
    socklen_t len = sizeof peer;
    return ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int TCustomBasicServerSocket::AcceptAny(int listener, sockaddr_storage& peer, socklen_t& len) {
    // An IPv4 listener goes through the overridable accept.
    if (!listenV6_) {
        sockaddr_in p4{};
        int fd = AcceptHandle(listener, p4);
        std::memcpy(&peer, &p4, sizeof p4);
        len = sizeof p4;
        return fd;
    }
    len = sizeof peer;
    return ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void TCustomBasicServerSocket::Adopt(int fd, const sockaddr_in& peer) {
    Adopt(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

void TCustomBasicServerSocket::Adopt(int fd, const sockaddr* peer, socklen_t len) {
    Take(fd, peer, len, std::nullopt);
}

void TCustomBasicServerSocket::AdoptCounted(int fd, const sockaddr* peer, socklen_t len, int32_t count) {
    Take(fd, peer, len, count);
}

void TCustomBasicServerSocket::Take(int fd, const sockaddr* peer, socklen_t len, std::optional<int32_t> counted) {
    std::unique_ptr<TSocketBase> owned;
    try {
        owned = CreateSocket();
    } catch (...) {
        ::close(fd);
        if (counted && SharedCount) SharedCount->fetch_sub(1, std::memory_order_relaxed);
        if (counted && Held) Held->fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
    if (!counted && Held) Held->fetch_add(1, std::memory_order_relaxed);
    TSocketBase* s = owned.get();
    s->Attach(fd, peer, len);
    clients_.push_back(Client{std::move(owned)});
    index_.emplace(s->Serial(), std::prev(clients_.end()));
    // Across loops the shared count is exact but counts every socket in a
    // list; on one loop the owner may count only what is really connected.
    GiveBackIdle();
    const int32_t count = counted          ? *counted
                          : SharedCount    ? SharedCount->fetch_add(1, std::memory_order_relaxed) + 1
                          : CountConnected ? CountConnected()
                                           : ClientCount();
    unsigned mask = FD_CLOSE;
    if (ClientOptions & csoRead) mask |= FD_READ;
    if (ClientOptions & csoWrite) mask |= FD_WRITE;
    if (ClientOptions & csoOOB) mask |= FD_OOB;
    s->Watch(mask, false, false);
    auto a = std::make_unique<Admission>();
    a->serial = s->Serial();
    a->socket = s;
    if (count > MaxConnections) {
        s->RefusedOverLimit = true;
        Finish(std::move(a), false);
        return;
    }
    // Admission works on the settings as they were when it began.
    a->mode = Restriction;
    a->reverseDns = AllowOnlyIfReverseDNS;
    a->entries = RestrictedHosts;
    if (HeaderFrom && NewHeaderReader && HeaderFrom(peer, len)) {
        // Decided once the header has named the client; its read follows.
        a->headerPending = true;
        a->header = NewHeaderReader();
        s->TimedSince = std::chrono::steady_clock::now();
        if (HeaderTimeOut.count() > 0) {
            const uint64_t serial = a->serial;
            a->headerTimer = Loop().AddTimer(HeaderTimeOut, false, [this, serial] { HeaderTimedOut(serial); });
        }
        AddAdmission(std::move(a));
        return;
    }
    GoOn(std::move(a));
}

void TCustomBasicServerSocket::ReadHeader(Admission& a) {
    TSocketBase* s = a.socket;
    const uint64_t serial = a.serial;
    THeaderReader& reader = *a.header;
    // Peeked, and only the header's own bytes taken: what follows it stays
    // for the client's reads. A header cut short is taken whole, so the
    // next receive meets the end or the reset behind it.
    uint8_t buf[2048];
    for (;;) {
        ssize_t n = ::recv(s->Handle(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Loop().ReceiveAttempted(s->Registration(), -1, sizeof buf);
            return;
        }
        // The end, or a reset, before the header was whole.
        if (n <= 0) {
            Finish(TakeAdmission(serial), false);
            return;
        }
        const size_t took = reader.Take(buf, static_cast<size_t>(n));
        if (reader.State() == THeaderReader::TState::Invalid || took == 0) {
            Finish(TakeAdmission(serial), false);
            return;
        }
        ssize_t got;
        do got = ::recv(s->Handle(), buf, took, MSG_DONTWAIT);
        while (got < 0 && errno == EINTR);
        if (got < 0 || static_cast<size_t>(got) != took) {
            Finish(TakeAdmission(serial), false);
            return;
        }
        if (reader.State() == THeaderReader::TState::Done) break;
    }
    // What follows the header is the client's: it notifies in its turn.
    Loop().ReceiveAttempted(s->Registration(), 1, 1);
    sockaddr_storage peer{};
    socklen_t peerLen = 0;
    if (reader.Peer(peer, peerLen)) s->SetPeer(reinterpret_cast<const sockaddr*>(&peer), peerLen);
    std::unique_ptr<Admission> owned = TakeAdmission(serial);
    if (!owned) return;
    owned->headerPending = false;
    GoOn(std::move(owned));
}

void TCustomBasicServerSocket::HeaderTimedOut(uint64_t serial) {
    auto it = admitting_.find(serial);
    if (it == admitting_.end() || !it->second->headerPending) return;
    it->second->headerTimer = 0;  // fired: nothing to cancel
    Finish(TakeAdmission(serial), false);
}

void TCustomBasicServerSocket::EndHeaderWait(Admission& a) {
    if (a.headerTimer) Loop().CancelTimer(a.headerTimer);
    a.headerTimer = 0;
    a.header.reset();
}

TCustomBasicServerSocket::Verdict TCustomBasicServerSocket::Decide(Admission& a) {
    if (a.reverseDns) {
        // IPv6 clients have no reverse lookup yet: no name.
        if (a.socket->PeerIsV6()) return Verdict::Refuse;
        if (!a.nameKnown) return Verdict::NeedName;
        if (a.name.empty()) return Verdict::Refuse;
    }
    a.nameNeeded = false;
    current_ = &a;
    struct Done {
        Admission*& c;
        ~Done() { c = nullptr; }
    } done{current_};
    // Through the virtual rule, so that a subclass's matching is used.
    // An IPv6 client is matched by its compressed address.
    bool listed = IsHostListed(a.socket->PeerIsV6() ? a.socket->PeerAddress() : AddrText(a.socket->Peer().sin_addr));
    // Without the name only a match is certain: a name entry may still match.
    if (!listed && a.nameNeeded && !a.nameKnown) return Verdict::NeedName;
    return (a.mode == hrDeny ? !listed : listed) ? Verdict::Admit : Verdict::Refuse;
}

void TCustomBasicServerSocket::GoOn(std::unique_ptr<Admission> a) {
    Verdict v = Decide(*a);
    if (v != Verdict::NeedName) {
        Finish(std::move(a), v == Verdict::Admit);
        return;
    }
    try {
        a->lookup = LookupAddrAside(a->socket->Peer().sin_addr);
    } catch (const ESockError&) {
        // No lookup, no name: decided without it.
        a->nameKnown = true;
        a->name.clear();
        v = Decide(*a);
        Finish(std::move(a), v == Verdict::Admit);
        return;
    }
    AddAdmission(std::move(a));
}

void TCustomBasicServerSocket::AddAdmission(std::unique_ptr<Admission> a) {
    if (a->lookup) lookups_.emplace(a->lookup, a->serial);
    const uint64_t serial = a->serial;
    admitting_[serial] = std::move(a);
}

void TCustomBasicServerSocket::LookupDone(uint64_t id, const LookupJob& job) {
    auto l = lookups_.find(id);
    if (l == lookups_.end()) return;
    auto it = admitting_.find(l->second);
    lookups_.erase(l);
    if (it == admitting_.end() || it->second->lookup != id) return;
    std::unique_ptr<Admission> a = std::move(it->second);
    admitting_.erase(it);
    a->lookup = 0;
    a->nameKnown = true;
    a->name = job.error == 0 ? job.name : std::string();
    GoOn(std::move(a));
}

std::unique_ptr<TCustomBasicServerSocket::Admission> TCustomBasicServerSocket::TakeAdmission(uint64_t serial) {
    if (admitting_.empty()) return nullptr;
    auto it = admitting_.find(serial);
    if (it == admitting_.end()) return nullptr;
    std::unique_ptr<Admission> a = std::move(it->second);
    admitting_.erase(it);
    if (a->lookup) {
        lookups_.erase(a->lookup);
        CancelLookup(a->lookup);
    }
    EndHeaderWait(*a);
    return a;
}

void TCustomBasicServerSocket::Finish(std::unique_ptr<Admission> a, bool admitted) {
    // Retired sockets are freed only at the top of the loop, so the socket
    // is still valid here even if it was closed meanwhile.
    TSocketBase* s = a->socket;
    if (admitted && s->Handle() >= 0) {
        s->DoInfo(kInfoAdmitted);
        s->DoAccept();
        // What came while it waited follows, from the loop and in order.
        if (s->Handle() >= 0)
            for (auto [event, error] : a->held) Loop().PostSocketNotify(s->Registration(), event, error);
    } else {
        s->DoInfo(kInfoRefused);
        s->DoReject();
        s->Close();
    }
}

void TCustomBasicServerSocket::Notify(int handle, unsigned event, int error) {
    // Only a caller outside the loop names a socket by its handle.
    if (socket_ && handle == socket_->Handle() && handle >= 0) {
        NotifyFrom(socket_.get(), handle, event, error);
        return;
    }
    for (Client& c : clients_)
        if (c.socket->Handle() == handle && handle >= 0) {
            NotifyFrom(c.socket.get(), handle, event, error);
            return;
        }
    if (OnInfo) OnInfo(this, kInfoStray, nullptr);
}

void TCustomBasicServerSocket::NotifyFrom(TSocketBase* s, int handle, unsigned event, int error) {
    if (s == socket_.get()) {
        if (event == FD_ACCEPT && handle >= 0) Accept();
        return;
    }
    if (handle < 0 || !Lists(s)) {
        if (OnInfo) OnInfo(this, kInfoStray, nullptr);
        return;
    }
    Admission* waiting = nullptr;
    if (!admitting_.empty()) {
        auto it = admitting_.find(s->Serial());
        if (it != admitting_.end()) waiting = it->second.get();
    }
    if (waiting && waiting->headerPending && event == FD_READ) {
        ReadHeader(*waiting);
        return;
    }
    if (waiting) {
        // A client that leaves while its name is looked up is refused. A
        // reset shows first as a read, behind which its close would wait.
        char c;
        bool gone = event == FD_CLOSE ||
                    (event == FD_READ && ::recv(handle, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == ECONNRESET);
        if (gone) Finish(TakeAdmission(s->Serial()), false);
        else waiting->held.emplace_back(event, error);
        return;
    }
    s->LastError = error;
    switch (event) {
    case FD_READ:
        s->DoRead();
        break;
    case FD_WRITE:
        s->DoWrite();
        break;
    case FD_CLOSE:
        if (s->Connected()) {
            StopTimeOut();
            s->DoDisconnect();
        }
        break;
    default:
        break;
    }
}

}  // namespace net
