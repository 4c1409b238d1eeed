// Taking in a client's request and opening its outbound connection.
#include "proxy/Relay.h"

#include "proxy/Request.h"
#include "proxy/Socks5.h"
#include "socks/Socks4.h"

namespace proxy {

TRelay::TRelay(buffsock::TBinaryServer& server, net::EventLoop& loop, TProxyObserver& observer, net::RegId freeTarget)
    : server_(server), loop_(loop), observer_(observer), freeTarget_(freeTarget), relayBuf_(kPairBufferSize + 1) {}

TRelay::~TRelay() { outbound_.clear(); }

void TRelay::Accepted(net::TSocketBase* socket) {
    if (auto* s = dynamic_cast<MySBufferedSocket*>(socket)) s->RequestPending = true;
}

void TRelay::ClientData(buffsock::TBufferedSocketBase* socket) {
    auto* s = dynamic_cast<MySBufferedSocket*>(socket);
    if (!s) return;
    // After a request taken, the same call goes on as the relay step.
    if (s->RequestPending && !Intake(s)) return;
    Relay(s);
}

bool TRelay::Intake(MySBufferedSocket* s) {
    // Never on a dead socket: a close's drain must not read a new request.
    // Nobody takes its input any more, so it goes; left in place it would
    // fill the read buffer and make the close fail.
    if (!s->Connected()) {
        s->PullUpReadBuffer(s->ReadCount());
        return false;
    }
    if (s->Socks5 == TSocks5Stage::None && Socks5 && s->ReadCount() > 0 && s->ReadData()[0] == socks5::kVersion)
        s->Socks5 = TSocks5Stage::Greeting;
    if (s->Socks5 != TSocks5Stage::None) return Intake5(s);
    TRequest req = ParseRequest(s->ReadData(), s->ReadCount());
    if (req.kind == TRequest::TKind::Incomplete) return false;
    s->PullUpReadBuffer(req.consumed);
    if (req.kind == TRequest::TKind::Refused) {
        s->RequestPending = false;
        s->Close();
        return false;
    }
    if (Logins) {
        // Version 4 carries no password.
        auto reply = socks::Reply(socks::kRejected, req.portAndAddr);
        Refuse(s, reply.data(), reply.size());
        return false;
    }
    if (!OpenOutbound(s, req.address, req.port, req.portAndAddr)) return false;
    s->Dir.userIdPending = true;
    return true;
}

void TRelay::Refuse(MySBufferedSocket* s, const uint8_t* reply, size_t n) {
    s->RequestPending = false;
    if (s->Connected() && n > 0) {
        s->Write(reply, static_cast<uint32_t>(n));
        s->SendBuffer();
    }
    s->Close();
}

bool TRelay::OpenOutbound(MySBufferedSocket* s, const std::string& address, const std::string& port,
                          const uint8_t* portAndAddr) {
    uint64_t id = nextClientId_++;
    auto owned = NewOutbound ? NewOutbound() : std::make_unique<socks::TBinarySocksClient>(loop_);
    socks::TBinarySocksClient* c = owned.get();
    outbound_[id] = Outbound{std::move(owned), false};
    c->SetPort(port);
    c->SetProtocol("tcp");
    c->SetAddress(address);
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
    // A client whose free waits for its socket's flush is freed once closed.
    c->OnInfo = [this, id](net::TSockCtrl*, int code, net::TSocketBase*) {
        auto it = outbound_.find(id);
        if (code == net::kInfoClosed && it != outbound_.end() && it->second.freeRequested)
            loop_.PostMessage(freeTarget_, WM_FREECLIENT, kFreeClientTag, static_cast<intptr_t>(id));
    };
    c->SetTimeOut(kOutboundTimeOut);
    c->ReadBufferSize = kPairBufferSize;
    c->WriteBufferSize = kPairBufferSize;
    TUpstream up = Upstream ? Upstream() : TUpstream{};
    if (up.use) {
        c->SetSocksAddress(up.host);
        c->SetSocksPort(up.port);
        c->SetUseSocks(true);
    }
    try {
        c->Open(net::SocketClassOf<MyRBufferedSocket>());
    } catch (const net::ESockError& e) {
        auto it = outbound_.find(id);
        if (it != outbound_.end()) {
            loop_.DeferDelete(std::move(it->second.client));
            outbound_.erase(it);
        }
        if (s->Socks5 != TSocks5Stage::None) {
            auto reply = socks5::Reply(socks5::ReplyCodeFor(e.Code));
            Refuse(s, reply.data(), reply.size());
        } else {
            auto reply = socks::Reply(socks::kRejected, portAndAddr);
            Refuse(s, reply.data(), reply.size());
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
    out->Link(s);
    out->PairId = s->PairId = id;
    out->State = s->State = TPairState::Connecting;
    s->RequestPending = false;
    return true;
}

}  // namespace proxy
