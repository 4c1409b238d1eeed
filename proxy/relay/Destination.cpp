// Which destinations a pair may go to: never the proxy's own listeners
// (a loop through itself, or the metrics for anyone who asks through the
// proxy), never one the -DENY list holds, and on the
// chained path never what the direct one refuses either.
#include "proxy/relay/Relay.h"

#include "net/Convert.h"
#include "net/SockError.h"

#include <cstring>

namespace proxy {

int TRelay::DestinationRefusal(const net::TIpAddress& addr, uint16_t port) const {
    if (Settings.Deny && Settings.Deny->Contains(addr)) return net::kErrAccess;
    // The run's listener as its start noted it, or asked of the system.
    net::TSocketBase* listener = server_.Socket();
    if (HandedFromLen == 0 && listener && net::ReachesListener(listener->Handle(), addr, port)) return net::kErrAccess;
    if (net::ReachesBound(reinterpret_cast<const sockaddr*>(&HandedFrom), HandedFromLen, addr, port))
        return net::kErrAccess;
    if (net::ReachesBound(reinterpret_cast<const sockaddr*>(&Settings.MetricsBound), Settings.MetricsBoundLen, addr, port))
        return net::kErrAccess;
    return 0;
}

int TRelay::ChainedRefusal(const std::string& address, const std::string& host, uint16_t port,
                           std::string& shown) const {
    // A name goes upstream unresolved and is the upstream's to decide; a
    // numeric one (127.1, 0x7f.1, 2130706433) goes as the address it means.
    auto v4 = net::DottedToAddr(host.empty() ? address : host);
    if (!v4) return 0;
    net::TIpAddress a;
    std::memcpy(a.bytes.data(), &*v4, 4);
    if (!host.empty()) shown = net::IpText(a);
    if (net::IsBadDestination(a)) return 10049;  // as the direct path refuses it
    return DestinationRefusal(a, port);
}

}  // namespace proxy
