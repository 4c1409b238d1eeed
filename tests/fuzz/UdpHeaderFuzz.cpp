// The datagram header of a UDP association: whatever comes in, the parse
// stays inside it, and a header it takes is rebuilt to the same bytes
// (reserved bytes apart) from the address and port it found.
#include "proxy/intake/UdpHeader.h"
#include "proxy/intake/Socks5.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace s5 = proxy::socks5;
    auto h = s5::ParseUdpHeader(data, size);
    if (h.status != s5::TUdpParse::Ok) return 0;
    if (h.size > size || h.size < 8) std::abort();
    if (data[2] != 0) std::abort();
    if (h.addressType == s5::kAtypName) {
        if (h.name.empty() || h.name.size() != data[4] || h.name.find('\0') != std::string::npos) std::abort();
        return 0;
    }
    uint8_t buf[s5::kUdpHeaderMax];
    uint8_t* start = s5::BuildUdpHeader(buf + sizeof buf, h.address, h.port);
    const size_t built = static_cast<size_t>(buf + sizeof buf - start);
    if (built != h.size || std::memcmp(start + 2, data + 2, built - 2) != 0) std::abort();
    return 0;
}
