// UDP ASSOCIATE: the association is made and answered at once, and lives
// as long as the connection that asked for it.
#include "proxy/relay/Relay.h"

#include "net/Address.h"
#include "net/AddressBlocks.h"
#include "proxy/intake/Socks5.h"
#include "proxy/kinds/UdpAssociation.h"

#include <sys/socket.h>

namespace proxy {

namespace {

// Where an accepted connection came in.
net::TIpAddress LocalOf(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    auto a = net::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    return a ? *a : net::TIpAddress{};
}

}  // namespace

void TRelay::StartUdp(MySBufferedSocket* s, const std::string& host, uint16_t port) {
    namespace s5 = socks5;
    // A SOCKS4 upstream carries no datagrams.
    if (Upstream && Upstream().use) {
        auto reply = s5::Reply(s5::kCommandNotSupported);
        Refuse(s, reply.data(), reply.size());
        return;
    }
    auto peer = net::ParseIpLiteral(s->PeerAddress());
    // The client may name where it sends from; a name says nothing usable.
    auto named = net::ParseIpLiteral(host);
    uint64_t id = nextClientId_++;
    if (!udpBuffer_) udpBuffer_ = std::make_shared<std::vector<uint8_t>>(kUdpBufferSize);
    auto a = std::make_unique<TUdpAssociation>(loop_, observer_, id, peer ? *peer : net::TIpAddress{},
                                               named ? *named : net::TIpAddress{}, port, LocalOf(s->Handle()),
                                               udpBuffer_);
    // -DENY holds for datagrams as for connections.
    if (Settings.Deny)
        a->Refused = [deny = Settings.Deny](const net::TIpAddress& to) { return net::IsBadDestination(to) || deny->Contains(to); };
    a->Counters = &stats_.counters;
    try {
        a->Open();
    } catch (const net::ESockError& e) {
        auto reply = s5::Reply(s5::ReplyCodeFor(e.Code));
        Refuse(s, reply.data(), reply.size());
        return;
    }
    TUdpAssociation* assoc = a.get();
    udp_[id] = std::move(a);
    TSession& session = SessionOf(s);
    session.requestPending = false;
    session.requestClock.Cancel();
    session.kind = &udpKind_;
    session.udpId = id;
    session.pairId = id;
    // The limiter may hold its reading back; its end must still come.
    loop_.WatchEnd(s->Registration(), true);
    auto reply = s5::Reply(s5::kSucceeded, assoc->BoundAddress(), assoc->BoundPort());
    s->Write(reply.data(), static_cast<uint32_t>(reply.size()));
    s->SendBuffer();
    // The send can meet a reset, whose close ends the association.
    if (udp_.count(id) == 0) return;
    ++stats_.counters.granted;  // a success reply
    observer_.PairOpened(assoc->Info());
    ShowCount(nullptr);
    WatchIdle(s);
}

void TRelay::UdpClosed(MySBufferedSocket* s) {
    EndUdp(s);
    ShowCount(s);
}

void TRelay::EndUdp(MySBufferedSocket* s, TCloseReason how) {
    TSession& session = SessionOf(s);
    auto it = udp_.find(session.udpId);
    // A pair again, which has no request to take and nothing to relay.
    session.kind = &pairKind_;
    session.udpId = 0;
    if (it == udp_.end()) return;
    std::unique_ptr<TUdpAssociation> a = std::move(it->second);
    udp_.erase(it);
    a->End();
    if (observer_.Logging())
        Log(Endpoint(s) + " to " + a->Info().destAddress +
            (how == TCloseReason::Idle ? " - **UDP closed when idle, " : " - **UDP closed, ") +
            std::to_string(a->Dropped()) + " dropped**");
    AccountUdp(s, a->Info(), how == TCloseReason::Idle ? TEnd::TimedOut : TEnd::Closed);
    observer_.PairClosed(a->Info(), how);
    loop_.DeferDelete(std::move(a));
    if (s->Connected()) s->Close();
}

}  // namespace proxy
