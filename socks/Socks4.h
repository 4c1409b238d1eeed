#pragma once
// SOCKS version 4 CONNECT: the 9-byte request with an empty user id and
// the 8-byte reply.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace socks {

constexpr uint8_t kVersion = 4;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kBind = 2;
constexpr uint8_t kGranted = 90;
constexpr uint8_t kRejected = 91;
constexpr size_t kRequestHead = 8;  // before the user id
constexpr size_t kReplySize = 8;

inline std::array<uint8_t, 9> ConnectRequest(uint16_t port, const std::array<uint8_t, 4>& addr) {
    return {kVersion, kConnect, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff),
            addr[0],  addr[1],  addr[2],                         addr[3],
            0};
}

// SOCKS4a: the address 0.0.0.1 says that a host name follows the user id,
// for the server to resolve.
inline std::vector<uint8_t> ConnectRequest4a(uint16_t port, const std::string& name) {
    std::vector<uint8_t> r(kRequestHead + 1 + name.size() + 1, 0);
    r[0] = kVersion;
    r[1] = kConnect;
    r[2] = static_cast<uint8_t>(port >> 8);
    r[3] = static_cast<uint8_t>(port & 0xff);
    r[7] = 1;
    for (size_t i = 0; i < name.size(); ++i) r[kRequestHead + 1 + i] = static_cast<uint8_t>(name[i]);
    return r;
}

// Version 0 and result 90; anything else, or too short, is a refusal.
inline bool IsGrant(const uint8_t* reply, size_t n) { return n >= 2 && reply[0] == 0 && reply[1] == kGranted; }

// A reply with result code and the port and address bytes given.
inline std::array<uint8_t, kReplySize> Reply(uint8_t result, const uint8_t* portAndAddr = nullptr) {
    std::array<uint8_t, kReplySize> r{0, result, 0, 0, 0, 0, 0, 0};
    if (portAndAddr)
        for (int i = 0; i < 6; ++i) r[2 + i] = portAndAddr[i];
    return r;
}

}  // namespace socks
