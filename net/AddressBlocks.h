#pragma once
// Addresses and CIDR blocks of either family, as a user lists them
// ("10.0.0.0/8,::1,fd00::/8"); a destination is matched against them once
// it is an address, so a name or a short numeric form cannot slip past.

#include "net/Address.h"

#include <optional>
#include <string>
#include <vector>

namespace net {

class TAddressBlocks {
public:
    // Comma-separated literals, each with an optional /bits; nullopt when
    // any entry does not parse or the list is empty. An IPv6 entry holds
    // IPv4 addresses only when written in the mapped form (::ffff:a.b.c.d/n):
    // ::/0 is every IPv6 address, not every address.
    static std::optional<TAddressBlocks> Parse(const std::string& text);
    // A mapped destination is matched as its IPv4 address.
    bool Contains(const TIpAddress& addr) const;
    size_t Size() const { return blocks_.size(); }

private:
    struct Block {
        TIpAddress base;
        int bits = 0;
    };
    std::vector<Block> blocks_;
};

// A mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it means;
// any other as it is.
TIpAddress Plain(const TIpAddress& a);
// 127.0.0.0/8 or ::1, as written (Plain first for a mapped one).
bool IsLoopback(const TIpAddress& a);
// 0.0.0.0 or ::.
bool IsUnspecified(const TIpAddress& a);

// Whether a connection to addr:port would reach the listening socket fd:
// its own address and port, or, for a wildcard listener, any address of
// this host (loopback and every interface's) at its port.
bool ReachesListener(int fd, const TIpAddress& addr, uint16_t port);
// The same for a listener's bound address (getsockname's answer).
bool ReachesBound(const sockaddr* bound, socklen_t len, const TIpAddress& addr, uint16_t port);

}  // namespace net
