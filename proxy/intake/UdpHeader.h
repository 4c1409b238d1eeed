#pragma once
// The header in front of every datagram of a UDP association: RSV RSV FRAG
// ATYP DST.ADDR DST.PORT, then the data. Bytes in and a decision out.

#include "net/Address.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace proxy::socks5 {

// The longest header built: an IPv6 address.
constexpr size_t kUdpHeaderMax = 4 + 16 + 2;

enum class TUdpParse {
    Ok,
    Truncated,    // shorter than its own header
    Fragment,     // FRAG is not 0: fragments are not reassembled
    BadAddress,   // an unknown address type, or an empty name
};

struct TUdpHeader {
    TUdpParse status = TUdpParse::Truncated;
    size_t size = 0;           // of the header; the data follows
    uint8_t addressType = 0;
    net::TIpAddress address;   // with an address type other than a name
    std::string name;          // with a name
    uint16_t port = 0;
};

TUdpHeader ParseUdpHeader(const uint8_t* data, size_t n);

// Writes the header for addr:port so that it ends right before `end`;
// returns where it starts. There must be kUdpHeaderMax bytes before end.
uint8_t* BuildUdpHeader(uint8_t* end, const net::TIpAddress& addr, uint16_t port);

}  // namespace proxy::socks5
