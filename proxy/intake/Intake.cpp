#include "proxy/intake/Intake.h"

#include "proxy/intake/Socks5.h"

namespace proxy::intake {

TDecision TIntake::LoginChecked(bool) { return More(); }

std::vector<uint8_t> TIntake::BindReply(const net::TIpAddress&, uint16_t) const { return {}; }

std::vector<uint8_t> TIntake::BindRefusal(uint8_t code5) const { return socks5::Reply(code5); }

TDecision TIntake::More(size_t taken) {
    TDecision d;
    d.taken = taken;
    return d;
}

TDecision TIntake::Refuse(std::vector<uint8_t> reply, size_t taken, bool counted) {
    TDecision d;
    d.action = TDecision::TAction::Refuse;
    d.taken = taken;
    d.reply = std::move(reply);
    d.counted = counted;
    return d;
}

}  // namespace proxy::intake
