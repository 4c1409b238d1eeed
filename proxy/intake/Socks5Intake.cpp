#include "proxy/intake/Socks5Intake.h"

#include "net/Convert.h"
#include "proxy/intake/BindReply.h"
#include "proxy/intake/Socks5.h"

#include <cstring>

namespace proxy::intake {

namespace s5 = socks5;

namespace {

// A name in the inet_aton grammar, as the address it is read as.
std::optional<net::TIpAddress> NumericName(const std::string& host) {
    auto v4 = net::DottedToAddr(host);
    if (!v4) return std::nullopt;
    net::TIpAddress a;
    std::memcpy(a.bytes.data(), &*v4, 4);
    return a;
}

template <class T>
std::vector<uint8_t> Bytes(const T& r) {
    return {r.begin(), r.end()};
}

}  // namespace

TDecision TSocks5Intake::Take(const uint8_t* p, size_t n) {
    const auto size = static_cast<uint32_t>(n);
    switch (stage_) {
    case TStage::Greeting: {
        auto g = s5::ParseGreeting(p, size);
        if (g.status == s5::TParse::Incomplete) return More();
        const uint8_t method = g.status == s5::TParse::Done ? s5::ChooseMethod(g.methods, settings_.logins)
                                                            : s5::kMethodNoneAcceptable;
        if (method == s5::kMethodNoneAcceptable) return Refuse(Bytes(s5::MethodReply(method)), 0, true);
        stage_ = method == s5::kMethodLogin ? TStage::Login : TStage::Request;
        TDecision d;
        d.action = TDecision::TAction::Reply;
        d.taken = g.consumed;
        d.reply = Bytes(s5::MethodReply(method));
        return d;
    }
    case TStage::Login: {
        if (checking_) return More();
        auto l = s5::ParseLogin(p, size);
        if (l.status == s5::TParse::Incomplete) return More();
        if (l.status != s5::TParse::Done || !settings_.logins) return Refuse(Bytes(s5::LoginReply(false)), 0, true);
        // The answer comes back by LoginChecked; what follows waits for it.
        checking_ = true;
        TDecision d;
        d.action = TDecision::TAction::CheckLogin;
        d.taken = l.consumed;
        d.name = std::move(l.name);
        d.password = std::move(l.password);
        return d;
    }
    case TStage::Request:
        return TakeRequest(p, size);
    case TStage::Done:
        break;
    }
    return More();
}

TDecision TSocks5Intake::LoginChecked(bool ok) {
    if (!checking_) return More();
    checking_ = false;
    if (!ok) return Refuse(Bytes(s5::LoginReply(false)), 0, true);
    stage_ = TStage::Request;
    TDecision d;
    d.action = TDecision::TAction::Reply;
    d.reply = Bytes(s5::LoginReply(true));
    return d;
}

TDecision TSocks5Intake::TakeRequest(const uint8_t* p, size_t n) {
    auto r = s5::ParseRequest(p, static_cast<uint32_t>(n));
    if (r.status == s5::TParse::Incomplete) return More();
    if (r.status == s5::TParse::Bad) {
        // A command whose switch is off is refused as such, whatever else
        // is wrong with the request.
        const bool offCommand =
            (r.command == s5::kBind && !settings_.bind) || (r.command == s5::kUdpAssociate && !settings_.udp);
        if (offCommand && r.refusal != s5::kSucceeded) r.refusal = s5::kCommandNotSupported;
        auto reply = r.refusal == s5::kSucceeded ? std::vector<uint8_t>{} : s5::Reply(r.refusal);
        return Refuse(std::move(reply), r.consumed, true);
    }
    TDecision d;
    d.taken = r.consumed;
    d.host = r.host;
    d.port = r.port;
    if (r.command == s5::kUdpAssociate && settings_.udp) {
        d.action = TDecision::TAction::Associate;
        stage_ = TStage::Done;
        return Final(std::move(d));
    }
    if (r.command == s5::kBind && settings_.bind) {
        d.action = TDecision::TAction::Bind;
        stage_ = TStage::Done;
        return Final(std::move(d));
    }
    if (r.command != s5::kConnect) return Refuse(s5::Reply(s5::kCommandNotSupported), r.consumed, false);
    auto literal = net::ParseIpLiteral(r.host);
    uint8_t refusal = s5::kSucceeded;
    // A SOCKS4 upstream cannot carry an IPv6 address.
    if (literal && literal->IsV6() && settings_.Chained()) refusal = s5::kAddressNotSupported;
    // The unspecified address and multicast go nowhere, as with 0.0.0.0;
    // so do the numeric names ("0.0", "0xe0.1") that spell them.
    else if (auto numeric = literal ? literal : NumericName(r.host); numeric && net::IsBadDestination(*numeric))
        refusal = s5::kGeneralFailure;
    if (refusal != s5::kSucceeded) return Refuse(s5::Reply(refusal), r.consumed, true);
    stage_ = TStage::Done;
    d.action = TDecision::TAction::Connect;
    // A name is looked up beside the loop, or passed on to the upstream
    // server as SOCKS4a.
    d.byName = r.addressType == s5::kAtypName && !literal;
    return Final(std::move(d));
}

std::vector<uint8_t> TSocks5Intake::Granted(const net::TIpAddress& bound, uint16_t port) const {
    return s5::Reply(s5::kSucceeded, bound, port);
}

std::vector<uint8_t> TSocks5Intake::NotTried(int sockError) const { return s5::Reply(s5::ReplyCodeFor(sockError)); }

std::vector<uint8_t> TSocks5Intake::BindReply(const net::TIpAddress& addr, uint16_t port) const {
    return BindReply5(addr, port);
}

std::vector<uint8_t> TSocks5Intake::BindRefusal(uint8_t code5) const { return s5::Reply(code5); }

}  // namespace proxy::intake
