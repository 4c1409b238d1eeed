#include "proxy/service/LoopRun.h"

#include <utility>

namespace proxy {

TLoopRun::TLoopRun(buffsock::TBinaryServer& server, TRelay& relay, TLimits& limits) : server_(server), relay_(relay) {
    // The defaults of every run's settings until the first Start.
    ApplyServer(TServerSettings{}, server_);
    WireRelay(server_, relay_, limits);
}

void TLoopRun::Start(const TLoopStart& s) {
    ApplySettings(*s.settings, server_, relay_);
    if (s.fixUpstream) relay_.Upstream = [u = s.settings->upstream] { return u; };
    server_.SharedCount = s.admitted;
    server_.HandOver = s.handOver;
    // A loop that hands clients over waits a moment for a place on any.
    server_.LimitWait = std::chrono::milliseconds(s.handOver ? 100 : 0);
    relay_.HandedFrom = s.handedFrom;
    relay_.HandedFromLen = s.accepts ? 0 : s.handedFromLen;
    if (!s.accepts) {
        server_.SetSocketClass(net::SocketClassOf<MySBufferedSocket>());
        return;
    }
    ListenOn(s.settings->server, server_);
    // Noted once: each destination is checked against it.
    socklen_t len = 0;
    if (Bound(relay_.HandedFrom, len)) relay_.HandedFromLen = len;
}

std::exception_ptr TLoopRun::Stop() {
    try {
        relay_.Stop();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void TLoopRun::Reload(const std::vector<std::string>& hosts, std::shared_ptr<const TLogins> logins,
                      std::shared_ptr<const route::TRules> rules) {
    // From the next admission, the next login and the next route on.
    server_.RestrictedHosts = hosts;
    relay_.Settings.Logins = std::move(logins);
    relay_.Settings.Rules = std::move(rules);
}

bool TLoopRun::Bound(sockaddr_storage& bound, socklen_t& len) const {
    len = sizeof bound;
    return server_.Socket() &&
           ::getsockname(server_.Socket()->Handle(), reinterpret_cast<sockaddr*>(&bound), &len) == 0;
}

}  // namespace proxy
