#include "socks/Socks4Handshake.h"

#include "net/Address.h"
#include "net/SockError.h"
#include "socks/Socks4.h"

#include <utility>

namespace socks {

TSocks4Handshake::TSocks4Handshake(std::string user, TTarget target, bool passName)
    : user_(std::move(user)), target_(std::move(target)), passName_(passName) {}

TFeed TSocks4Handshake::Begin() {
    auto a = net::ParseIpLiteral(target_.host);
    if (a && a->IsV6()) return Failed("SOCKS4 carries no IPv6 address", net::kErrRefused);
    if (!a && !passName_) return Failed("SOCKS4 carries no host name", net::kErrHostNotFound);
    if (user_.find('\0') != std::string::npos || target_.host.find('\0') != std::string::npos)
        return Failed("a NUL in the request", net::kErrRefused);
    TFeed f;
    std::vector<uint8_t>& r = f.send;
    r = {kVersion, kConnect, static_cast<uint8_t>(target_.port >> 8), static_cast<uint8_t>(target_.port & 0xff)};
    if (a) r.insert(r.end(), a->bytes.begin(), a->bytes.begin() + 4);
    else r.insert(r.end(), {0, 0, 0, 1});
    r.insert(r.end(), user_.begin(), user_.end());
    r.push_back(0);
    if (!a) {
        r.insert(r.end(), target_.host.begin(), target_.host.end());
        r.push_back(0);
    }
    return f;
}

TFeed TSocks4Handshake::Feed(const uint8_t* data, size_t n) {
    TFeed f;
    if (n < 1) return f;
    if (data[0] != 0) return Failed("not a SOCKS4 reply", net::kErrRefused);
    if (n < kReplySize) return f;
    switch (data[1]) {
    case kGranted:
        f.status = TStatus::Done;
        f.used = kReplySize;
        return f;
    case kRejected:
        return Failed("refused: request rejected or failed", net::kErrRefused);
    case 92:
        return Failed("refused: cannot reach the client's identd", net::kErrAccess);
    case 93:
        return Failed("refused: identd does not confirm the user", net::kErrAccess);
    default:
        return Failed("not a SOCKS4 reply", net::kErrRefused);
    }
}

}  // namespace socks
