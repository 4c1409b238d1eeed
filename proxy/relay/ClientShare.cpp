// The rates set per client address: every pair of that address counts
// against one share, from its accept, or at once for pairs already up.
#include "proxy/relay/Relay.h"

#include "net/Address.h"

#include <algorithm>

namespace proxy {

namespace {

std::optional<net::TIpAddress> AddressOf(const MyBufferedSocket& s) {
    if (s.PeerIsV6()) return net::ParseIpLiteral(s.PeerAddress());
    const sockaddr_in& peer = s.Peer();
    return net::FromSockaddr(reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

}  // namespace

std::shared_ptr<TRateShare> TRelay::ShareOf(const MyBufferedSocket& client) const {
    const bool byRules = Settings.Rules && Settings.Rules->RateCount() > 0;
    if (clientShares_.empty() && !byRules) return nullptr;
    const auto a = AddressOf(client);
    if (!a) return nullptr;
    // One set for the address at once overrides the rules' block.
    for (const auto& [address, share] : clientShares_)
        if (address == *a) return share;
    return byRules ? Settings.Rules->ClientRate(*a) : nullptr;
}

void TRelay::TakeShares(MyBufferedSocket& client, MyBufferedSocket& out) {
    const TSession* session = client.Session();
    if (Settings.Rules && session) client.UserShare = Settings.Rules->UserRate(session->user);
    out.Share = client.Share;
    out.UserShare = client.UserShare;
    if (Settings.Rules && Settings.Rules->QuotaCount() > 0) {
        const route::TRules& rules = *Settings.Rules;
        if (session) {
            if (const int u = rules.UserQuota(session->user); u >= 0) client.UserQuota = rules.Quota(static_cast<size_t>(u)).count;
        }
        if (const auto a = AddressOf(client)) {
            if (const int c = rules.ClientQuota(*a); c >= 0) client.ClientQuota = rules.Quota(static_cast<size_t>(c)).count;
        }
        out.UserQuota = client.UserQuota;
        out.ClientQuota = client.ClientQuota;
    }
}

void TRelay::LimitClient(const net::TIpAddress& address, std::shared_ptr<TRateShare> share) {
    auto it = std::find_if(clientShares_.begin(), clientShares_.end(), [&](const auto& e) { return e.first == address; });
    if (it != clientShares_.end()) clientShares_.erase(it);
    if (share) clientShares_.emplace_back(address, share);
    bool released = false;
    for (int32_t i = 0; i < server_.ClientCount(); ++i) {
        auto* s = dynamic_cast<MyBufferedSocket*>(server_.Clients(i));
        if (!s || !s->AsClient()) continue;
        const auto a = AddressOf(*s);
        if (!a || !(*a == address)) continue;
        released |= s->Share && !share;
        s->Share = share;
        if (MyBufferedSocket* out = s->Partner()) out->Share = share;
    }
    // What the share alone held reads again now, as a limit switched off.
    if (released) ResumePaused(true, true);
}

}  // namespace proxy
