// Taking in a client's SOCKS4 CONNECT request and opening its outbound
// connection.
#include "app/Form.h"

#include "socks/Socks4.h"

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
    // Nobody takes its input any more, so it goes; left in place it would
    // fill the read buffer and make the close fail.
    if (!s->Connected()) {
        s->PullUpReadBuffer(s->ReadCount());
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
    uint64_t id = nextClientId_++;
    auto owned = NewOutbound();
    socks::TBinarySocksClient* c = owned.get();
    outbound_[id] = Outbound{std::move(owned), false};
    c->SetPort(std::to_string((req[2] << 8) | req[3]));
    c->SetProtocol("tcp");
    c->SetAddress(std::to_string(req[4]) + "." + std::to_string(req[5]) + "." + std::to_string(req[6]) + "." +
                  std::to_string(req[7]));
    c->OnConnect = [this](net::TSockCtrl* sender, net::TSocketBase* sock) { BinaryClient1Connect(sender, sock); };
    c->OnDisconnect = [this](net::TSockCtrl* sender, net::TSocketBase* sock) { BinaryClient1Disconnect(sender, sock); };
    c->OnRead = [this](net::TSockCtrl* sender, net::TSocketBase* sock) { BinaryClient1Read(sender, sock); };
    c->OnWrite = [this](net::TSockCtrl* sender, net::TSocketBase* sock) { BinaryClient1Write(sender, sock); };
    c->OnReadBufferFull = [this](buffsock::TBufferedSocketBase* sock) { BinaryClient1ReadBufferFull(sock); };
    c->OnSocksFailed = [this](net::TSockCtrl* sender, net::TSocketBase* sock) { BinaryClient1SocksFailed(sender, sock); };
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
        auto reply = socks::Reply(socks::kRejected, req + 2);
        s->Tag = 0;
        if (s->Connected()) {
            s->Write(reply.data(), static_cast<uint32_t>(reply.size()));
            s->SendBuffer();
        }
        s->Close();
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
    out->Link(s);
    s->Tag = 0;
    s->UserIdPending = true;
}

}  // namespace app
