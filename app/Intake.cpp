// Taking in a client's SOCKS4 CONNECT request and opening its outbound
// connection.
#include "app/Form.h"

#include "socks/Socks4.h"

#include <algorithm>
#include <cstring>

namespace app {

std::unique_ptr<socks::TBinarySocksClient> TForm1::NewOutbound() {
    return std::make_unique<socks::TBinarySocksClient>(Application().Loop());
}

void TForm1::BinaryServer1Accept(net::TSockCtrl*, net::TSocketBase* Socket) { Socket->Tag = kRequestPending; }

void TForm1::BinaryServer1Read(net::TSockCtrl*, net::TSocketBase* Socket) {
    BinaryServer1ReadBufferFull(dynamic_cast<buffsock::TBufferedSocketBase*>(Socket));
}

void TForm1::BinaryServer1ReadBufferFull(buffsock::TBufferedSocketBase* socket) {
    auto* s = dynamic_cast<MySBufferedSocket*>(socket);
    if (!s) return;
    if (s->Tag == kRequestPending) {
        Intake(s);
        if (s->Tag == kRequestPending || !s->Partner()) return;
    }
    Relay(s, true);
}

void TForm1::Intake(MySBufferedSocket* s) {
    // Never on a dead socket: a close's drain must not read a new request.
    if (!s->Connected()) return;
    if (s->NameTail) {
        IntakeName(s);
        return;
    }
    if (s->ReadCount() <= socks::kRequestHead) return;
    uint8_t req[socks::kRequestHead];
    s->Read(req, sizeof req);
    if (req[0] != socks::kVersion || req[1] != socks::kConnect) {
        s->Tag = 0;
        s->Close();
        return;
    }
    if (Socks4A && IsSocks4a(req)) {
        std::memcpy(s->RequestHead, req, sizeof req);
        s->NameTail = std::make_unique<Socks4aTail>();
        IntakeName(s);
        return;
    }
    OpenOutbound(s, req, "");
    // The user id goes up to its zero, read by the relay step.
    if (s->Tag == 0 && s->Partner()) s->UserIdPending = true;
}

void TForm1::IntakeName(MySBufferedSocket* s) {
    // Taken out of the buffer as it comes: a long user id never fills it.
    uint8_t buf[2048];
    while (s->NameTail->Result() == Socks4aTail::State::More && s->ReadCount() > 0) {
        size_t used = s->NameTail->Feed(s->ReadData(), s->ReadCount());
        while (used > 0) {
            int32_t got = s->Read(buf, static_cast<uint32_t>(std::min(used, sizeof buf)));
            if (got <= 0) break;
            used -= static_cast<size_t>(got);
        }
    }
    Socks4aTail::State state = s->NameTail->Result();
    if (state == Socks4aTail::State::More) return;
    std::string name = s->NameTail->Name();
    s->NameTail.reset();
    if (state == Socks4aTail::State::Bad) {
        RefuseRequest(s, s->RequestHead + 2);
        return;
    }
    OpenOutbound(s, s->RequestHead, name);
}

void TForm1::RefuseRequest(MySBufferedSocket* s, const uint8_t* portAndAddr) {
    auto reply = socks::Reply(socks::kRejected, portAndAddr);
    s->Tag = 0;
    if (s->Connected()) {
        s->Write(reply.data(), static_cast<uint32_t>(reply.size()));
        s->SendBuffer();
    }
    s->Close();
}

void TForm1::OpenOutbound(MySBufferedSocket* s, const uint8_t* req, const std::string& host) {
    uint64_t id = nextClientId_++;
    auto owned = NewOutbound();
    socks::TBinarySocksClient* c = owned.get();
    outbound_[id] = Outbound{std::move(owned), false, {}};
    std::memcpy(outbound_[id].portAndAddr, req + 2, 6);
    uint16_t port = static_cast<uint16_t>((req[2] << 8) | req[3]);
    c->SetPort(std::to_string(port));
    c->SetProtocol("tcp");
    if (host.empty()) {
        c->SetAddress(std::to_string(req[4]) + "." + std::to_string(req[5]) + "." + std::to_string(req[6]) + "." +
                      std::to_string(req[7]));
    } else {
        // Through an upstream server the name is the upstream's to resolve.
        c->SetSocks4A(true);
        c->SetAddress(host);
    }
    c->OnConnect = [this](net::TSockCtrl* sender, net::TSocketBase* sock) { BinaryClient1Connect(sender, sock); };
    c->OnDisconnect = [this](net::TSockCtrl* sender, net::TSocketBase* sock) { BinaryClient1Disconnect(sender, sock); };
    c->OnRead = [this](net::TSockCtrl* sender, net::TSocketBase* sock) { BinaryClient1Read(sender, sock); };
    c->OnWrite = [this](net::TSockCtrl* sender, net::TSocketBase* sock) { BinaryClient1Write(sender, sock); };
    c->OnReadBufferFull = [this](buffsock::TBufferedSocketBase* sock) { BinaryClient1ReadBufferFull(sock); };
    c->OnSocksFailed = [this](net::TSockCtrl* sender, net::TSocketBase* sock) { BinaryClient1SocksFailed(sender, sock); };
    // Names (the upstream server's, a SOCKS4a destination's) are looked up
    // beside the relay; what Open would have raised after it comes here.
    c->LookupInPlace = false;
    c->OnOpenFailed = [this, id](net::TSockCtrl*, net::TSocketBase* sock, const net::ESockError&) {
        BinaryClient1OpenFailed(id, sock);
    };
    // A client whose free waits for its socket's flush is freed once closed.
    c->OnInfo = [this, id](net::TSockCtrl*, int code, net::TSocketBase*) {
        auto it = outbound_.find(id);
        if (code == 7 && it != outbound_.end() && it->second.freeRequested)
            Application().Loop().PostMessage(target_, WM_FREECLIENT, kFreeClientTag, static_cast<intptr_t>(id));
    };
    c->SetTimeOut(30);
    c->ReadBufferSize = 2048;
    c->WriteBufferSize = 2048;
    if (SOCKSChk.Checked()) {
        c->SetSocksAddress(UpstreamHost);
        c->SetSocksPort(UpstreamPort);
        c->SetUseSocks(true);
    }
    try {
        c->Open(net::SocketClassOf<MyRBufferedSocket>());
    } catch (const net::ESockError&) {
        auto it = outbound_.find(id);
        if (it != outbound_.end()) {
            Application().Loop().DeferDelete(std::move(it->second.client));
            outbound_.erase(it);
        }
        RefuseRequest(s, req + 2);
        return;
    }
    auto* out = dynamic_cast<MyBufferedSocket*>(c->Socket());
    // Open can wait for a name in place: the client may be gone meanwhile.
    if (!out || !s->Connected()) {
        s->Tag = 0;
        c->CloseConnection();
        PostFree(c);
        return;
    }
    if (!host.empty()) {
        out->HostName = host;
        out->HostPort = port;
    }
    out->Link(s);
    s->Tag = 0;
}

// The lookup of a name (the upstream server's, or a SOCKS4a destination's)
// failed, or the connect could not start after it: the client hears what
// a failed Open would have told it.
void TForm1::BinaryClient1OpenFailed(uint64_t id, net::TSocketBase* Socket) {
    auto it = outbound_.find(id);
    if (it == outbound_.end()) return;
    MyBufferedSocket* out = dynamic_cast<MyBufferedSocket*>(Socket);
    MyBufferedSocket* client = out ? out->Partner() : nullptr;
    if (out && out->TornDown) return;
    if (out) out->TornDown = true;
    uint8_t portAndAddr[6];
    std::memcpy(portAndAddr, it->second.portAndAddr, sizeof portAndAddr);
    if (auto* mc = dynamic_cast<MySBufferedSocket*>(client)) {
        mc->TornDown = true;
        mc->Unlink();
        RefuseRequest(mc, portAndAddr);
    }
    PostFree(it->second.client.get());
}

}  // namespace app
