#include "net/AddressBlocks.h"

#include <cerrno>
#include <cstdlib>
#include <ifaddrs.h>
#include <sys/socket.h>

namespace net {

namespace {

bool SamePrefix(const TIpAddress& a, const TIpAddress& b, int bits) {
    if (a.family != b.family) return false;
    int whole = bits / 8, rest = bits % 8;
    for (int i = 0; i < whole; ++i)
        if (a.bytes[static_cast<size_t>(i)] != b.bytes[static_cast<size_t>(i)]) return false;
    // Besides saving work, this keeps a /128 from reading bytes[16], past the end. A prefix of 0
    // bits gets here at once and matches the whole family.
    if (rest == 0) return true;
    // For /20, whole is 2 and rest is 4, so the mask 0xf0 compares the upper half of the third
    // byte.
    auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (a.bytes[static_cast<size_t>(whole)] & mask) == (b.bytes[static_cast<size_t>(whole)] & mask);
}

bool IsMappedV6(const TIpAddress& a) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return a.IsV6() && std::equal(prefix, prefix + 12, a.bytes.begin());
}

bool IsInterfaceAddress(const TIpAddress& a) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // getifaddrs may list an interface without an address.
        if (!i->ifa_addr) continue;
        // Other families get the IPv4 length too, but FromSockaddr turns them away by family.
        socklen_t len = i->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        auto own = FromSockaddr(i->ifa_addr, len);
        found = own && *own == a;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

TIpAddress Plain(const TIpAddress& a) {
    // Through a socket address, which is where mapped addresses are undone.
    sockaddr_storage ss{};
    socklen_t len = ToSockaddr(a, 0, ss);
    // The dereference holds because ToSockaddr writes either AF_INET or AF_INET6, with the full
    // length for it.
    return *FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

bool IsLoopback(const TIpAddress& a) {
    if (!a.IsV6()) return a.bytes[0] == 127;
    static const std::array<uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.bytes == one;
}

bool IsUnspecified(const TIpAddress& a) {
    for (size_t i = 0; i < (a.IsV6() ? 16u : 4u); ++i)
        if (a.bytes[i] != 0) return false;
    return true;
}

std::optional<TAddressBlocks> TAddressBlocks::Parse(const std::string& text) {
    TAddressBlocks list;
    size_t from = 0;
    // With <= an empty text or a trailing comma still yields an empty entry, which fails to parse
    // and rejects the whole list.
    while (from <= text.size()) {
        size_t comma = text.find(',', from);
        std::string entry = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        from = comma == std::string::npos ? text.size() + 1 : comma + 1;
        size_t slash = entry.find('/');
        auto base = ParseIpLiteral(entry.substr(0, slash));
        if (!base) return std::nullopt;
        int width = base->IsV6() ? 128 : 32;
        int bits = width;
        if (slash != std::string::npos) {
            std::string digits = entry.substr(slash + 1);
            // Digits only, so no sign or space gets through, and at most three, so atoi cannot
            // overflow.
            if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            bits = std::atoi(digits.c_str());
            if (bits > width) return std::nullopt;
        }
        if (IsMappedV6(*base) && bits >= 96) {
            bits -= 96;
        } else if (IsMappedV6(*base)) {
            // Wider than the mapped range: it means IPv6 addresses too.
            list.blocks_.push_back({*base, bits});
            // Such a block contains the entire mapped range, so a second entry with 0 bits matches
            // every IPv4 address.
            bits = 0;
        }
        list.blocks_.push_back({Plain(*base), bits});
    }
    if (list.blocks_.empty()) return std::nullopt;
    return list;
}

bool TAddressBlocks::Contains(const TIpAddress& addr) const {
    TIpAddress a = Plain(addr);
    for (const Block& b : blocks_)
        if (SamePrefix(a, b.base, b.bits)) return true;
    return false;
}

bool ReachesListener(int fd, const TIpAddress& addr, uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    return ReachesBound(reinterpret_cast<const sockaddr*>(&ss), len, addr, port);
}

bool ReachesBound(const sockaddr* bound, socklen_t len, const TIpAddress& addr, uint16_t port) {
    if (len == 0 || PortOf(bound, len) != port) return false;
    auto own = FromSockaddr(bound, len);
    if (!own) return false;
    TIpAddress a = Plain(addr);
    if (!IsUnspecified(*own)) return a == *own;
    // A wildcard IPv4 listener takes no IPv6 connection; a dual-stack one
    // takes both.
    if (!own->IsV6() && a.IsV6()) return false;
    // A wildcard listener answers on the machine's own addresses; connecting to the unspecified
    // address reaches the local host on Linux.
    return IsLoopback(a) || IsUnspecified(a) || IsInterfaceAddress(a);
}

}  // namespace net
