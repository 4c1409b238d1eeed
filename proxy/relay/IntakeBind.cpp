// BIND, SOCKS4 and SOCKS5: the proxy (or its upstream) listens for the one
// peer the client expects; once that peer connects, the two are a pair as
// after a CONNECT, with the peer on the outbound side.
#include "proxy/relay/Relay.h"

#include "net/AddressBlocks.h"

#include "proxy/kinds/BindWait.h"
#include "proxy/intake/Socks5.h"

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace proxy {

namespace {

net::TIpAddress LocalAddressOf(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return net::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(net::TIpAddress{});
}

bool IsV5(const MySBufferedSocket* s) {
    return s->Intake() && s->Intake()->Protocol() == intake::TProtocol::Socks5;
}

}  // namespace

void TRelay::OpenOrAdopt(socks::TBinarySocksClient& c) {
    if (binding_) {
        c.SetBind(true, static_cast<int32_t>((Settings.BindTimeOut.count() + 999) / 1000));
        c.OnBindListening = [this](net::TSockCtrl* sender, net::TSocketBase*, const uint8_t* reply) {
            BindListening(dynamic_cast<socks::TBinarySocksClient*>(sender), reply);
        };
    }
    if (adopting_)
        c.Adopt(net::SocketClassOf<MyRBufferedSocket>(), adopting_->fd, adopting_->peer, adopting_->len);
    else
        c.Open(net::SocketClassOf<MyRBufferedSocket>());
}

void TRelay::RefuseBind(MySBufferedSocket* s, uint8_t code5) {
    const std::vector<uint8_t> reply = s->Intake() ? s->Intake()->BindRefusal(code5) : std::vector<uint8_t>{};
    Refuse(s, reply.data(), reply.size());
}

void TRelay::StartBind(MySBufferedSocket* s, const std::string& host, uint16_t port) {
    const bool v5 = IsV5(s);
    // The peer is known by its address; a name would have to be looked up
    // before the first reply, and says less than the address it stands for.
    auto expected = net::ParseIpLiteral(host);
    if (!expected) {
        RefuseBind(s, socks5::kAddressNotSupported);
        return;
    }
    if (Upstream && Upstream().use) {
        // The upstream listens and sends both replies; version 4 is IPv4.
        if (expected->IsV6()) {
            RefuseBind(s, socks5::kAddressNotSupported);
            return;
        }
        binding_ = true;
        bool linked = false;
        try {
            linked = OpenOutbound(s, std::to_string(port), host, "");
        } catch (...) {
            binding_ = false;
            throw;
        }
        binding_ = false;
        if (linked && !v5) s->Dir.userIdPending = true;
        return;
    }
    // -DENY holds for the peer as for a destination, as it does upstream.
    if (Settings.Deny && Settings.Deny->Contains(*expected)) {
        stats_.Refused();
        RefuseBind(s, socks5::kNotAllowed);
        return;
    }
    // Where this host would reach the peer from; without a peer named,
    // where the client reached the proxy.
    net::TIpAddress local = LocalAddressOf(s->Handle());
    net::TIpAddress on = net::IsUnspecified(*expected) ? local : OutwardAddressFor(*expected).value_or(local);
    const uint64_t id = nextClientId_++;
    auto wait = std::make_unique<TBindWait>(loop_, *expected, port);
    try {
        wait->Listen(on, Settings.BindTimeOut);
    } catch (const net::ESockError& e) {
        ++stats_.counters.failed;
        RefuseBind(s, socks5::ReplyCodeFor(e.Code));
        return;
    }
    const uint64_t serial = s->Serial();
    wait->OnConnection = [this, id, serial](int fd, const sockaddr* peer, socklen_t len) {
        BindConnected(id, serial, fd, peer, len);
    };
    wait->OnTimedOut = [this, id, serial] { BindTimedOut(id, serial); };
    if (Settings.Deny) wait->Refused = [deny = Settings.Deny](const net::TIpAddress& from) { return deny->Contains(from); };
    const net::TIpAddress addr = wait->Address();
    const uint16_t listening = wait->Port();
    binds_[id] = std::move(wait);
    TSession& session = SessionOf(s);
    session.kind = &bindKind_;
    session.bindId = id;
    session.pairId = id;
    // What the client sends before its peer comes waits in the system; the
    // pair's first resume reads it.
    s->Dir.pauses.Set(TPause::Flow, true);
    // Unread, it would hear of its client's end only once the peer came.
    loop_.WatchEnd(s->Registration(), true);
    session.requestPending = false;
    session.requestClock.Cancel();
    const std::vector<uint8_t> reply = session.intake->BindReply(addr, listening);
    s->Write(reply.data(), static_cast<uint32_t>(reply.size()));
    s->SendBuffer();
}

// The waiting client of a BIND: its session's, while it waits for this one.
static MySBufferedSocket* BindClient(const TSessions& sessions, uint64_t id, uint64_t serial) {
    const TSession* s = sessions.Find(serial);
    return s && s->bindId == id ? s->client : nullptr;
}

void TRelay::BindClosed(MySBufferedSocket* s) {
    EndBind(s);
    ShowCount(s);
}

// The session is a pair again: what follows is its request's outcome.
static void EndWait(TSession& s) {
    s.kind = &s.owner->PairKind();
    s.bindId = 0;
    s.pairId = 0;
}

void TRelay::EndBind(MySBufferedSocket* s) {
    TSession& session = SessionOf(s);
    auto it = binds_.find(session.bindId);
    EndWait(session);
    s->Dir.pauses.Set(TPause::Flow, false);
    if (it != binds_.end()) {
        it->second->End();
        loop_.DeferDelete(std::move(it->second));
        binds_.erase(it);
    }
    if (s->Connected()) s->Close();
}

void TRelay::BindConnected(uint64_t waitId, uint64_t serial, int fd, const sockaddr* peer, socklen_t len) {
    MySBufferedSocket* s = BindClient(sessions_, waitId, serial);
    auto it = binds_.find(waitId);
    if (it != binds_.end()) {
        loop_.DeferDelete(std::move(it->second));
        binds_.erase(it);
    }
    if (!s || !s->Connected()) {
        ::close(fd);
        return;
    }
    EndWait(SessionOf(s));
    // A pair from here: what the client sent before its end goes first.
    loop_.WatchEnd(s->Registration(), false);
    const bool v5 = IsV5(s);
    const std::string address = net::IpText(net::FromSockaddr(peer, len).value_or(net::TIpAddress{}));
    const std::string port = std::to_string(net::PortOf(peer, len));
    TAdopt adopt{fd, peer, len};
    adopting_ = &adopt;
    bool linked = false;
    try {
        linked = OpenOutbound(s, port, address, "");
    } catch (...) {
        adopting_ = nullptr;
        throw;
    }
    adopting_ = nullptr;
    if (linked && !v5) s->Dir.userIdPending = true;
}

void TRelay::BindTimedOut(uint64_t waitId, uint64_t serial) {
    MySBufferedSocket* s = BindClient(sessions_, waitId, serial);
    auto it = binds_.find(waitId);
    if (it != binds_.end()) {
        loop_.DeferDelete(std::move(it->second));
        binds_.erase(it);
    }
    if (!s) return;
    EndWait(SessionOf(s));
    // Failed, as a BIND through an upstream that times out is.
    ++stats_.counters.failed;
    RefuseBind(s, socks5::ReplyCodeFor(net::kErrTimedOut));
}

bool TRelay::BindReply(socks::TBinarySocksClient* c, MyBufferedSocket* client) {
    auto it = outbound_.find(client->PairId());
    if (it == outbound_.end() || !it->second.bind) return false;
    MyBufferedSocket* out = client->Partner();  // c's socket: the pair is linked
    net::TIpAddress addr;
    uint16_t port = 0;
    if (c->UseSocks()) {
        // The upstream's second reply names the peer.
        const uint8_t* p = c->BindPeer();
        port = static_cast<uint16_t>((p[0] << 8) | p[1]);
        std::memcpy(addr.bytes.data(), p + 2, 4);
    } else if (out) {
        addr = net::ParseIpLiteral(out->PeerAddress()).value_or(net::TIpAddress{});
        port = static_cast<uint16_t>(out->PeerPort());
    }
    const MySBufferedSocket* s = client->AsClient();
    if (s && s->Intake()) {
        const std::vector<uint8_t> reply = s->Intake()->BindReply(addr, port);
        client->Write(reply.data(), static_cast<uint32_t>(reply.size()));
    }
    return true;
}

void TRelay::BindListening(socks::TBinarySocksClient* c, const uint8_t* reply) {
    auto* out = c ? dynamic_cast<MyBufferedSocket*>(c->Socket()) : nullptr;
    MySBufferedSocket* client = out && out->Partner() ? out->Partner()->AsClient() : nullptr;
    if (!client || !client->Connected()) return;
    net::TIpAddress addr;
    std::memcpy(addr.bytes.data(), reply + 4, 4);
    const uint16_t port = static_cast<uint16_t>((reply[2] << 8) | reply[3]);
    // 0.0.0.0 stands for the upstream's own address, which the client
    // does not know.
    if (net::IsUnspecified(addr)) addr = net::ParseIpLiteral(out->PeerAddress()).value_or(net::TIpAddress{});
    if (client->Intake()) {
        const std::vector<uint8_t> r = client->Intake()->BindReply(addr, port);
        client->Write(r.data(), static_cast<uint32_t>(r.size()));
    }
    client->SendBuffer();
}

}  // namespace proxy
