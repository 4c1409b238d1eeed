#pragma once
// SOCKS4: CONNECT, its user id as far as it came with the request; with
// -SOCKS4A the name after the user id; with -BIND the BIND request. Any
// other first byte that reaches it is refused.

#include "proxy/intake/Socks4aName.h"
#include "proxy/intake/Intake.h"

#include <memory>

namespace proxy::intake {

class TSocks4Intake final : public TIntake {
public:
    explicit TSocks4Intake(const TSettings& s) : settings_(s) {}
    TProtocol Protocol() const override { return TProtocol::Socks4; }
    TDecision Take(const uint8_t* p, size_t n) override;
    std::vector<uint8_t> Granted(const net::TIpAddress& bound, uint16_t port) const override;
    // 91 with the request's port and address.
    std::vector<uint8_t> NotTried(int sockError) const override;
    // 91 with zeros: a connect that failed names nothing.
    std::vector<uint8_t> Failed(int sockError) const override;
    std::vector<uint8_t> BindReply(const net::TIpAddress& addr, uint16_t port) const override;
    std::vector<uint8_t> BindRefusal(uint8_t code5) const override;

private:
    TDecision TakeName(const uint8_t* p, size_t n, size_t taken);

    TSettings settings_;
    uint8_t head_[8] = {};
    std::unique_ptr<Socks4aTail> tail_;  // a SOCKS4a name still being read
};

}  // namespace proxy::intake
