#pragma once
// The PROXY protocol header a load balancer puts before a connection's
// bytes (HAProxy's send-proxy and send-proxy-v2): which client it passes on.
//
// Version 1: "PROXY TCP4|TCP6|UNKNOWN src dst sport dport\r\n", at most
// 107 bytes. Version 2: a 12-byte signature, version and command, family,
// a 16-bit length, then the addresses and TLVs (skipped).

#include "net/ServerSocket.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace proxy {

// The longest header taken: version 1's 107 bytes, or version 2 with up
// to 256 bytes of addresses and TLVs.
constexpr size_t kProxyHeaderMax = 16 + 256;

struct TProxyHeader {
    enum class State { Incomplete, Invalid, Complete };
    State state = State::Incomplete;
    size_t length = 0;  // bytes of the header, once complete
    // The client it names; without one (LOCAL, UNKNOWN) the connection's
    // own peer stays.
    bool hasPeer = false;
    sockaddr_storage peer{};
    socklen_t peerLen = 0;
};

// Parses the first n bytes a connection sent. Incomplete: n bytes are a
// possible start; Invalid: they cannot be a header (or it is too long).
TProxyHeader ParseProxyHeader(const uint8_t* p, size_t n);

// Addresses and CIDR blocks, as -PROXYPROTO lists them.
class TTrustedNets {
public:
    // "127.0.0.1,10.0.0.0/8,::1"; false when an entry does not parse.
    bool Parse(const std::string& list);
    bool Contains(const sockaddr* sa, socklen_t len) const;
    bool Empty() const { return nets_.empty(); }

private:
    struct Net {
        bool v6 = false;
        uint8_t addr[16] = {};
        int bits = 0;
    };
    std::vector<Net> nets_;
};

// The server takes a header from every connection of a trusted address,
// and from no other.
void AcceptProxyHeaders(net::TCustomBasicServerSocket& server, std::shared_ptr<const TTrustedNets> from);

}  // namespace proxy
