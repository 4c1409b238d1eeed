#include "socks/Socks5Handshake.h"

#include "net/Address.h"
#include "net/SockError.h"

#include <cstring>
#include <utility>

namespace socks {

namespace s5 {

const char* ReplyText(uint8_t code) {
    static const char* const texts[] = {"succeeded",
                                        "general failure",
                                        "connection not allowed by ruleset",
                                        "network unreachable",
                                        "host unreachable",
                                        "connection refused",
                                        "TTL expired",
                                        "command not supported",
                                        "address type not supported"};
    return code < sizeof texts / sizeof texts[0] ? texts[code] : "";
}

}  // namespace s5

namespace {

int ReplyError(uint8_t code) {
    switch (code) {
    case 2:
        return net::kErrAccess;
    case 6:
        return net::kErrTimedOut;
    default:
        return net::kErrRefused;
    }
}

}  // namespace

TSocks5Handshake::TSocks5Handshake(std::string user, std::string password, TTarget target)
    : user_(std::move(user)), password_(std::move(password)), target_(std::move(target)) {}

TFeed TSocks5Handshake::Begin() {
    if (user_.size() > 255 || password_.size() > 255) return Failed("login too long for SOCKS5", net::kErrAccess);
    TFeed f;
    if (user_.empty()) f.send = {s5::kVersion, 1, s5::kNoAuth};
    else f.send = {s5::kVersion, 2, s5::kNoAuth, s5::kUserPassword};
    return f;
}

TFeed TSocks5Handshake::Request() {
    // The longest request: a 255-byte name.
    uint8_t r[4 + 1 + 255 + 2] = {s5::kVersion, s5::kConnect, 0};
    size_t len = 4;
    if (auto a = net::ParseIpLiteral(target_.host)) {
        r[3] = a->IsV6() ? s5::kAtypV6 : s5::kAtypV4;
        size_t size = a->IsV6() ? 16 : 4;
        std::memcpy(r + len, a->bytes.data(), size);
        len += size;
    } else {
        if (target_.host.empty() || target_.host.size() > 255)
            return Failed("name too long for SOCKS5", net::kErrHostNotFound);
        r[3] = s5::kAtypName;
        r[len++] = static_cast<uint8_t>(target_.host.size());
        std::memcpy(r + len, target_.host.data(), target_.host.size());
        len += target_.host.size();
    }
    r[len++] = static_cast<uint8_t>(target_.port >> 8);
    r[len++] = static_cast<uint8_t>(target_.port & 0xff);
    TFeed f;
    f.send.assign(r, r + len);
    return f;
}

TFeed TSocks5Handshake::Feed(const uint8_t* data, size_t n) {
    TFeed f;
    size_t used = 0;
    if (phase_ == TPhase::Method) {
        if (n < 2) return f;
        if (data[0] != s5::kVersion) return Failed("not a SOCKS5 reply", net::kErrRefused);
        uint8_t method = data[1];
        used = 2;
        if (method == s5::kUserPassword && !user_.empty()) {
            f.send = {s5::kLoginVersion, static_cast<uint8_t>(user_.size())};
            f.send.insert(f.send.end(), user_.begin(), user_.end());
            f.send.push_back(static_cast<uint8_t>(password_.size()));
            f.send.insert(f.send.end(), password_.begin(), password_.end());
            phase_ = TPhase::Login;
        } else if (method == s5::kNoAuth) {
            // The request waits for the method: with a login offered, the
            // server may ask for the login step first.
            f = Request();
            if (f.status == TStatus::Failed) return f;
            phase_ = TPhase::Reply;
        } else if (method == s5::kUserPassword) {
            return Failed("asks for a login", net::kErrAccess);
        } else if (method == s5::kNoAcceptable) {
            return Failed("no acceptable authentication method", net::kErrAccess);
        } else {
            return Failed("chose an authentication method not offered", net::kErrRefused);
        }
        f.used = used;
        data += used;
        n -= used;
    }
    if (phase_ == TPhase::Login) {
        if (n < 2) return f;
        // RFC 1929 says version 1; some servers answer with 5.
        if (data[0] != s5::kLoginVersion && data[0] != s5::kVersion)
            return Failed("not a SOCKS5 reply", net::kErrRefused);
        if (data[1] != 0) return Failed("login refused", net::kErrAccess);
        TFeed req = Request();
        if (req.status == TStatus::Failed) return req;
        phase_ = TPhase::Reply;
        f.used += 2;
        f.send.insert(f.send.end(), req.send.begin(), req.send.end());
        data += 2;
        n -= 2;
    }
    TFeed r = Reply(data, n);
    r.used += f.used;
    r.send.insert(r.send.begin(), f.send.begin(), f.send.end());
    return r;
}

TFeed TSocks5Handshake::Reply(const uint8_t* data, size_t n) {
    TFeed f;
    if (n < 1) return f;
    if (data[0] != s5::kVersion) return Failed("not a SOCKS5 reply", net::kErrRefused);
    if (n < 2) return f;
    if (data[1] != 0) {
        const char* text = s5::ReplyText(data[1]);
        std::string why = *text ? text : "code " + std::to_string(data[1]);
        return Failed("refused: " + why, ReplyError(data[1]));
    }
    if (n < 5) return f;
    // The bound address is read whole: the relay's bytes begin behind it.
    size_t size;
    switch (data[3]) {
    case s5::kAtypV4:
        size = 4 + 4 + 2;
        break;
    case s5::kAtypV6:
        size = 4 + 16 + 2;
        break;
    case s5::kAtypName:
        size = 4 + 1 + data[4] + 2;
        break;
    default:
        return Failed("not a SOCKS5 reply", net::kErrRefused);
    }
    if (n < size) return f;
    f.status = TStatus::Done;
    f.used = size;
    return f;
}

}  // namespace socks
