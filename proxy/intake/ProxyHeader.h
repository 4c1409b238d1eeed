#pragma once
// The PROXY protocol header a load balancer puts before a connection's
// bytes (HAProxy's send-proxy and send-proxy-v2): which client it passes on.
//
// Version 1: "PROXY TCP4|TCP6|UNKNOWN src dst sport dport\r\n", at most
// 107 bytes. Version 2: a 12-byte signature, version and command, family,
// a 16-bit length, then the addresses and TLVs (skipped), up to 16 + 65535
// bytes in all.

#include "net/ServerSocket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace proxy {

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

// Takes a header as its bytes come, and never a byte after it. Only what
// names the client is kept: TLVs are counted off as they pass, so a long
// header costs no more memory than a short one.
class TProxyHeaderReader : public net::THeaderReader {
public:
    size_t Take(const uint8_t* p, size_t n) override;
    TState State() const override { return state_; }
    bool Peer(sockaddr_storage& peer, socklen_t& len) const override;
    // Complete once Done, with the bytes taken as its length.
    TProxyHeader Header() const;

private:
    enum class Version : uint8_t { Unknown, V1, V2 };
    size_t TakeV1(const uint8_t* p, size_t n);
    size_t TakeV2(const uint8_t* p, size_t n);
    void Preamble();
    void End(bool valid);

    static constexpr size_t kKeep = 107;  // version 1's longest line
    TState state_ = TState::More;
    Version version_ = Version::Unknown;
    uint8_t kept_[kKeep] = {};
    size_t keptLen_ = 0;
    size_t taken_ = 0;
    size_t total_ = 0;     // version 2: the header's length, once known
    size_t addrKeep_ = 0;  // version 2: the bytes of addresses kept
    TProxyHeader header_;
};

// Parses the first n bytes a connection sent. Incomplete: n bytes are a
// possible start; Invalid: they cannot be a header.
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
// and from no other, each within timeOut of its accept (0: no limit).
void AcceptProxyHeaders(net::TCustomBasicServerSocket& server, std::shared_ptr<const TTrustedNets> from,
                        std::chrono::milliseconds timeOut);

}  // namespace proxy
