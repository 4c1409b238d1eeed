#include "net/Address.h"

#include <arpa/inet.h>
#include <cstring>

namespace net {

namespace {

bool IsMapped(const uint8_t* b) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, prefix, sizeof prefix) == 0;
}

// The remaining 12 bytes stay zero; the defaulted == compares all 16, so equal IPv4 addresses
// depend on that.
TIpAddress V4(const void* four) {
    TIpAddress a;
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), four, 4);
    return a;
}

// An IPv4-mapped address stands for the IPv4 address it carries.
TIpAddress Unmapped(const TIpAddress& a) { return a.IsV6() && IsMapped(a.bytes.data()) ? V4(a.bytes.data() + 12) : a; }

}  // namespace

std::optional<TIpAddress> ParseIpLiteral(const std::string& text) {
    // inet_pton stops at the first NUL, so text with one inside would be accepted for the part
    // before it.
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    TIpAddress a;
    // inet_pton takes exactly four decimal parts, unlike inet_aton.
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

std::optional<TIpAddress> FromSockaddr(const sockaddr* sa, socklen_t len) {
    if (!sa) return std::nullopt;
    // The length is checked before the cast, so a truncated socket address is not read past its
    // end.
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in)))
        return V4(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        TIpAddress a;
        a.family = AF_INET6;
        std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        return Unmapped(a);
    }
    return std::nullopt;
}

uint16_t PortOf(const sockaddr* sa, socklen_t len) {
    if (!sa) return 0;
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in)))
        return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
        return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    return 0;
}

socklen_t ToSockaddr(const TIpAddress& addr, uint16_t port, sockaddr_storage& out) {
    // Also leaves the IPv6 flow label and scope id at zero, since TIpAddress carries neither.
    std::memset(&out, 0, sizeof out);
    if (addr.IsV6()) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        std::memcpy(&s6->sin6_addr, addr.bytes.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* s4 = reinterpret_cast<sockaddr_in*>(&out);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    std::memcpy(&s4->sin_addr, addr.bytes.data(), 4);
    return sizeof(sockaddr_in);
}

std::string IpText(const TIpAddress& addr) {
    TIpAddress a = Unmapped(addr);
    char buf[INET6_ADDRSTRLEN];
    // The buffer holds the longest IPv6 text, so this fails only for a family inet_ntop does not
    // know.
    if (!inet_ntop(a.family, a.bytes.data(), buf, sizeof buf)) return "?";
    return buf;
}

std::string EndpointText(const TIpAddress& addr, uint16_t port) {
    TIpAddress a = Unmapped(addr);
    std::string text = IpText(a);
    if (a.IsV6()) text = "[" + text + "]";
    return text + ":" + std::to_string(port);
}

bool IsBadDestination(const TIpAddress& addr) {
    TIpAddress a = Unmapped(addr);
    if (!a.IsV6()) {
        uint8_t first = a.bytes[0];
        bool unspecified = first == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0;
        return unspecified || (first >= 224 && first <= 239);
    }
    static const std::array<uint8_t, 16> zero{};
    // ff00::/8 is IPv6 multicast.
    return a.bytes == zero || a.bytes[0] == 0xff;
}

std::optional<TIpAddress> ParseListenAddress(const std::string& text) {
    // A mapped address listens as the IPv4 address it stands for.
    auto a = ParseIpLiteral(text);
    if (a) *a = Unmapped(*a);
    return a;
}

bool IsDualStack(const TIpAddress& addr) {
    static const std::array<uint8_t, 16> zero{};
    return addr.IsV6() && addr.bytes == zero;
}

}  // namespace net
