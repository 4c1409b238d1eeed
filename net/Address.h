#pragma once
// IPv4 and IPv6 addresses as the proxy shows, logs and matches them: an
// IPv4 client that arrives mapped into IPv6 is an IPv4 client, an IPv6
// address is written compressed, and an IPv6 endpoint is "[address]:port"
// so the port cannot be read as part of the address.

#include <array>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>

namespace net {

struct TIpAddress {
    int family = AF_INET;                // AF_INET or AF_INET6
    std::array<uint8_t, 16> bytes{};     // network order; IPv4 uses the first 4

    bool IsV6() const { return family == AF_INET6; }
    bool operator==(const TIpAddress&) const = default;
};

// A literal as a user types it: dotted IPv4 (four decimal parts) or any
// IPv6 form; nullopt for anything else, names included.
std::optional<TIpAddress> ParseIpLiteral(const std::string& text);

// The address of a socket address; an IPv4-mapped IPv6 address becomes its
// IPv4 address. nullopt for families other than IPv4 and IPv6.
std::optional<TIpAddress> FromSockaddr(const sockaddr* sa, socklen_t len);
// And the port of one, 0 for other families.
uint16_t PortOf(const sockaddr* sa, socklen_t len);

// A socket address for addr and port; returns its length.
socklen_t ToSockaddr(const TIpAddress& addr, uint16_t port, sockaddr_storage& out);

// Dotted IPv4, or compressed IPv6 (mapped addresses shown as IPv4).
std::string IpText(const TIpAddress& addr);
// "a.b.c.d:port" or "[v6]:port".
std::string EndpointText(const TIpAddress& addr, uint16_t port);

// The addresses no connection may go to: unspecified and multicast, in
// either family (a mapped address counts as its IPv4 address).
bool IsBadDestination(const TIpAddress& addr);

// The address the proxy listens on, from -ADDR: a literal, nullopt when
// the text is none. "::" is every IPv6 and IPv4 address (dual stack).
std::optional<TIpAddress> ParseListenAddress(const std::string& text);
// Whether a listener on addr also takes IPv4 clients (IPV6_V6ONLY off).
bool IsDualStack(const TIpAddress& addr);

}  // namespace net
