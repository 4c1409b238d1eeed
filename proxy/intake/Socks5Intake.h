#pragma once
// SOCKS5: the greeting and the method chosen, the login when one is
// required, then the request (CONNECT, and with their switches BIND and
// UDP ASSOCIATE). Each step takes only its own bytes, so a client that
// sends ahead loses nothing.

#include "proxy/intake/Intake.h"

namespace proxy::intake {

class TSocks5Intake final : public TIntake {
public:
    explicit TSocks5Intake(const TSettings& s) : settings_(s) {}
    TProtocol Protocol() const override { return TProtocol::Socks5; }
    TDecision Take(const uint8_t* p, size_t n) override;
    TDecision LoginChecked(bool ok) override;
    std::vector<uint8_t> Granted(const net::TIpAddress& bound, uint16_t port) const override;
    std::vector<uint8_t> NotTried(int sockError) const override;
    std::vector<uint8_t> BindReply(const net::TIpAddress& addr, uint16_t port) const override;
    std::vector<uint8_t> BindRefusal(uint8_t code5) const override;

private:
    enum class TStage : uint8_t { Greeting, Login, Request, Done };
    TDecision TakeRequest(const uint8_t* p, size_t n);

    TSettings settings_;
    TStage stage_ = TStage::Greeting;
};

}  // namespace proxy::intake
