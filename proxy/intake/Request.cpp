#include "proxy/intake/Request.h"

#include "socks/Socks4.h"

#include <cstring>

namespace proxy {

TRequest ParseRequest(const uint8_t* data, uint32_t n) {
    TRequest r;
    // The byte after the head is at least the user id's terminator.
    if (n <= socks::kRequestHead) return r;
    r.consumed = socks::kRequestHead;
    if (data[0] != socks::kVersion || data[1] != socks::kConnect) {
        r.kind = TRequest::TKind::Refused;
        return r;
    }
    r.kind = TRequest::TKind::Connect;
    r.port = std::to_string((data[2] << 8) | data[3]);
    r.address = std::to_string(data[4]) + "." + std::to_string(data[5]) + "." + std::to_string(data[6]) + "." +
                std::to_string(data[7]);
    std::memcpy(r.portAndAddr, data + 2, sizeof r.portAndAddr);
    return r;
}

}  // namespace proxy
