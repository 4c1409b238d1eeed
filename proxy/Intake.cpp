// Taking in a client's request and opening its outbound connection.
#include "proxy/Relay.h"

#include "proxy/Request.h"
#include "socks/Socks4.h"

namespace proxy {

TRelay::TRelay(buffsock::TBinaryServer& server, net::EventLoop& loop, TProxyObserver& observer, net::RegId freeTarget)
    : server_(server), loop_(loop), observer_(observer), freeTarget_(freeTarget), relayBuf_(kPairBufferSize + 1) {}

TRelay::~TRelay() {
    // The server's sockets may outlive the relay: none keeps a way to it.
    for (int32_t i = 0; i < server_.ClientCount(); ++i)
        if (auto* s = dynamic_cast<MyBufferedSocket*>(server_.Clients(i))) s->Fast = nullptr;
    outbound_.clear();
}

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
    TRequest req = ParseRequest(s->ReadData(), s->ReadCount());
    if (req.kind == TRequest::TKind::Incomplete) return false;
    s->PullUpReadBuffer(req.consumed);
    if (req.kind == TRequest::TKind::Refused) {
        s->RequestPending = false;
        s->Close();
        return false;
    }
    uint64_t id = nextClientId_++;
    auto owned = NewOutbound ? NewOutbound() : std::make_unique<socks::TBinarySocksClient>(loop_);
    socks::TBinarySocksClient* c = owned.get();
    outbound_[id] = Outbound{std::move(owned), false};
    c->SetPort(req.port);
    c->SetProtocol("tcp");
    c->SetAddress(req.address);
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
    } catch (const net::ESockError&) {
        auto it = outbound_.find(id);
        if (it != outbound_.end()) {
            loop_.DeferDelete(std::move(it->second.client));
            outbound_.erase(it);
        }
        auto reply = socks::Reply(socks::kRejected, req.portAndAddr);
        s->RequestPending = false;
        if (s->Connected()) {
            s->Write(reply.data(), static_cast<uint32_t>(reply.size()));
            s->SendBuffer();
        }
        s->Close();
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
    out->Fast = s->Fast = this;
    out->State = s->State = TPairState::Connecting;
    s->RequestPending = false;
    s->Dir.userIdPending = true;
    return true;
}

}  // namespace proxy
