// Answering the client and relaying both directions of a pair.
#include "proxy/relay/Relay.h"

#include "net/SockError.h"
#include "proxy/relay/HttpFlow.h"
#include "proxy/http/HttpMessage.h"
#include "proxy/report/Limits.h"
#include "proxy/intake/Socks5.h"
#include "socks/Socks4.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>

namespace proxy {

namespace {

MyBufferedSocket* Relayed(net::TSocketBase* s) { return dynamic_cast<MyBufferedSocket*>(s); }

bool IsSocks5(const MyBufferedSocket* s) {
    const MySBufferedSocket* c = s ? s->AsClient() : nullptr;
    return c && c->Intake() && c->Intake()->Protocol() == intake::TProtocol::Socks5;
}

// What the client's intake answers to a connect that failed.
std::vector<uint8_t> FailedReply(const MyBufferedSocket* client, int error) {
    const MySBufferedSocket* c = client ? client->AsClient() : nullptr;
    return c && c->Intake() ? c->Intake()->Failed(error) : std::vector<uint8_t>{};
}

// The outbound socket's own address and port, for a SOCKS5 reply: one
// getsockname for both.
struct TBound {
    net::TIpAddress address;
    uint16_t port = 0;
};

TBound Bound(const MyBufferedSocket* out) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (!out || out->Handle() < 0 || ::getsockname(out->Handle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) len = 0;
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    return TBound{net::FromSockaddr(sa, len).value_or(net::TIpAddress{}), net::PortOf(sa, len)};
}

// Both sockets of a pair still open and linked: after anything that can
// nest, the relay looks again before it logs or touches the table.
bool Alive(MyBufferedSocket* src, MyBufferedSocket* dst) {
    return src && dst && src->Partner() == dst && src->Handle() >= 0 && dst->Handle() >= 0 && !dst->Lingering() &&
           !src->Lingering();
}

}  // namespace

std::string Endpoint(net::TSocketBase* s) {
    const MyBufferedSocket* m = Relayed(s);
    if (const THostName* h = m ? m->Host() : nullptr) {
        // The name as asked for, and beside it the address it came to.
        std::string text = h->name + ":" + std::to_string(h->port);
        if (!h->address.empty()) text += " (" + h->address + ")";
        return text;
    }
    if (!s) return "?:0";
    // An IPv6 address in brackets, so the port is not read as part of it.
    std::string text = s->PeerAddress();
    if (s->PeerIsV6() && s->Connected()) {
        text.insert(text.begin(), '[');
        text.push_back(']');
    }
    text.push_back(':');
    text.append(std::to_string(s->PeerPort()));
    return text;
}

socks::TBinarySocksClient* TRelay::ClientOf(net::TSocketBase* s) {
    return s ? dynamic_cast<socks::TBinarySocksClient*>(s->Owner()) : nullptr;
}

uint64_t TRelay::ClientId(net::TSockCtrl* c) const {
    for (const auto& [id, o] : outbound_)
        if (o.client.get() == c) return id;
    return 0;
}

void TRelay::PostFree(net::TSockCtrl* client) {
    uint64_t id = ClientId(client);
    if (id != 0) loop_.PostMessage(freeTarget_, WM_FREECLIENT, kFreeClientTag, static_cast<intptr_t>(id));
}

TPairInfo TRelay::Info(MyBufferedSocket* client, MyBufferedSocket* out) const {
    TPairInfo i;
    i.id = out ? out->PairId() : (client ? client->PairId() : 0);
    if (client) {
        i.clientAddress = client->PeerAddress();
        i.received = client->BytesWritten;
    }
    if (out) {
        i.destAddress = out->PeerAddress();
        i.sent = out->BytesWritten;
    }
    return i;
}

void TRelay::Log(const std::string& text) { observer_.LogLine(text); }

void TRelay::ShowCount(const net::TSocketBase* leaving) { observer_.ClientCount(ClientsConnected(leaving)); }

// ------------------------------------------------------------ connecting

void TRelay::OutboundConnected(net::TSockCtrl* sender, net::TSocketBase* socket) {
    auto* c = dynamic_cast<socks::TBinarySocksClient*>(sender);
    MyBufferedSocket* out = Relayed(socket);
    if (!c || !out) return;
    if (!out->Connected()) {
        ConnectFailed(c, out);
        return;
    }
    MyBufferedSocket* client = out->Partner();
    if (!client || out->TornDown()) {
        // The client went away while the connection was being made.
        c->CloseConnection();
        PostFree(c);
        return;
    }
    // Direct, the peer is the name's address; chained, it is the upstream.
    if (out->Host() && out->Session() && !c->UseSocks()) out->Session()->host.address = out->PeerAddress();
    ShowCount(nullptr);
    RouteGranted(out->PairId());
    if (observer_.Logging()) Log(Endpoint(client) + " to " + Endpoint(out) + " - **Connect**" + RouteNote(out->PairId()));
    const bool v5 = IsSocks5(client);
    const bool http = IsHttp(client);
    // A BIND's second reply names its peer instead.
    const bool bind = !http && BindReply(c, client);
    if (http) {
        HttpConnected(static_cast<MySBufferedSocket*>(client));
    } else if (auto* in = static_cast<MySBufferedSocket*>(client); !bind && in->Intake()) {
        const TBound b = Bound(out);
        const auto reply = in->Intake()->Granted(b.address, b.port);
        client->Write(reply.data(), static_cast<uint32_t>(reply.size()));
    }
    client->SendBuffer();
    if (!Alive(client, out) || out->TornDown()) return;
    client->State = out->State = TPairState::Relaying;
    // From here the counts are relayed data only.
    client->BytesWritten = 0;
    out->BytesWritten = 0;
    client->Moved = out->Moved = loop_.PassTime();
    WatchIdle(client->AsClient());
    stats_.Opened(out->PairId());
    CountGranted(client);
    if (Settings.AccessLog && out->Session()) out->Session()->connectedTo = PeerText(out);
    TPairInfo opened = Info(client, out);
    if (const TSession* session = client->Session()) opened.user = session->user;
    if (auto it = outbound_.find(out->PairId()); it != outbound_.end()) opened.route = RouteName(it->second.route);
    observer_.PairOpened(opened);
    if (http) HttpForward(static_cast<MySBufferedSocket*>(client), out);
    // What a SOCKS5 or HTTP client sent ahead of the reply waited for this.
    if ((v5 || bind || http) && Alive(client, out)) ResumeFlow(out);
}

void TRelay::OutboundFailed(net::TSockCtrl* sender, net::TSocketBase* socket) {
    auto* c = dynamic_cast<socks::TBinarySocksClient*>(sender);
    if (c) ConnectFailed(c, Relayed(socket));
}

void TRelay::ConnectFailed(socks::TBinarySocksClient* c, MyBufferedSocket* out) {
    MyBufferedSocket* client = out ? out->Partner() : nullptr;
    if (out && out->TornDown()) return;
    if (Failover(c, out, client)) return;
    if (out) out->State = TPairState::TearingDown;
    if (client) client->State = TPairState::TearingDown;
    if (observer_.Logging()) Log(Endpoint(client) + "to" + c->Address() + " **Connect failed**");
    if (client && client->Connected()) {
        // A refusal of the upstream server has no error of its own.
        const auto reply = FailedReply(client, out ? out->LastError : 0);
        client->Write(reply.data(), static_cast<uint32_t>(reply.size()));
        client->SendBuffer();
    }
    const TPairInfo pair = Info(client, out);
    if (client) {
        client->Unlink();
        client->State = TPairState::Gone;
        CloseSurvivor(client);
    }
    if (out) out->State = TPairState::Gone;
    PostFree(c);
    stats_.Ended(pair.id, out ? out->LastError : 0);
    Account(client, out, TEnd::Refused,
            out && out->LastError == net::kErrAccess ? TRefusal::Rule : TRefusal::Connect);
    observer_.PairClosed(pair, TCloseReason::ConnectFailed);
}

// -------------------------------------------------------------- relaying

void TRelay::OutboundData(buffsock::TBufferedSocketBase* socket) {
    if (auto* out = dynamic_cast<MyRBufferedSocket*>(socket)) {
        Relay(out);
        FinishBroken(out);
    }
}

bool TRelay::Step(MyBufferedSocket* src) {
    // Only a pair that relays; a request, an HTTP stage or a socket that
    // is flushing or draining goes the socket's own way, through its owner.
    if ((src->State != TPairState::Relaying && src->State != TPairState::HalfClosed) || src->Dir.http ||
        !src->Connected() || src->Lingering() || !src->Partner())
        return false;
    if (src->MayReceive()) PathOf(src).Move(src);
    else if (src->ReadCount() > 0 || src->PipeHeld() > 0) Relay(src);  // what waits, if the sink has room now
    FinishBroken(src);
    return true;
}

void TRelay::MoveChunks(MyBufferedSocket* src) {
    uint32_t total = 0;
    try {
        for (;;) {
            const uint32_t want = src->ReadSpace();
            const int32_t got = src->ReceiveChunk();
            if (got <= 0) break;
            total += static_cast<uint32_t>(got);
            if (src->ReadCount() >= src->ReadBufferSize()) {
                // A full buffer goes on before the next receive.
                Relay(src);
                FinishBroken(src);
            }
            // A short read emptied the system's queue: new data brings a
            // new notification. The quantum leaves room for other sockets.
            if (!src->Connected() || src->TornDown() || static_cast<uint32_t>(got) < want ||
                total >= buffsock::TBufferedSocketBase::kRecvQuantum || src->FlowPaused())
                break;
        }
    } catch (const net::ESockError&) {
        ReceiveFailed(src);
        throw;
    }
    Relay(src);
}

void TRelay::Relay(MyBufferedSocket* src) {
    const bool sending = src->Dir.sending;
    char* buf = relayBuf_.data();
    MyBufferedSocket* dst = src->Partner();
    try {
        if (src->PipeHeld() > 0) {
            // The pipe's bytes came first. On the fast path they wait for
            // the sink; after a switch, or at a close, they go ahead of the
            // chunks into the sink's write buffer.
            if (FastEligible(src)) return;
            if (dst && dst->Connected() && !dst->Lingering()) {
                dst->TakeFromPipe(src->Dir.pipe);
                ReleasePipe(src->Dir.pipe);  // empty now: back to the budget
                dst->SendBuffer();
                if (!Alive(src, dst)) return;
            } else {
                ReleasePipe(src->Dir.pipe);
            }
        } else if (src->Dir.pipe.Open() && !FastEligible(src)) {
            ReleasePipe(src->Dir.pipe);  // back on its chunks: the budget gets it back
        }
        for (;;) {
            if (src->Dir.userIdPending) {
                // A BIND's user id goes up to its zero, wherever the pieces
                // end: all of it came before the peer did.
                const void* zero = std::memchr(src->ReadData(), 0, src->ReadCount());
                uint32_t n = zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - src->ReadData()) + 1
                                  : src->ReadCount();
                src->Read(buf, n);
                if (zero) src->Dir.userIdPending = false;
            }
            uint32_t avail = src->ReadCount();
            if (avail == 0) break;
            dst = src->Partner();
            if (sending && src->State == TPairState::Connecting && (IsSocks5(src) || IsHttp(src))) {
                // Kept for after the reply; reading waits as for a full sink.
                src->Dir.pauses.Set(TPause::Flow, true);
                return;
            }
            if (!dst || !dst->Connected() || dst->Lingering()) {
                src->Read(buf, avail);  // nobody to take them
                break;
            }
            // Take only what the partner can queue; the rest waits.
            uint32_t n = std::min<uint32_t>({avail, dst->WriteSpace(), static_cast<uint32_t>(relayBuf_.size())});
            if (src->Dir.http) {
                THttpStep step = HttpStep(src, dst, n);
                if (step == THttpStep::Stop) return;
                if (step == THttpStep::Again) continue;
            }
            if (n == 0) break;
            int32_t got = src->Read(buf, n);
            int32_t w = dst->Write(buf, static_cast<uint32_t>(got));
            src->Moved = loop_.PassTime();
            CountRelayed(sending, w, LocalCounts);
            src->CountShares(w);
            (sending ? stats_.counters.toDestination : stats_.counters.toClient) += static_cast<uint64_t>(w);
            dst->SendBuffer();
            if (!Alive(src, dst)) break;
            if (src->QuotaSpent()) {
                EndOverQuota(src);
                return;
            }
            if (observer_.Logging())
                Log(Endpoint(src) + " to " + Endpoint(dst) + " - " + std::string(buf, static_cast<size_t>(got)));
            TPairInfo moved;
            moved.id = src->PairId();
            moved.sent = (sending ? dst : src)->BytesWritten;
            moved.received = (sending ? src : dst)->BytesWritten;
            observer_.BytesMoved(moved);
        }
    } catch (const net::ESockError&) {
        if (src->Closing) return;  // leftovers of a close: errors are ignored
        // Only the sink's calls raise here: its send failed.
        ErrorTeardown(src, src->Partner());
        return;
    }
    dst = src->Partner();
    src->Dir.pauses.Set(TPause::Flow, (src->ReadCount() > 0 || src->PipeHeld() > 0) && dst && dst->Connected() &&
                                          !dst->Lingering());
}

// The sink drained: what waited is passed on and reading resumes.
void TRelay::ResumeFlow(MyBufferedSocket* sink) {
    MyBufferedSocket* src = sink ? sink->Partner() : nullptr;
    if (!src || !src->FlowPaused() || sink->WriteSpace() == 0) return;
    src->Dir.pauses.Set(TPause::Flow, false);
    if (src->PipeHeld() > 0) {
        try {
            if (!DrainPipe(src)) return;
        } catch (const net::ESockError&) {
            if (!src->Closing) ErrorTeardown(src, sink);
            return;
        }
        if (!Alive(src, sink)) return;
    }
    Relay(src);
    if (src->FlowPaused()) return;
    if (src->Dir.endDeferred) {
        src->DoDisconnect();
        return;
    }
    if (src->Connected() && !Step(src)) {
        src->RecvBuffer();
        if (src->ReadCount() > 0) Relay(src);
    }
    FinishBroken(src);
}

void TRelay::Writable(net::TSocketBase* socket) { SinkWritable(Relayed(socket)); }

bool TRelay::WriteStep(MyBufferedSocket* sink) {
    if ((sink->State != TPairState::Relaying && sink->State != TPairState::HalfClosed) || !sink->Connected() ||
        sink->Lingering() || !sink->Partner())
        return false;
    sink->SendBuffer();
    SinkWritable(sink);
    return true;
}

void TRelay::SinkWritable(MyBufferedSocket* s) {
    // Bytes went on to a slow reader: the pair is not idle.
    if (s) s->Moved = loop_.PassTime();
    ResumeFlow(s);
    ShutdownWhenDrained(s);
    if (s && s->Handle() >= 0) s->ShrinkWriteBuffer(kPairBufferSize);
}

// ------------------------------------------------------------ half-close

// The peer of src ended its direction in order. Unless the other direction
// has ended too (or Stop runs), the pair stays up: what src still holds is
// passed on, the sink's sending direction is shut down once its buffer
// drains, and relaying goes on the other way.
bool TRelay::EndDirection(MyBufferedSocket* src) {
    if (stopping_ || !src || src->LastError != 0 || src->Dir.endSeen || src->TornDown()) return false;
    auto* client = src->Dir.sending ? static_cast<MySBufferedSocket*>(src) : nullptr;
    if (client && client->RequestPending()) return false;
    MyBufferedSocket* sink = src->Partner();
    // A SOCKS5 client has no answer yet: the attempt ends, nothing half-closes.
    if (src->State == TPairState::Connecting && (IsSocks5(src) || IsSocks5(sink) || IsHttp(src) || IsHttp(sink)))
        return false;
    if (!sink || sink->TornDown() || sink->Dir.endSeen || !sink->Connected() || sink->Lingering() || !src->Connected())
        return false;
    const bool sending = client != nullptr;
    src->Dir.endSeen = true;
    src->Closing = true;
    src->Dir.pauses.Set(TPause::Flow, false);
    src->State = sink->State = TPairState::HalfClosed;
    // The line comes before the client's last bytes, and after the server's.
    if (sending && observer_.Logging()) Log(Endpoint(src) + " to " + Endpoint(sink) + " - **Closed by client**");
    if (src->ReadCount() > 0 || src->PipeHeld() > 0) Relay(src);
    if (!sending && observer_.Logging()) Log(Endpoint(src) + " to " + Endpoint(sink) + " - **Close by server**");
    if (src->TornDown() || src->Partner() != sink) return true;  // an error ended the pair meanwhile
    observer_.PairHalfClosed(Info(sending ? src : sink, sending ? sink : src),
                             sending ? TDirection::Send : TDirection::Recv);
    src->Dir.endToPass = true;
    ShutdownWhenDrained(sink);
    return true;
}

// sink: the sink of the direction whose end may be due.
void TRelay::ShutdownWhenDrained(MyBufferedSocket* sink) {
    MyBufferedSocket* src = sink ? sink->Partner() : nullptr;
    if (!src || !src->Dir.endToPass || sink->WriteCount() != 0 || src->PipeHeld() != 0 || sink->TornDown() || !sink->Connected() ||
        sink->Lingering())
        return;
    src->Dir.endToPass = false;
    sink->ShutdownWrite();
    // A client whose end has gone on holds no place any more.
    if (src->Dir.sending) ShowCount(nullptr);
}

}  // namespace proxy
