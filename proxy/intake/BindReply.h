#pragma once
// The two replies of a BIND: the first names where the proxy listens, the
// second the peer that connected. Both are grants.

#include "net/Address.h"
#include "proxy/intake/Socks5.h"
#include "socks/Socks4.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace proxy {

// Version 4: 0 90 PORT IPv4; an IPv6 address, which it cannot carry, goes
// as zeros.
inline std::array<uint8_t, socks::kReplySize> BindReply4(const net::TIpAddress& addr, uint16_t port) {
    uint8_t portAndAddr[6] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff), 0, 0, 0, 0};
    if (!addr.IsV6()) std::memcpy(portAndAddr + 2, addr.bytes.data(), 4);
    return socks::Reply(socks::kGranted, portAndAddr);
}

// Version 5: a success with the address in its own family.
inline std::vector<uint8_t> BindReply5(const net::TIpAddress& addr, uint16_t port) {
    return socks5::Reply(socks5::kSucceeded, addr, port);
}

}  // namespace proxy
