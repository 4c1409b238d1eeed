#include "proxy/intake/ProxyHeader.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace proxy {

namespace {

constexpr uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kV1Max = 107;
constexpr char kV1Start[] = "PROXY ";

TProxyHeader Invalid() {
    TProxyHeader h;
    h.state = TProxyHeader::State::Invalid;
    return h;
}

// A decimal port: 1 to 5 digits, no leading zero, at most 65535.
bool ParsePort(const std::string& t, uint16_t& out) {
    if (t.empty() || t.size() > 5 || (t.size() > 1 && t[0] == '0')) return false;
    unsigned v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

TProxyHeader ParseV1(const uint8_t* p, size_t n) {
    const size_t start = sizeof kV1Start - 1;
    if (std::memcmp(p, kV1Start, std::min(n, start)) != 0) return Invalid();
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(p, '\n', std::min(n, kV1Max)));
    if (!lf) {
        if (n >= kV1Max) return Invalid();
        TProxyHeader h;  // more may come
        return h;
    }
    size_t len = static_cast<size_t>(lf - p) + 1;
    if (len < start + 2 || p[len - 2] != '\r') return Invalid();
    std::string line(reinterpret_cast<const char*>(p) + start, len - start - 2);
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
        size_t sp = line.find(' ', at);
        f.push_back(line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    TProxyHeader h;
    h.state = TProxyHeader::State::Complete;
    h.length = len;
    if (!f.empty() && f[0] == "UNKNOWN") return h;  // the rest is to be ignored
    if (f.size() != 5 || (f[0] != "TCP4" && f[0] != "TCP6")) return Invalid();
    uint16_t sport, dport;
    if (!ParsePort(f[3], sport) || !ParsePort(f[4], dport)) return Invalid();
    if (f[0] == "TCP4") {
        sockaddr_in a{}, d{};
        // inet_pton: exactly four decimal parts, as the protocol writes them.
        if (inet_pton(AF_INET, f[1].c_str(), &a.sin_addr) != 1 || inet_pton(AF_INET, f[2].c_str(), &d.sin_addr) != 1)
            return Invalid();
        a.sin_family = AF_INET;
        a.sin_port = htons(sport);
        std::memcpy(&h.peer, &a, sizeof a);
        h.peerLen = sizeof a;
    } else {
        sockaddr_in6 a{}, d{};
        if (inet_pton(AF_INET6, f[1].c_str(), &a.sin6_addr) != 1 ||
            inet_pton(AF_INET6, f[2].c_str(), &d.sin6_addr) != 1)
            return Invalid();
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(sport);
        std::memcpy(&h.peer, &a, sizeof a);
        h.peerLen = sizeof a;
    }
    h.hasPeer = true;
    return h;
}

}  // namespace

size_t TProxyHeaderReader::Take(const uint8_t* p, size_t n) {
    if (state_ != TState::More || n == 0) return 0;
    if (version_ == Version::Unknown) {
        if (p[0] == kSignature[0]) {
            version_ = Version::V2;
        } else if (p[0] == 'P') {
            version_ = Version::V1;
        } else {
            End(false);
            return 0;
        }
    }
    const size_t took = version_ == Version::V1 ? TakeV1(p, n) : TakeV2(p, n);
    taken_ += took;
    return took;
}

size_t TProxyHeaderReader::TakeV1(const uint8_t* p, size_t n) {
    // The line ends at its first line feed: nothing before it is the client's.
    const size_t look = std::min(n, kKeep - keptLen_);
    const auto* lf = static_cast<const uint8_t*>(std::memchr(p, '\n', look));
    const size_t took = lf ? static_cast<size_t>(lf - p) + 1 : look;
    std::memcpy(kept_ + keptLen_, p, took);
    keptLen_ += took;
    if (std::memcmp(kept_, kV1Start, std::min(keptLen_, sizeof kV1Start - 1)) != 0) {
        End(false);
    } else if (lf) {
        header_ = ParseV1(kept_, keptLen_);
        End(header_.state == TProxyHeader::State::Complete);
    } else if (keptLen_ >= kKeep) {
        End(false);
    }
    return took;
}

size_t TProxyHeaderReader::TakeV2(const uint8_t* p, size_t n) {
    size_t took = 0;
    if (keptLen_ < 16) {
        took = std::min(n, 16 - keptLen_);
        std::memcpy(kept_ + keptLen_, p, took);
        keptLen_ += took;
        if (std::memcmp(kept_, kSignature, std::min(keptLen_, sizeof kSignature)) != 0) {
            End(false);
            return took;
        }
        if (keptLen_ < 16) return took;
        Preamble();
        if (state_ != TState::More) return took;
    }
    // The body: the addresses are kept, the TLVs after them only counted.
    const size_t body = std::min(n - took, total_ - (taken_ + took));
    const size_t keepTo = 16 + addrKeep_;
    if (keptLen_ < keepTo) {
        const size_t k = std::min(body, keepTo - keptLen_);
        std::memcpy(kept_ + keptLen_, p + took, k);
        keptLen_ += k;
    }
    took += body;
    if (taken_ + took < total_) return took;
    TProxyHeader h;
    h.state = TProxyHeader::State::Complete;
    h.length = total_;
    const uint8_t* a = kept_ + 16;
    if ((kept_[12] & 0x0F) == 1 && kept_[13] == 0x11) {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        std::memcpy(&s.sin_addr, a, 4);
        std::memcpy(&s.sin_port, a + 8, 2);
        std::memcpy(&h.peer, &s, sizeof s);
        h.peerLen = sizeof s;
        h.hasPeer = true;
    } else if ((kept_[12] & 0x0F) == 1 && kept_[13] == 0x21) {
        sockaddr_in6 s{};
        s.sin6_family = AF_INET6;
        std::memcpy(&s.sin6_addr, a, 16);
        std::memcpy(&s.sin6_port, a + 32, 2);
        std::memcpy(&h.peer, &s, sizeof s);
        h.peerLen = sizeof s;
        h.hasPeer = true;
    }
    header_ = h;
    End(true);
    return took;
}

// The 16 bytes before the body say whether it can be one of ours, and how
// long it is.
void TProxyHeaderReader::Preamble() {
    const uint8_t verCmd = kept_[12];
    const uint8_t fam = kept_[13];
    const size_t len = (static_cast<size_t>(kept_[14]) << 8) | kept_[15];
    if ((verCmd >> 4) != 2 || (verCmd & 0x0F) > 1) return End(false);
    total_ = 16 + len;
    if ((verCmd & 0x0F) == 0) return;  // LOCAL: the balancer's own connection (a health check)
    switch (fam) {
    case 0x11:  // TCP over IPv4
        addrKeep_ = 12;
        break;
    case 0x21:  // TCP over IPv6
        addrKeep_ = 36;
        break;
    case 0x00:  // UNSPEC: the connection's own peer stays
        addrKeep_ = 0;
        break;
    default:
        return End(false);  // UDP or a UNIX socket is not a client of ours
    }
    if (len < addrKeep_) End(false);
}

void TProxyHeaderReader::End(bool valid) {
    state_ = valid ? TState::Done : TState::Invalid;
    if (!valid) header_ = Invalid();
}

TProxyHeader TProxyHeaderReader::Header() const {
    if (state_ == TState::More) return TProxyHeader{};
    return header_;
}

bool TProxyHeaderReader::Peer(sockaddr_storage& peer, socklen_t& len) const {
    if (state_ != TState::Done || !header_.hasPeer) return false;
    peer = header_.peer;
    len = header_.peerLen;
    return true;
}

TProxyHeader ParseProxyHeader(const uint8_t* p, size_t n) {
    TProxyHeaderReader r;
    for (size_t at = 0; at < n && r.State() == TProxyHeaderReader::TState::More;) {
        const size_t took = r.Take(p + at, n - at);
        if (took == 0) break;
        at += took;
    }
    return r.Header();
}

void AcceptProxyHeaders(net::TCustomBasicServerSocket& server, std::shared_ptr<const TTrustedNets> from,
                        std::chrono::milliseconds timeOut) {
    if (!from || from->Empty()) {
        server.HeaderFrom = nullptr;
        server.NewHeaderReader = nullptr;
        server.HeaderTimeOut = std::chrono::milliseconds(0);
        return;
    }
    server.HeaderFrom = [from](const sockaddr* sa, socklen_t len) { return from->Contains(sa, len); };
    server.NewHeaderReader = [] { return std::make_unique<TProxyHeaderReader>(); };
    server.HeaderTimeOut = timeOut;
}

bool TTrustedNets::Parse(const std::string& list) {
    nets_.clear();
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (item.empty()) return false;
        Net net;
        std::string addr = item;
        int bits = -1;
        if (size_t slash = item.find('/'); slash != std::string::npos) {
            addr = item.substr(0, slash);
            std::string b = item.substr(slash + 1);
            if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos) return false;
            bits = std::stoi(b);
        }
        if (inet_pton(AF_INET, addr.c_str(), net.addr) == 1) {
            net.v6 = false;
            if (bits > 32) return false;
            net.bits = bits < 0 ? 32 : bits;
        } else if (inet_pton(AF_INET6, addr.c_str(), net.addr) == 1) {
            net.v6 = true;
            if (bits > 128) return false;
            net.bits = bits < 0 ? 128 : bits;
        } else {
            return false;
        }
        nets_.push_back(net);
    }
    return true;
}

bool TTrustedNets::Contains(const sockaddr* sa, socklen_t len) const {
    uint8_t addr[16];
    bool v6;
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        std::memcpy(addr, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        v6 = false;
    } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            std::memcpy(addr, a6->sin6_addr.s6_addr + 12, 4);
            v6 = false;
        } else {
            std::memcpy(addr, a6->sin6_addr.s6_addr, 16);
            v6 = true;
        }
    } else {
        return false;
    }
    for (const Net& n : nets_) {
        if (n.v6 != v6) continue;
        int full = n.bits / 8, rest = n.bits % 8;
        if (std::memcmp(addr, n.addr, static_cast<size_t>(full)) != 0) continue;
        if (rest && ((addr[full] ^ n.addr[full]) & (0xFF << (8 - rest)) & 0xFF)) continue;
        return true;
    }
    return false;
}

}  // namespace proxy
