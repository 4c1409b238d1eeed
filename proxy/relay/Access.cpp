// What the access log and the labelled request counts are told of each
// pair, association and refusal as it ends.
#include "proxy/relay/Relay.h"

namespace proxy {

namespace {

TClientProtocol ProtocolOf(const TSession* s) {
    if (!s || !s->intake) return TClientProtocol::Unknown;
    switch (s->intake->Protocol()) {
    case intake::TProtocol::Socks4: return TClientProtocol::Socks4;
    case intake::TProtocol::Socks5: return TClientProtocol::Socks5;
    case intake::TProtocol::Http: return TClientProtocol::Http;
    }
    return TClientProtocol::Unknown;
}

}  // namespace

std::string PeerText(const net::TSocketBase* s) {
    if (!s || s->Handle() < 0) return {};
    std::string text = s->PeerAddress();
    if (s->PeerIsV6()) text = "[" + text + "]";
    return text + ":" + std::to_string(s->PeerPort());
}

void TRelay::NoteAccepted(TSession& session, const net::TSocketBase* client) {
    session.accepted = std::chrono::system_clock::now();
    session.clientEndpoint = PeerText(client);
}

std::string TRelay::RouteName(const TRouted& r) const {
    if (!r.rules || r.rule == route::TRules::kNone) return {};
    const route::TAction& a = r.rules->Rule(r.rule).action;
    if (a.kind != route::TActionKind::Via || r.alt < 0) return r.rules->DescribeAction(a);
    std::string names = "via ";
    bool first = true;
    for (uint32_t u : a.via[static_cast<size_t>(r.alt)]) {
        if (!first) names += '>';
        first = false;
        names += r.rules->Upstream(u).hop.name;
    }
    return names;
}

void TRelay::Account(MyBufferedSocket* client, MyBufferedSocket* out, TEnd how, TRefusal why, const TRouted* asked) {
    const TSession* session = client ? client->Session() : (out ? out->Session() : nullptr);
    const TClientProtocol protocol = ProtocolOf(session);
    if (why != TRefusal::None) ++stats_.counters.requests[static_cast<size_t>(protocol)][static_cast<size_t>(why)];
    if (!Settings.AccessLog) return;
    TAccessRecord r;
    r.start = session ? session->accepted : std::chrono::system_clock::now();
    r.end = std::chrono::system_clock::now();
    r.protocol = protocol;
    if (session) {
        r.client = session->clientEndpoint;
        r.user = session->user;
        if (how != TEnd::Refused) r.connected = session->connectedTo;
    }
    const uint64_t id = out ? out->PairId() : 0;
    if (!asked && id != 0)
        if (auto it = outbound_.find(id); it != outbound_.end()) asked = &it->second.route;
    if (asked) {
        r.host = asked->host.empty() ? asked->address : asked->host;
        r.port = static_cast<uint16_t>(std::atoi(asked->port.c_str()));
        r.route = RouteName(*asked);
    }
    if (out) r.sent = out->BytesWritten;
    if (client) r.received = client->BytesWritten;
    r.how = how;
    r.reason = why;
    observer_.AccessLogged(AccessLine(r));
}

void TRelay::AccountUdp(MySBufferedSocket* s, const TPairInfo& info, TEnd how) {
    if (!Settings.AccessLog) return;
    const TSession* session = s->Session();
    TAccessRecord r;
    r.start = session ? session->accepted : std::chrono::system_clock::now();
    r.end = std::chrono::system_clock::now();
    r.kind = "udp";
    r.protocol = TClientProtocol::Socks5;
    if (session) {
        r.client = session->clientEndpoint;
        r.user = session->user;
    }
    r.connected = info.destAddress.substr(info.destAddress.find(' ') + 1);
    r.sent = info.sent;
    r.received = info.received;
    r.how = how;
    observer_.AccessLogged(AccessLine(r));
}

void TRelay::CountGranted(const MyBufferedSocket* client) {
    ++stats_.counters.requests[static_cast<size_t>(ProtocolOf(client ? client->Session() : nullptr))][0];
}

void TRelay::NoteRefused(const net::TSocketBase* s) {
    stats_.Refused();
    const TRefusal why = s && s->RefusedOverLimit ? TRefusal::Limit : TRefusal::Hosts;
    ++stats_.counters.requests[0][static_cast<size_t>(why)];
    if (!Settings.AccessLog || !s) return;
    TAccessRecord r;
    r.start = r.end = std::chrono::system_clock::now();
    r.client = PeerText(s);
    r.how = TEnd::Refused;
    r.reason = why;
    observer_.AccessLogged(AccessLine(r));
}

}  // namespace proxy
