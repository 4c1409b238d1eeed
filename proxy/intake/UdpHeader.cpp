#include "proxy/intake/UdpHeader.h"

#include "proxy/intake/Socks5.h"

#include <cstring>

namespace proxy::socks5 {

TUdpHeader ParseUdpHeader(const uint8_t* data, size_t n) {
    TUdpHeader h;
    if (n < 4) return h;
    // The reserved bytes are not looked at: nothing is carried in them.
    if (data[2] != 0) {
        h.status = TUdpParse::Fragment;
        return h;
    }
    h.addressType = data[3];
    const int addr = AddressSize(h.addressType, data + 4, n - 4);
    if (addr < 0) return h;
    if (addr == 0) {
        h.status = TUdpParse::BadAddress;
        return h;
    }
    const auto addrSize = static_cast<size_t>(addr);
    const size_t size = 4 + addrSize + 2;
    if (n < size) return h;
    if (h.addressType == kAtypName) {
        h.name.assign(reinterpret_cast<const char*>(data + 5), data[4]);
        if (h.name.empty() || h.name.find('\0') != std::string::npos) {
            h.name.clear();
            h.status = TUdpParse::BadAddress;
            return h;
        }
    } else {
        h.address.family = h.addressType == kAtypIPv4 ? AF_INET : AF_INET6;
        std::memcpy(h.address.bytes.data(), data + 4, addrSize);
    }
    h.port = static_cast<uint16_t>((data[size - 2] << 8) | data[size - 1]);
    h.size = size;
    h.status = TUdpParse::Ok;
    return h;
}

uint8_t* BuildUdpHeader(uint8_t* end, const net::TIpAddress& addr, uint16_t port) {
    const bool v6 = addr.IsV6();
    const size_t addrSize = v6 ? 16 : 4;
    uint8_t* p = end - (4 + addrSize + 2);
    p[0] = p[1] = p[2] = 0;
    p[3] = v6 ? kAtypIPv6 : kAtypIPv4;
    std::memcpy(p + 4, addr.bytes.data(), addrSize);
    p[4 + addrSize] = static_cast<uint8_t>(port >> 8);
    p[5 + addrSize] = static_cast<uint8_t>(port & 0xff);
    return p;
}

}  // namespace proxy::socks5
