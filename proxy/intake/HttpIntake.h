#pragma once
// HTTP/1.x on the SOCKS port: the request's head, read as it comes and
// never beyond it; the login of Proxy-Authorization when one is required;
// then a CONNECT tunnel, or a request in absolute form forwarded with its
// head rewritten. Whatever cannot go on gets the proxy's own answer.

#include "proxy/intake/HttpHead.h"
#include "proxy/intake/Intake.h"

namespace proxy::intake {

class THttpIntake final : public TIntake {
public:
    explicit THttpIntake(const TSettings& s) : settings_(s) {}
    TProtocol Protocol() const override { return TProtocol::Http; }
    TDecision Take(const uint8_t* p, size_t n) override;
    TDecision LoginChecked(bool ok) override;
    // A tunnel's answer; a forwarded request has none of its own.
    std::vector<uint8_t> Granted(const net::TIpAddress& bound, uint16_t port) const override;
    // 504 for a time-out, 403 for a destination the rules refuse, 502 else.
    std::vector<uint8_t> NotTried(int sockError) const override;

private:
    TDecision Answer(int status, bool counted, size_t taken, std::string_view text = {});

    TSettings settings_;
    http::THeadParser head_;
    bool loggedIn_ = false;
    bool tunnel_ = false;
};

}  // namespace proxy::intake
