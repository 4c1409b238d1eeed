// Taking in a client's request and opening its outbound connection.
#include "proxy/Relay.h"

#include "proxy/BindWait.h"
#include "proxy/LoginPool.h"
#include "proxy/HttpFlow.h"
#include "proxy/HttpMessage.h"
#include "proxy/Request.h"
#include "proxy/Socks5.h"
#include "proxy/UdpAssociation.h"
#include "socks/Socks4.h"

#include <cstring>

namespace proxy {

TRelay::TRelay(buffsock::TBinaryServer& server, net::EventLoop& loop, TProxyObserver& observer, net::RegId freeTarget)
    : server_(server), loop_(loop), observer_(observer), freeTarget_(freeTarget), relayBuf_(kPairBufferSize + 1) {
    server_.CountConnected = [this] { return ClientsHeld(); };
    server_.StillHeld = [](const net::TSocketBase* s) { return Holds(s); };
    ownTarget_ = loop_.RegisterTarget(this);
}

TRelay::~TRelay() {
    // The checks running end first; answers posted after are dropped with
    // the target.
    loginPool_.reset();
    if (idleTimer_) loop_.CancelTimer(idleTimer_);
    idle_.reset();  // the sockets that outlive it leave it first
    loop_.UnregisterTarget(ownTarget_);
    // The server's sockets may outlive the relay: none keeps a way to it.
    server_.CountConnected = nullptr;
    server_.StillHeld = nullptr;
    for (int32_t i = 0; i < server_.ClientCount(); ++i) {
        if (auto* s = dynamic_cast<MyBufferedSocket*>(server_.Clients(i))) {
            s->Fast = nullptr;
            s->Limiter = nullptr;
        }
        if (auto* s = dynamic_cast<MySBufferedSocket*>(server_.Clients(i))) s->RequestClock.Cancel();
    }
    outbound_.clear();
}

void TRelay::Accepted(net::TSocketBase* socket) {
    auto* s = dynamic_cast<MySBufferedSocket*>(socket);
    if (!s) return;
    s->RequestPending = true;
    s->Limiter = &limiter_;
    if (Settings.RequestTimeOut.count() > 0) {
        // A balancer's header came under the same clock: its time counts.
        const auto now = std::chrono::steady_clock::now();
        const bool earlier = s->TimedSince != std::chrono::steady_clock::time_point{} && s->TimedSince < now;
        s->RequestClock.start = earlier ? s->TimedSince : now;
        ArmRequestClock(s, Settings.RequestTimeOut - (now - s->RequestClock.start));
    }
}

void TRelay::ClientData(buffsock::TBufferedSocketBase* socket) {
    auto* s = dynamic_cast<MySBufferedSocket*>(socket);
    if (!s) return;
    // A BIND's client waits for the peer; what it sends waits with it.
    if (s->BindId) return;
    if (s->UdpId) {
        // The control connection of an association carries nothing.
        s->PullUpReadBuffer(s->ReadCount());
        return;
    }
    if (s->RequestPending) ResumeRequestClock(s);
    // After a request taken, the same call goes on as the relay step.
    if (s->RequestPending && !Intake(s)) return;
    Relay(s);
    FinishBroken(s);
}

bool TRelay::Intake(MySBufferedSocket* s) {
    // Never on a dead socket: a close's drain must not read a new request.
    // Nobody takes its input any more, so it goes; left in place it would
    // fill the read buffer and make the close fail.
    if (!s->Connected()) {
        s->PullUpReadBuffer(s->ReadCount());
        return false;
    }
    if (s->NameTail) return IntakeName(s);
    if (Settings.Http && !s->Http && s->Socks5 == TSocks5Stage::None && s->ReadCount() > 0) {
        // Every HTTP method begins with a letter, and an empty line may come
        // ahead of it (RFC 9112, 2.2); SOCKS begins with its version.
        const uint8_t first = s->ReadData()[0];
        const uint8_t c = first | 0x20;
        if ((c >= 'a' && c <= 'z') || first == '\r' || first == '\n') s->Http = std::make_unique<THttpFlow>();
    }
    if (s->Http) return IntakeHttp(s);
    if (s->Socks5 == TSocks5Stage::None && Settings.Socks5 && s->ReadCount() > 0 && s->ReadData()[0] == socks5::kVersion)
        s->Socks5 = TSocks5Stage::Greeting;
    if (s->Socks5 != TSocks5Stage::None) return Intake5(s);
    if (Settings.Bind && s->ReadCount() > 1 && s->ReadData()[0] == socks::kVersion && s->ReadData()[1] == socks::kBind)
        return IntakeBind4(s);
    TRequest req = ParseRequest(s->ReadData(), s->ReadCount());
    if (req.kind == TRequest::TKind::Incomplete) return false;
    if (req.kind == TRequest::TKind::Connect && Settings.Logins) {
        // Version 4 (and 4a) carries no password.
        s->PullUpReadBuffer(req.consumed);
        auto reply = socks::Reply(socks::kRejected, req.portAndAddr);
        stats_.Refused();
        Refuse(s, reply.data(), reply.size());
        return false;
    }
    if (req.kind == TRequest::TKind::Connect && Settings.Socks4A && IsSocks4a(s->ReadData())) {
        std::memcpy(s->RequestHead, s->ReadData(), sizeof s->RequestHead);
        s->PullUpReadBuffer(req.consumed);
        s->NameTail = std::make_unique<Socks4aTail>();
        return IntakeName(s);
    }
    s->PullUpReadBuffer(req.consumed);
    if (req.kind == TRequest::TKind::Refused) {
        stats_.Refused();
        s->RequestPending = false;
        s->Close();
        return false;
    }
    if (!OpenOutbound(s, req.port, req.address, req.portAndAddr, "")) return false;
    // The user id as far as it came with the request, up to its zero; a
    // rest that comes later is the client's data, as for any peer, and
    // nothing waits for a zero that may never come.
    const void* zero = std::memchr(s->ReadData(), 0, s->ReadCount());
    s->PullUpReadBuffer(zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - s->ReadData()) + 1
                             : s->ReadCount());
    return true;
}

void TRelay::Refuse(MySBufferedSocket* s, const uint8_t* reply, size_t n) {
    s->RequestPending = false;
    if (s->Connected() && n > 0) {
        s->Write(reply, static_cast<uint32_t>(n));
        s->SendBuffer();
    }
    // A waiting state's hold ends: the close reads what waits, as any does.
    s->Dir.pauses.Set(TPause::Flow, false);
    s->Close();
}

bool TRelay::IntakeName(MySBufferedSocket* s) {
    // Taken out of the buffer as it comes: a long user id never fills it.
    while (s->NameTail->Result() == Socks4aTail::State::More && s->ReadCount() > 0)
        s->PullUpReadBuffer(static_cast<uint32_t>(s->NameTail->Feed(s->ReadData(), s->ReadCount())));
    Socks4aTail::State state = s->NameTail->Result();
    if (state == Socks4aTail::State::More) return false;
    std::string name = s->NameTail->Name();
    s->NameTail.reset();
    if (state == Socks4aTail::State::Bad) {
        stats_.Refused();
        RefuseRequest(s, s->RequestHead + 2);
        return false;
    }
    const uint8_t* h = s->RequestHead;
    return OpenOutbound(s, std::to_string((h[2] << 8) | h[3]), "", h + 2, name);
}

void TRelay::RefuseRequest(MySBufferedSocket* s, const uint8_t* portAndAddr) {
    auto reply = socks::Reply(socks::kRejected, portAndAddr);
    s->RequestPending = false;
    if (s->Connected()) {
        s->Write(reply.data(), static_cast<uint32_t>(reply.size()));
        s->SendBuffer();
    }
    // A waiting state's hold ends: the close reads what waits, as any does.
    s->Dir.pauses.Set(TPause::Flow, false);
    s->Close();
}

bool TRelay::OpenOutbound(MySBufferedSocket* s, const std::string& port, const std::string& address,
                          const uint8_t* portAndAddr, const std::string& host) {
    uint64_t id = nextClientId_++;
    auto owned = NewOutbound ? NewOutbound() : std::make_unique<socks::TBinarySocksClient>(loop_);
    socks::TBinarySocksClient* c = owned.get();
    outbound_[id] = Outbound{std::move(owned), false, {}, binding_ || adopting_};
    if (portAndAddr) std::memcpy(outbound_[id].portAndAddr, portAndAddr, 6);
    c->SetPort(port);
    c->SetProtocol("tcp");
    if (host.empty()) {
        c->SetAddress(address);
    } else {
        // Through an upstream server the name is the upstream's to resolve.
        c->SetSocks4A(true);
        c->SetAddress(host);
    }
    if (BindOutbound) {
        BindOutbound(*c);
    } else {
        c->OnConnect = [this](net::TSockCtrl* sender, net::TSocketBase* sock) { OutboundConnected(sender, sock); };
        c->OnDisconnect = [this](net::TSockCtrl* sender, net::TSocketBase* sock) { OutboundClosed(sender, sock); };
        c->OnRead = [this](net::TSockCtrl*, net::TSocketBase* sock) {
            OutboundData(dynamic_cast<buffsock::TBufferedSocketBase*>(sock));
        };
        c->OnWrite = [this](net::TSockCtrl*, net::TSocketBase* sock) { Writable(sock); };
        c->OnReadBufferFull = [this](buffsock::TBufferedSocketBase* sock) { OutboundData(sock); };
        c->OnSocksFailed = [this](net::TSockCtrl* sender, net::TSocketBase* sock) { OutboundFailed(sender, sock); };
    }
    // Names (the upstream server's, a SOCKS4a destination's) are looked up
    // beside the relay; what Open would have raised after it comes here.
    c->LookupInPlace = false;
    c->OnOpenFailed = [this, id](net::TSockCtrl*, net::TSocketBase* sock, const net::ESockError& e) {
        OpenFailed(id, sock, e.Code);
    };
    // A client whose free waits for its socket's flush is freed once closed.
    c->OnInfo = [this, id](net::TSockCtrl*, int code, net::TSocketBase*) {
        auto it = outbound_.find(id);
        if (code == net::kInfoClosed && it != outbound_.end() && it->second.freeRequested)
            loop_.PostMessage(freeTarget_, WM_FREECLIENT, kFreeClientTag, static_cast<intptr_t>(id));
    };
    stats_.Requested(id);
    c->SetTimeOut(kOutboundTimeOut);
    c->ReadBufferSize = kPairBufferSize;
    c->WriteBufferSize = kPairBufferSize;
    TUpstream up = Upstream ? Upstream() : TUpstream{};
    // Without an upstream a destination may be IPv6: a literal, or a name's
    // IPv6 addresses beside its IPv4 ones (SOCKS4a names too: their reply
    // carries no address the client uses). The upstream is SOCKS4: IPv4.
    c->AnyFamily = !up.use;
    if (up.use) {
        c->SetSocksAddress(up.host);
        c->SetSocksPort(up.port);
        c->SetUseSocks(true);
    } else {
        // Every address tried, after any lookup; the upstream server is no
        // destination and is not asked about.
        c->CheckDestination = [this](const net::TIpAddress& a, uint16_t p) { return DestinationRefusal(a, p); };
    }
    std::string shown;
    try {
        if (up.use) {
            int refusal = ChainedRefusal(address, host, static_cast<uint16_t>(std::stoi(port)), shown);
            if (refusal != 0) net::RaiseSockError("Error %d (%s) connecting", refusal);
        }
        OpenOrAdopt(*c);
    } catch (const net::ESockError& e) {
        stats_.Ended(id, e.Code);
        auto it = outbound_.find(id);
        if (it != outbound_.end()) {
            loop_.DeferDelete(std::move(it->second.client));
            outbound_.erase(it);
        }
        if (IsHttp(s)) {
            AnswerHttp(s, http::StatusFor(e.Code));
        } else if (s->Socks5 != TSocks5Stage::None) {
            auto reply = socks5::Reply(socks5::ReplyCodeFor(e.Code));
            Refuse(s, reply.data(), reply.size());
        } else {
            RefuseRequest(s, portAndAddr);
        }
        return false;
    }
    auto* out = dynamic_cast<MyBufferedSocket*>(c->Socket());
    // Open can wait for a name in place: the client may be gone meanwhile.
    if (!out || !s->Connected()) {
        s->RequestPending = false;
        c->CloseConnection();
        PostFree(c);
        return false;
    }
    if (!host.empty()) {
        out->HostName = host;
        out->HostPort = static_cast<uint16_t>(std::stoi(port));
        out->HostAddress = shown;
    }
    out->Link(s);
    out->PairId = s->PairId = id;
    out->Fast = s->Fast = this;
    out->Limiter = s->Limiter = &limiter_;
    out->State = s->State = TPairState::Connecting;
    s->RequestPending = false;
    // The request is complete: the outbound client's time-out takes over.
    s->RequestClock.Cancel();
    return true;
}

// The client hears what a failed Open would have told it, and the display
// nothing, as for an Open that failed at once.
void TRelay::OpenFailed(uint64_t id, net::TSocketBase* socket, int error) {
    auto it = outbound_.find(id);
    if (it == outbound_.end()) return;
    auto* out = dynamic_cast<MyBufferedSocket*>(socket);
    if (out && out->TornDown()) return;
    auto* client = out ? dynamic_cast<MySBufferedSocket*>(out->Partner()) : nullptr;
    if (out) out->State = TPairState::Gone;
    stats_.Ended(id, error);
    uint8_t portAndAddr[6];
    std::memcpy(portAndAddr, it->second.portAndAddr, sizeof portAndAddr);
    if (client) {
        client->Unlink();
        client->State = TPairState::Gone;
        client->PairId = 0;
        if (IsHttp(client)) {
            AnswerHttp(client, http::StatusFor(error));
        } else if (client->Socks5 != TSocks5Stage::None) {
            auto reply = socks5::Reply(socks5::ReplyCodeFor(error));
            Refuse(client, reply.data(), reply.size());
        } else {
            RefuseRequest(client, portAndAddr);
        }
    }
    PostFree(it->second.client.get());
}

}  // namespace proxy
