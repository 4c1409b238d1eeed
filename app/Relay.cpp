// Answering the client, relaying both ways, and tearing pairs down.
#include "app/Form.h"

#include "app/Limiter.h"
#include "socks/Socks4.h"

#include <algorithm>
#include <cstring>

namespace app {

namespace {

MyBufferedSocket* Relayed(net::TSocketBase* s) { return dynamic_cast<MyBufferedSocket*>(s); }

// Both sockets of a pair still open and linked: after anything that can
// nest, the relay looks again before it logs or touches the table.
bool Alive(MyBufferedSocket* src, MyBufferedSocket* dst) {
    return src && dst && src->Partner() == dst && src->Handle() >= 0 && dst->Handle() >= 0 && !dst->Lingering() &&
           !src->Lingering();
}

}  // namespace

std::string TForm1::Endpoint(net::TSocketBase* s) {
    if (!s) return "?:0";
    if (auto* m = Relayed(s); m && !m->HostName.empty()) return m->HostName + ":" + std::to_string(m->HostPort);
    return s->PeerAddress() + ":" + std::to_string(s->PeerPort());
}

socks::TBinarySocksClient* TForm1::ClientOf(net::TSocketBase* s) const {
    return s ? dynamic_cast<socks::TBinarySocksClient*>(s->Owner()) : nullptr;
}

uint64_t TForm1::ClientId(net::TSockCtrl* c) const {
    for (const auto& [id, o] : outbound_)
        if (o.client.get() == c) return id;
    return 0;
}

void TForm1::PostFree(net::TSockCtrl* client) {
    uint64_t id = ClientId(client);
    if (id != 0) Application().Loop().PostMessage(target_, WM_FREECLIENT, kFreeClientTag, static_cast<intptr_t>(id));
}

void TForm1::CloseSurvivor(MyBufferedSocket* s) {
    if (!s || s->Handle() < 0) return;
    if (s->ReadEnded) s->SetPeerEnded();
    s->FlowPaused = false;  // nothing is relayed from it any more
    // Only a connection has anything to flush: a connect still pending
    // ends at once instead of lingering on.
    if (s->Connected()) s->CloseAfterFlush(FlushDeadline);
    else s->Close();
}

// ------------------------------------------------------------ connecting

void TForm1::BinaryClient1Connect(net::TSockCtrl* Sender, net::TSocketBase* Socket) {
    auto* c = dynamic_cast<socks::TBinarySocksClient*>(Sender);
    MyBufferedSocket* out = Relayed(Socket);
    if (!c || !out) return;
    if (!out->Connected()) {
        ConnectFailed(c, out);
        return;
    }
    MyBufferedSocket* client = out->Partner();
    if (!client || out->TornDown) {
        // The client went away while the connection was being made.
        c->CloseConnection();
        PostFree(c);
        return;
    }
    ShowClientCount(ClientsConnected(nullptr));
    if (LogOpen) LogLine(Endpoint(client) + " to " + Endpoint(out) + " - **Connect**");
    auto reply = socks::Reply(socks::kGranted);
    client->Write(reply.data(), static_cast<uint32_t>(reply.size()));
    client->SendBuffer();
    if (!Alive(client, out) || out->TornDown) return;
    AssignRow(client, out);
}

void TForm1::BinaryClient1SocksFailed(net::TSockCtrl* Sender, net::TSocketBase* Socket) {
    auto* c = dynamic_cast<socks::TBinarySocksClient*>(Sender);
    if (c) ConnectFailed(c, Relayed(Socket));
}

void TForm1::ConnectFailed(socks::TBinarySocksClient* c, MyBufferedSocket* out) {
    MyBufferedSocket* client = out ? out->Partner() : nullptr;
    if (out && out->TornDown) return;
    if (out) out->TornDown = true;
    if (client) client->TornDown = true;
    if (LogOpen) LogLine(Endpoint(client) + "to" + c->Address() + " **Connect failed**");
    if (client && client->Connected()) {
        auto reply = socks::Reply(socks::kRejected);
        client->Write(reply.data(), static_cast<uint32_t>(reply.size()));
        client->SendBuffer();
    }
    if (client) {
        client->Unlink();
        CloseSurvivor(client);
    }
    PostFree(c);
}

// -------------------------------------------------------------- relaying

void TForm1::BinaryClient1Read(net::TSockCtrl*, net::TSocketBase* Socket) {
    BinaryClient1ReadBufferFull(dynamic_cast<buffsock::TBufferedSocketBase*>(Socket));
}

void TForm1::BinaryClient1ReadBufferFull(buffsock::TBufferedSocketBase* socket) {
    if (auto* out = dynamic_cast<MyBufferedSocket*>(socket)) Relay(out, false);
}

void TForm1::Relay(MyBufferedSocket* src, bool fromClient) {
    char* buf = relayBuf_.data();
    MyBufferedSocket* dst = src->Partner();
    try {
        for (;;) {
            if (src->UserIdPending) {
                // The user id goes up to its zero, wherever the pieces end.
                const void* zero = std::memchr(src->ReadData(), 0, src->ReadCount());
                uint32_t n = zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - src->ReadData()) + 1
                                  : src->ReadCount();
                src->Read(buf, n);
                if (zero) src->UserIdPending = false;
            }
            uint32_t avail = src->ReadCount();
            if (avail == 0) break;
            dst = src->Partner();
            if (!dst || !dst->Connected() || dst->Lingering()) {
                src->Read(buf, avail);  // nobody to take them
                break;
            }
            // Take only what the partner can queue; the rest waits.
            uint32_t n = std::min<uint32_t>({avail, dst->WriteSpace(), static_cast<uint32_t>(relayBuf_.size())});
            if (n == 0) break;
            int32_t got = src->Read(buf, n);
            int32_t w = dst->Write(buf, static_cast<uint32_t>(got));
            (fromClient ? Limits().SndCount : Limits().RcvCount) += w;
            dst->SendBuffer();
            if (!Alive(src, dst)) break;
            if (LogOpen) LogLine(Endpoint(src) + " to " + Endpoint(dst) + " - " + std::string(buf, static_cast<size_t>(got)));
            if (fromClient) UpdateRow(src, dst);
            else UpdateRow(dst, src);
        }
    } catch (const net::ESockError&) {
        if (src->Closing) return;  // leftovers of a close: errors are ignored
        if (fromClient) ClientErrorTeardown(src, src->Partner());
        else DestErrorTeardown(src, src->Partner());
        return;
    }
    dst = src->Partner();
    src->FlowPaused = src->ReadCount() > 0 && dst && dst->Connected() && !dst->Lingering();
}

// The partner of s drained: what waited is passed on and reading resumes.
void TForm1::ResumeFlow(MyBufferedSocket* dst) {
    MyBufferedSocket* src = dst ? dst->Partner() : nullptr;
    if (!src || !src->FlowPaused || dst->WriteSpace() == 0) return;
    bool fromClient = dynamic_cast<MySBufferedSocket*>(src) != nullptr;
    src->FlowPaused = false;
    Relay(src, fromClient);
    if (src->FlowPaused) return;
    if (src->CloseDeferred) {
        src->DoDisconnect();
        return;
    }
    if (src->Connected()) {
        src->RecvBuffer();
        if (src->ReadCount() > 0) Relay(src, fromClient);
    }
}

void TForm1::BinaryServer1Write(net::TSockCtrl*, net::TSocketBase* Socket) {
    MyBufferedSocket* s = Relayed(Socket);
    ResumeFlow(s);
    ShutdownWhenDrained(s);
}

void TForm1::BinaryClient1Write(net::TSockCtrl*, net::TSocketBase* Socket) {
    MyBufferedSocket* s = Relayed(Socket);
    ResumeFlow(s);
    ShutdownWhenDrained(s);
}

// ------------------------------------------------------------ half-close

// The peer of s ended its sending direction in order. Unless the other
// direction has ended too (or Stop runs), the pair stays up: what s still
// holds is passed on, the partner's sending direction is shut down once
// its buffer drains, and relaying goes on the other way. Returns whether
// the pair stays up.
bool TForm1::HalfClose(MyBufferedSocket* s, bool fromClient) {
    if (stopping_ || !s || s->LastError != 0 || s->ReadEnded || s->TornDown || s->Tag == kRequestPending) return false;
    MyBufferedSocket* p = s->Partner();
    if (!p || p->TornDown || p->ReadEnded || !p->Connected() || p->Lingering() || !s->Connected()) return false;
    s->ReadEnded = true;
    s->Closing = 1;
    s->FlowPaused = false;
    if (fromClient) {
        if (LogOpen) LogLine(Endpoint(s) + " to " + Endpoint(p) + " - **Closed by client**");
        if (s->ReadCount() > 0) Relay(s, true);
    } else {
        if (s->ReadCount() > 0) Relay(s, false);
        if (LogOpen) LogLine(Endpoint(s) + " to " + Endpoint(p) + " - **Close by server**");
    }
    if (s->TornDown || s->Partner() != p) return true;  // an error ended the pair meanwhile
    p->ShutdownPending = true;
    ShutdownWhenDrained(p);
    return true;
}

void TForm1::ShutdownWhenDrained(MyBufferedSocket* s) {
    if (!s || !s->ShutdownPending || s->WriteCount() != 0 || s->TornDown || !s->Connected() || s->Lingering()) return;
    s->ShutdownPending = false;
    s->ShutdownWrite();
}

// ------------------------------------------------------------- teardown

int32_t TForm1::ClientsConnected(const net::TSocketBase* leaving) const {
    int32_t n = 0;
    for (int32_t i = 0; i < BinaryServer1.ClientCount(); ++i) {
        net::TSocketBase* s = BinaryServer1.Clients(i);
        if (s == leaving || s->Handle() < 0) continue;
        auto* r = dynamic_cast<MyBufferedSocket*>(s);
        if (r && r->TornDown) continue;
        ++n;
    }
    return n;
}

void TForm1::BinaryServer1Disconnect(net::TSockCtrl*, net::TSocketBase* Socket) {
    MyBufferedSocket* s = Relayed(Socket);
    if (HalfClose(s, true)) return;
    ShowClientCount(ClientsConnected(Socket));
    if (!s || s->Tag == kRequestPending || !s->Partner() || s->TornDown) return;
    MyBufferedSocket* out = s->Partner();
    // A half-closed pair has its close line already.
    const bool logged = s->ReadEnded || out->ReadEnded;
    s->TornDown = true;
    out->TornDown = true;
    if (LogOpen && !logged) LogLine(Endpoint(s) + " to " + Endpoint(out) + " - **Closed by client**");
    s->Closing = 1;
    s->FlowPaused = false;
    if (s->ReadCount() > 0) Relay(s, true);
    s->Close();  // what is still pending goes through the relay first
    socks::TBinarySocksClient* c = ClientOf(out);
    CloseSurvivor(out);
    if (c) PostFree(c);
    ClearRow(out);
    s->Unlink();
}

void TForm1::BinaryClient1Disconnect(net::TSockCtrl* Sender, net::TSocketBase* Socket) {
    MyBufferedSocket* out = Relayed(Socket);
    auto* c = dynamic_cast<socks::TBinarySocksClient*>(Sender);
    if (!out || out->TornDown) return;
    if (HalfClose(out, false)) return;
    MyBufferedSocket* client = out->Partner();
    const bool logged = out->ReadEnded || (client && client->ReadEnded);
    out->TornDown = true;
    if (client) client->TornDown = true;
    out->Closing = 1;
    out->FlowPaused = false;
    if (out->ReadCount() > 0) Relay(out, false);
    if (LogOpen && !logged) LogLine(Endpoint(out) + " to " + Endpoint(client) + " - **Close by server**");
    if (c) c->CloseConnection();
    CloseSurvivor(client);
    if (c) PostFree(c);
    ShowClientCount(ClientsConnected(client));
    ClearRow(out);
    out->Unlink();
}

void TForm1::ClientErrorTeardown(MyBufferedSocket* client, MyBufferedSocket* out) {
    if (client->TornDown) return;
    client->TornDown = true;
    if (out) out->TornDown = true;
    if (out) ClearRow(out);
    if (LogOpen) LogLine(Endpoint(client) + " to " + Endpoint(out) + " - **Closed by Error!!**");
    socks::TBinarySocksClient* c = ClientOf(out);
    if (out && out->Connected()) out->Close();
    if (c) PostFree(c);
    if (client->Connected()) client->Close();
    client->Unlink();
    // The display would otherwise keep counting this pair.
    ShowClientCount(ClientsConnected(client));
}

void TForm1::DestErrorTeardown(MyBufferedSocket* out, MyBufferedSocket* client) {
    if (out->TornDown) return;
    out->TornDown = true;
    if (client) client->TornDown = true;
    ShowClientCount(ClientsConnected(client));
    ClearRow(out);
    if (LogOpen) LogLine(Endpoint(out) + " to " + Endpoint(client) + " - **Close by Error!!**");
    if (client && client->Connected()) client->Close();
    socks::TBinarySocksClient* c = ClientOf(out);
    if (out->Connected()) out->Close();
    if (c) PostFree(c);
    out->Unlink();
}

void TForm1::WMFreeClient(uintptr_t wparam, intptr_t lparam) {
    // Deferred frees that arrive meanwhile do not process messages again,
    // so the nesting stays bounded.
    if (!freeing_) {
        freeing_ = true;
        Application().ProcessMessages();
        freeing_ = false;
    }
    if (lparam == 0 || wparam != kFreeClientTag) return;
    auto it = outbound_.find(static_cast<uint64_t>(lparam));
    if (it == outbound_.end()) return;
    net::TSocketBase* s = it->second.client->Socket();
    auto* b = dynamic_cast<buffsock::TBufferedSocketBase*>(s);
    if (b && b->Handle() >= 0 && b->Lingering()) {
        it->second.freeRequested = true;  // freed once its socket has closed
        return;
    }
    // Freed at the top of the loop, never inside one of its own handlers.
    Application().Loop().DeferDelete(std::move(it->second.client));
    outbound_.erase(it);
}

}  // namespace app
