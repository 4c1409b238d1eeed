// Taking in a client's request and opening its outbound connection.
#include "proxy/relay/Relay.h"

#include "proxy/kinds/BindWait.h"
#include "proxy/login/LoginPool.h"
#include "proxy/relay/HttpFlow.h"
#include "proxy/http/HttpMessage.h"
#include "proxy/kinds/UdpAssociation.h"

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
    }
    outbound_.clear();
}

void TRelay::Accepted(net::TSocketBase* socket) {
    auto* s = dynamic_cast<MySBufferedSocket*>(socket);
    if (!s) return;
    TSession& session = sessions_.Open(s);
    session.requestPending = true;
    s->Limiter = &limiter_;
    s->Share = ShareOf(*s);
    if (Settings.AccessLog) NoteAccepted(session, s);
    if (Settings.RequestTimeOut.count() > 0) {
        // A balancer's header came under the same clock: its time counts.
        const auto now = std::chrono::steady_clock::now();
        const bool earlier = s->TimedSince != std::chrono::steady_clock::time_point{} && s->TimedSince < now;
        session.requestClock.start = earlier ? s->TimedSince : now;
        ArmRequestClock(s, Settings.RequestTimeOut - (now - session.requestClock.start));
    }
}

void TRelay::ClientData(buffsock::TBufferedSocketBase* socket) {
    auto* s = dynamic_cast<MySBufferedSocket*>(socket);
    if (!s) return;
    SessionOf(s).kind->ClientData(*s);
}

void TRelay::PairData(MySBufferedSocket* s) {
    if (SessionOf(s).requestPending) ResumeRequestClock(s);
    // After a request taken, the same call goes on as the relay step.
    if (SessionOf(s).requestPending && !Intake(s)) return;
    Relay(s);
    FinishBroken(s);
}

intake::TSettings TRelay::IntakeSettings() {
    intake::TSettings i;
    i.socks5 = Settings.Socks5;
    i.socks4a = Settings.Socks4A;
    i.http = Settings.Http;
    i.bind = Settings.Bind;
    i.udp = Settings.Udp;
    i.logins = Settings.Logins != nullptr;
    i.upstream = [this] { return Upstream && Upstream().use; };
    return i;
}

bool TRelay::Intake(MySBufferedSocket* s) {
    // Never on a dead socket: a close's drain must not read a new request.
    // Nobody takes its input any more, so it goes; left in place it would
    // fill the read buffer and make the close fail.
    if (!s->Connected()) {
        s->PullUpReadBuffer(s->ReadCount());
        return false;
    }
    TSession& session = SessionOf(s);
    if (!session.intake) {
        if (s->ReadCount() == 0) return false;
        session.intake = intake::Choose(s->ReadData()[0], IntakeSettings());
    }
    // Each answer can nest (a reset met while sending): look again each time.
    while (session.requestPending && s->Connected()) {
        intake::TDecision d = session.intake->Take(s->ReadData(), s->ReadCount());
        switch (Carry(s, d)) {
        case TCarried::Again:
            continue;
        case TCarried::Linked:
            return true;
        case TCarried::Wait:
            return false;
        }
    }
    return false;
}

TRelay::TCarried TRelay::Carry(MySBufferedSocket* s, intake::TDecision& d, TRefusal why) {
    using A = intake::TDecision::TAction;
    if (d.taken > 0) s->PullUpReadBuffer(static_cast<uint32_t>(d.taken));
    switch (d.action) {
    case A::More:
        return TCarried::Wait;
    case A::Reply:
        s->Write(d.reply.data(), static_cast<uint32_t>(d.reply.size()));
        s->SendBuffer();
        return TCarried::Again;
    case A::Refuse:
        if (d.counted) stats_.Refused();
        if (d.counted) Account(s, nullptr, TEnd::Refused, why);
        Refuse(s, d.reply.data(), d.reply.size());
        return TCarried::Wait;
    case A::CheckLogin:
        // The answer comes back as a message; what follows waits for it.
        if (Settings.Rules || Settings.AccessLog) sessions_.Open(s).user = d.name;
        StartLoginCheck(s, d.name, d.password);
        return TCarried::Wait;
    case A::Connect:
        if (d.http == intake::TDecision::THttp::Tunnel) s->Dir.http = THttpStage::Tunnel();
        if (d.http == intake::TDecision::THttp::Forward)
            s->Dir.http = THttpStage::Forward(std::move(d.forwardHead), d.body,
                                              {d.keep, d.headRequest, THttpStage::OriginOf(d.host, d.port)});
        return OpenOutbound(s, std::to_string(d.port), d.byName ? std::string() : d.host,
                            d.byName ? d.host : std::string())
                   ? TCarried::Linked
                   : TCarried::Wait;
    case A::Associate:
        StartUdp(s, d.host, d.port);
        return TCarried::Wait;
    case A::Bind:
        StartBind(s, d.host, d.port);
        return TCarried::Wait;
    }
    return TCarried::Wait;
}

void TRelay::Refuse(MySBufferedSocket* s, const uint8_t* reply, size_t n) {
    SessionOf(s).requestPending = false;
    if (s->Connected() && n > 0) {
        s->Write(reply, static_cast<uint32_t>(n));
        s->SendBuffer();
    }
    // A waiting state's hold ends: the close reads what waits, as any does.
    s->Dir.pauses.Set(TPause::Flow, false);
    s->Close();
}

void TRelay::RefuseRequest(MySBufferedSocket* s, int sockError) {
    const std::vector<uint8_t> reply = s->Intake() ? s->Intake()->NotTried(sockError) : std::vector<uint8_t>{};
    Refuse(s, reply.data(), reply.size());
}

bool TRelay::OpenOutbound(MySBufferedSocket* s, const std::string& port, const std::string& address,
                          const std::string& host) {
    TRouted r{nullptr, route::TRules::kNone, -1, 0, {}, port, address, host};
    if (!DecideRoute(s, r)) return false;
    return OpenRouted(s, std::move(r));
}

bool TRelay::OpenRouted(MySBufferedSocket* s, TRouted r) {
    const std::string port = r.port, address = r.address, host = r.host;
    uint64_t id = nextClientId_++;
    auto owned = NewOutbound ? NewOutbound() : std::make_unique<socks::TBinarySocksClient>(loop_);
    socks::TBinarySocksClient* c = owned.get();
    outbound_[id] = Outbound{std::move(owned), false, binding_ || adopting_, {}};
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
    // A rule of the file comes before the upstream of the Chain box.
    TUpstream up = r.rule == route::TRules::kNone && Upstream ? Upstream() : TUpstream{};
    const bool via = ApplyRoute(*c, r, s);
    outbound_[id].route = std::move(r);
    // Without an upstream a destination may be IPv6: a literal, or a name's
    // IPv6 addresses beside its IPv4 ones (SOCKS4a names too: their reply
    // carries no address the client uses). The upstream is SOCKS4: IPv4.
    c->AnyFamily = !up.use && !via;
    if (up.use) {
        c->SetSocksAddress(up.host);
        c->SetSocksPort(up.port);
        c->SetUseSocks(true);
    } else if (!via) {
        // Every address tried, after any lookup; the upstream server is no
        // destination and is not asked about.
        c->CheckDestination = [this](const net::TIpAddress& a, uint16_t p) { return DestinationRefusal(a, p); };
    }
    std::string shown;
    try {
        if (up.use || via) {
            int refusal = ChainedRefusal(address, host, static_cast<uint16_t>(std::stoi(port)), shown);
            if (refusal != 0) net::RaiseSockError("Error %d (%s) connecting", refusal);
        }
        OpenOrAdopt(*c);
    } catch (const net::ESockError& e) {
        stats_.Ended(id, e.Code);
        auto it = outbound_.find(id);
        Account(s, nullptr, TEnd::Refused, e.Code == net::kErrAccess ? TRefusal::Rule : TRefusal::Connect,
                it != outbound_.end() ? &it->second.route : nullptr);
        if (it != outbound_.end()) {
            loop_.DeferDelete(std::move(it->second.client));
            outbound_.erase(it);
        }
        RefuseRequest(s, e.Code);
        return false;
    }
    auto* out = dynamic_cast<MyBufferedSocket*>(c->Socket());
    // Open can wait for a name in place: the client may be gone meanwhile.
    if (!out || !s->Connected()) {
        SessionOf(s).requestPending = false;
        c->CloseConnection();
        PostFree(c);
        return false;
    }
    TSession& session = SessionOf(s);
    if (!host.empty()) session.host = THostName{host, static_cast<uint16_t>(std::stoi(port)), shown};
    out->Link(s);
    sessions_.Attach(session, out);
    session.pairId = id;
    out->Fast = s->Fast = this;
    out->Limiter = s->Limiter = &limiter_;
    TakeShares(*s, *out);
    out->State = s->State = TPairState::Connecting;
    session.requestPending = false;
    // The request is complete: the outbound client's time-out takes over.
    session.requestClock.Cancel();
    return true;
}

// The client hears what a failed Open would have told it, and the display
// nothing, as for an Open that failed at once.
void TRelay::OpenFailed(uint64_t id, net::TSocketBase* socket, int error) {
    auto it = outbound_.find(id);
    if (it == outbound_.end()) return;
    auto* out = dynamic_cast<MyBufferedSocket*>(socket);
    if (out && out->TornDown()) return;
    MySBufferedSocket* client = out && out->Partner() ? out->Partner()->AsClient() : nullptr;
    if (out) out->State = TPairState::Gone;
    stats_.Ended(id, error);
    if (client) {
        client->Unlink();
        client->State = TPairState::Gone;
        SessionOf(client).pairId = 0;
        RefuseRequest(client, error);
    }
    PostFree(it->second.client.get());
}

}  // namespace proxy
