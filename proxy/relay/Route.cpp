// The rules' decision for each outbound connection: direct (from which
// address), through which upstreams, or refused; and the next upstream
// when one fails before the pair relays a byte.
#include "proxy/relay/Relay.h"

#include "net/SockError.h"

#include <sys/socket.h>

#include <ctime>

namespace proxy {

namespace {

std::optional<net::TIpAddress> PeerOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    return net::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

// The address the client connected to, for "from same".
std::string LocalOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    auto a = net::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    return a ? net::IpText(*a) : std::string();
}

std::string SourceFor(const std::string& wanted, MySBufferedSocket* s) {
    return wanted == "same" ? LocalOf(s->Handle()) : wanted;
}

}  // namespace

bool TRelay::DecideRoute(MySBufferedSocket* s, TRouted& r) {
    // A BIND is not routed: it goes where it always went.
    if (binding_ || adopting_) return true;
    if (!Settings.Rules) {
        if (!Settings.OutAddress.empty()) r.source = SourceFor(Settings.OutAddress, s);
        return true;
    }
    route::TRequest q;
    std::optional<net::TIpAddress> dest;
    if (r.host.empty()) {
        dest = net::ParseIpLiteral(r.address);
        if (dest) q.address = &*dest;
    } else {
        q.host = r.host;
    }
    q.port = static_cast<uint16_t>(std::stoi(r.port));
    const auto peer = PeerOf(s->Handle());
    if (peer) q.client = &*peer;
    if (const TSession* session = s->Session()) q.user = session->user;
    r.rules = Settings.Rules;
    if (const int spent = SpentQuota(s, q.client); spent >= 0) {
        stats_.Refused();
        Account(s, nullptr, TEnd::Refused, TRefusal::Quota, &r);
        if (observer_.Logging())
            Log(Endpoint(s) + " to " + (r.host.empty() ? r.address : r.host) + ":" + r.port + " **Over quota** (" +
                r.rules->DescribeQuota(static_cast<size_t>(spent)) + ", line " +
                std::to_string(r.rules->Quota(static_cast<size_t>(spent)).line) + ")");
        RefuseRequest(s, net::kErrAccess);
        return false;
    }
    if (const int over = TakeSlots(s, q.client); over >= 0) {
        stats_.Refused();
        Account(s, nullptr, TEnd::Refused, TRefusal::Limit, &r);
        if (observer_.Logging())
            Log(Endpoint(s) + " to " + (r.host.empty() ? r.address : r.host) + ":" + r.port + " **Too many sessions** (" +
                r.rules->DescribeCap(static_cast<size_t>(over)) + ", line " +
                std::to_string(r.rules->Cap(static_cast<size_t>(over)).line) + ")");
        RefuseRequest(s, net::kErrAccess);
        return false;
    }
    r.rule = r.rules->Decide(q);
    if (r.rule == route::TRules::kNone) {
        if (!Settings.OutAddress.empty()) r.source = SourceFor(Settings.OutAddress, s);
        return true;
    }
    const route::TAction& a = r.rules->Rule(r.rule).action;
    switch (a.kind) {
    case route::TActionKind::Block:
        stats_.Refused();
        Account(s, nullptr, TEnd::Refused, TRefusal::Rule, &r);
        if (observer_.Logging())
            Log(Endpoint(s) + " to " + (r.host.empty() ? r.address : r.host) + ":" + r.port + " **Blocked** (line " +
                std::to_string(r.rules->Rule(r.rule).line) + ")");
        RefuseRequest(s, net::kErrAccess);
        return false;
    case route::TActionKind::Direct:
        if (a.fromSame) r.source = SourceFor("same", s);
        else if (!a.from.empty()) r.source = a.from;
        else if (!Settings.OutAddress.empty()) r.source = SourceFor(Settings.OutAddress, s);
        return true;
    case route::TActionKind::Via:
        r.alt = r.rules->Choose(a, 0, std::chrono::steady_clock::now());
        return true;
    }
    return true;
}

int TRelay::SpentQuota(const MySBufferedSocket* s, const net::TIpAddress* client) const {
    const route::TRules& rules = *Settings.Rules;
    if (rules.QuotaCount() == 0) return -1;
    const std::time_t now = std::time(nullptr);
    int found[2] = {-1, -1};
    if (const TSession* session = s->Session()) found[0] = rules.UserQuota(session->user);
    if (client) found[1] = rules.ClientQuota(*client);
    for (int i : found) {
        if (i < 0) continue;
        route::TQuotaCount& q = *rules.Quota(static_cast<size_t>(i)).count;
        q.Roll(now);
        if (q.Spent()) return i;
    }
    return -1;
}

int TRelay::TakeSlots(MySBufferedSocket* s, const net::TIpAddress* client) {
    const route::TRules& rules = *Settings.Rules;
    if (rules.CapCount() == 0) return -1;
    TSession& session = SessionOf(s);
    const int caps[2] = {rules.UserCap(session.user), client ? rules.ClientCap(*client) : -1};
    route::TCapSlot* slots[2] = {&session.userSlot, &session.clientSlot};
    for (int k = 0; k < 2; ++k) {
        // An HTTP client's next request on the same connection keeps its slot.
        if (caps[k] < 0 || slots[k]->Held()) continue;
        const auto& cap = rules.Cap(static_cast<size_t>(caps[k])).cap;
        if (!cap->Take()) {
            for (auto* slot : slots) slot->Release();
            return caps[k];
        }
        *slots[k] = route::TCapSlot(cap);
    }
    return -1;
}

bool TRelay::ApplyRoute(socks::TBinarySocksClient& c, const TRouted& r, MySBufferedSocket*) {
    if (!r.source.empty()) c.SetSourceAddress(r.source);
    if (r.rule == route::TRules::kNone || r.alt < 0) return false;
    const route::TAction& a = r.rules->Rule(r.rule).action;
    std::vector<socks::THop> hops;
    for (uint32_t u : a.via[static_cast<size_t>(r.alt)]) hops.push_back(r.rules->Upstream(u).hop);
    // The first hop is also where the connection goes: a lone SOCKS4
    // upstream is the path the client has always had.
    c.SetSocksAddress(hops.front().host);
    c.SetSocksPort(hops.front().port);
    c.SetUseSocks(true);
    c.SetChain(std::move(hops));
    return true;
}

std::string TRelay::RouteNote(uint64_t id) const {
    auto it = outbound_.find(id);
    if (it == outbound_.end() || it->second.route.rule == route::TRules::kNone) return {};
    const TRouted& r = it->second.route;
    const route::TAction& a = r.rules->Rule(r.rule).action;
    if (a.kind != route::TActionKind::Via) return " (" + r.rules->DescribeAction(a) + ")";
    std::string names;
    for (uint32_t u : a.via[static_cast<size_t>(r.alt)]) {
        if (!names.empty()) names += '>';
        names += r.rules->Upstream(u).hop.name;
    }
    return " (via " + names + ")";
}

void TRelay::RouteGranted(uint64_t id) {
    auto it = outbound_.find(id);
    if (it == outbound_.end() || it->second.route.alt < 0) return;
    const TRouted& r = it->second.route;
    for (uint32_t u : r.rules->Rule(r.rule).action.via[static_cast<size_t>(r.alt)]) r.rules->Count(u, true);
}

bool TRelay::Failover(socks::TBinarySocksClient* c, MyBufferedSocket* out, MyBufferedSocket* client) {
    if (!out) return false;
    auto it = outbound_.find(out->PairId());
    if (it == outbound_.end() || it->second.route.alt < 0) return false;
    TRouted r = it->second.route;
    const auto& via = r.rules->Rule(r.rule).action.via[static_cast<size_t>(r.alt)];
    // A refusal names its hop; a connect that failed is the first hop's.
    const size_t hop = std::min(c->FailedHop(), via.size() - 1);
    const uint32_t failed = via[hop];
    const auto now = std::chrono::steady_clock::now();
    r.rules->Count(failed, false);
    r.rules->MarkDown(failed, now);
    if (observer_.Logging()) {
        const std::string why = c->FailureText().empty() ? "connect failed" : c->FailureText();
        Log(Endpoint(client) + " to " + (r.host.empty() ? r.address : r.host) + ":" + r.port + " via " +
            r.rules->Upstream(failed).hop.name + ": " + why);
    }
    // Only before the first relayed byte, and while the client waits.
    auto* in = dynamic_cast<MySBufferedSocket*>(client);
    if (!in || !in->Connected() || out->State != TPairState::Connecting) return false;
    r.tried |= uint64_t{1} << r.alt;
    r.alt = r.rules->Choose(r.rules->Rule(r.rule).action, r.tried, now);
    if (r.alt < 0) return false;
    const uint64_t oldId = out->PairId();
    out->State = TPairState::Gone;
    in->Unlink();
    SessionOf(in).pairId = 0;
    PostFree(c);
    stats_.Ended(oldId, out->LastError);
    OpenRouted(in, std::move(r));
    return true;
}

}  // namespace proxy
