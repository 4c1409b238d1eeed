#include "proxy/intake/Socks5.h"

#include "net/SockError.h"

#include <algorithm>
#include <cstring>

namespace proxy::socks5 {

TGreeting ParseGreeting(const uint8_t* data, uint32_t n) {
    TGreeting g;
    if (n < 2) return g;
    if (data[0] != kVersion || data[1] == 0) {
        g.status = TParse::Bad;
        return g;
    }
    uint32_t size = 2u + data[1];
    if (n < size) return g;
    g.status = TParse::Done;
    g.consumed = size;
    g.methods.assign(data + 2, data + size);
    return g;
}

uint8_t ChooseMethod(const std::vector<uint8_t>& offered, bool loginRequired) {
    uint8_t want = loginRequired ? kMethodLogin : kMethodNone;
    return std::find(offered.begin(), offered.end(), want) != offered.end() ? want : kMethodNoneAcceptable;
}

TLogin ParseLogin(const uint8_t* data, uint32_t n) {
    TLogin l;
    if (n < 1) return l;
    if (data[0] != kLoginVersion) {
        l.status = TParse::Bad;
        return l;
    }
    if (n < 2) return l;
    uint32_t ulen = data[1];
    if (n < 3 + ulen) return l;
    uint32_t plen = data[2 + ulen];
    uint32_t size = 3 + ulen + plen;
    if (n < size) return l;
    l.status = TParse::Done;
    l.consumed = size;
    l.name.assign(reinterpret_cast<const char*>(data + 2), ulen);
    l.password.assign(reinterpret_cast<const char*>(data + 3 + ulen), plen);
    return l;
}

int AddressSize(uint8_t type, const uint8_t* p, size_t n) {
    switch (type) {
    case kAtypIPv4:
        return 4;
    case kAtypIPv6:
        return 16;
    case kAtypName:
        return n < 1 ? -1 : 1 + p[0];
    default:
        return 0;
    }
}

TRequest ParseRequest(const uint8_t* data, uint32_t n) {
    TRequest r;
    if (n < 1) return r;
    if (data[0] != kVersion) {
        r.status = TParse::Bad;
        return r;
    }
    if (n < 4) return r;
    r.addressType = data[3];
    const int known = AddressSize(r.addressType, data + 4, n - 4);
    if (known < 0) return r;
    if (known == 0) {
        // Its length is unknown, so nothing after it can be read.
        r.status = TParse::Bad;
        r.refusal = kAddressNotSupported;
        return r;
    }
    const auto addrSize = static_cast<uint32_t>(known);
    uint32_t size = 4 + addrSize + 2;
    if (n < size) return r;
    r.consumed = size;
    r.status = TParse::Bad;
    // Taken whole even when refused, so the close does not find it unread.
    r.command = data[1];
    if (data[1] != kConnect && data[1] != kBind && data[1] != kUdpAssociate) {
        r.refusal = kCommandNotSupported;
        return r;
    }
    const uint8_t* addr = data + 4;
    if (r.addressType == kAtypName) {
        r.host.assign(reinterpret_cast<const char*>(addr + 1), data[4]);
        // An empty name, or one with a zero in it, names no host.
        if (r.host.empty() || r.host.find('\0') != std::string::npos) {
            r.host.clear();
            r.refusal = kHostUnreachable;
            return r;
        }
    } else {
        net::TIpAddress a;
        a.family = r.addressType == kAtypIPv4 ? AF_INET : AF_INET6;
        std::memcpy(a.bytes.data(), addr, addrSize);
        r.host = net::IpText(a);
    }
    r.port = static_cast<uint16_t>((data[size - 2] << 8) | data[size - 1]);
    r.status = TParse::Done;
    return r;
}

std::vector<uint8_t> Reply(uint8_t code, const net::TIpAddress& bound, uint16_t port) {
    std::vector<uint8_t> r{kVersion, code, 0};
    if (bound.IsV6()) {
        r.push_back(kAtypIPv6);
        r.insert(r.end(), bound.bytes.begin(), bound.bytes.end());
    } else {
        r.push_back(kAtypIPv4);
        r.insert(r.end(), bound.bytes.begin(), bound.bytes.begin() + 4);
    }
    r.push_back(static_cast<uint8_t>(port >> 8));
    r.push_back(static_cast<uint8_t>(port & 0xff));
    return r;
}

uint8_t ReplyCodeFor(int sockError) {
    switch (sockError) {
    case 10050:  // network is down
    case 10051:  // network is unreachable
        return kNetUnreachable;
    case 10064:  // host is down
    case 10065:  // no route to host
    case net::kErrHostNotFound:
    case 11002:  // not found, try again
    case 11003:  // the name server failed
    case net::kErrNoData:
        return kHostUnreachable;
    case net::kErrRefused:
        return kConnectionRefused;
    case net::kErrTimedOut:
        return kTimedOut;
    case net::kErrAccess:  // a destination the rules refuse
        return kNotAllowed;
    case 10047:  // address family not supported
        return kAddressNotSupported;
    default:
        return kGeneralFailure;
    }
}

}  // namespace proxy::socks5
