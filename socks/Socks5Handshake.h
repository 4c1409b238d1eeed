#pragma once
// SOCKS5 CONNECT (RFC 1928) with the user name and password step (RFC
// 1929) when a login is given. The greeting offers no authentication, and
// user/password too with a login.

#include "socks/Handshake.h"

namespace socks {

namespace s5 {
constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0;
constexpr uint8_t kUserPassword = 2;
constexpr uint8_t kNoAcceptable = 0xff;
constexpr uint8_t kLoginVersion = 1;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kAtypV4 = 1;
constexpr uint8_t kAtypName = 3;
constexpr uint8_t kAtypV6 = 4;
// The reply codes, as RFC 1928 names them; "" for unknown ones.
const char* ReplyText(uint8_t code);
}  // namespace s5

class TSocks5Handshake : public THandshake {
public:
    // target's host is an address literal, or a name sent as one (the
    // upstream resolves it).
    TSocks5Handshake(std::string user, std::string password, TTarget target);
    TFeed Begin() override;
    TFeed Feed(const uint8_t* data, size_t n) override;

private:
    enum class TPhase : uint8_t { Method, Login, Reply };
    TFeed Request();
    TFeed Reply(const uint8_t* data, size_t n);

    std::string user_;
    std::string password_;
    TTarget target_;
    TPhase phase_ = TPhase::Method;
};

}  // namespace socks
