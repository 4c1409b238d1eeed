#pragma once
// How the proxy runs, as one value: filled from the switches and the
// window's controls at Start, and handed whole to whatever runs the proxy,
// the main loop or the workers. A setting added here reaches both.

#include "buffsock/BufferedComponents.h"
#include "proxy/intake/ProxyHeader.h"
#include "proxy/relay/Relay.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace proxy {

// The listening component's settings.
struct TServerSettings {
    // Empty: every IPv4 address (-ADDR).
    std::string address;
    std::string port;
    int32_t maxConnections = 64;
    // A browser opens a page's connections at once: a queue of 5 drops them.
    int32_t queueLength = SOMAXCONN;
    uint32_t readBufferSize = kPairBufferSize;
    uint32_t writeBufferSize = kPairBufferSize;
    uint32_t recordSize = 16;
    std::vector<std::string> restrictedHosts;
    net::THostRestriction restriction = net::hrDeny;
    bool reverseDns = false;

    bool operator==(const TServerSettings&) const = default;
};

struct TProxySettings {
    TServerSettings server;
    TRelaySettings relay;
    TUpstream upstream;
    // -THREADS<n>: n worker loops (0: one per processor); -1: the main loop.
    int threads = -1;
    // -PROXYPROTO: the balancers whose connections start with a header.
    std::shared_ptr<const TTrustedNets> proxyFrom;
    // Whether the front end shows each pair (the window's table): without
    // one, the workers send no pair's opening, counts or close.
    bool showPairs = true;
};

// The server's settings as a component holds them, and the other way:
// the only two places that know the component's fields. The address and
// the port are the listen's.
TServerSettings ServerSettingsOf(const buffsock::TBinaryServer& server);
void ApplyServer(const TServerSettings& s, buffsock::TBinaryServer& server);
void ListenOn(const TServerSettings& s, buffsock::TBinaryServer& server);

// One relay's wiring, the same on the main loop and on every worker: the
// server's events go to the relay, which counts against limits ...
void WireRelay(buffsock::TBinaryServer& server, TRelay& relay, TLimits& limits);
// ... and at Start the server and the relay take the run's settings.
void ApplySettings(const TProxySettings& s, buffsock::TBinaryServer& server, TRelay& relay);

}  // namespace proxy
