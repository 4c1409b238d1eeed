#include "proxy/intake/Socks4Intake.h"

#include "proxy/intake/BindReply.h"
#include "proxy/intake/Request.h"
#include "socks/Socks4.h"

#include <cstring>

namespace proxy::intake {

namespace {

std::string Dotted(const uint8_t* a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::vector<uint8_t> Rejected(const uint8_t* portAndAddr) {
    auto r = socks::Reply(socks::kRejected, portAndAddr);
    return {r.begin(), r.end()};
}

}  // namespace

TDecision TSocks4Intake::Take(const uint8_t* p, size_t n) {
    if (Decided()) return More();
    if (tail_) return TakeName(p, n, 0);
    // The byte after the head is at least the user id's terminator.
    if (n <= socks::kRequestHead) return More();
    const size_t head = socks::kRequestHead;
    if (settings_.bind && p[0] == socks::kVersion && p[1] == socks::kBind) {
        std::memcpy(head_, p, sizeof head_);
        // Version 4 carries no password; and 0.0.0.x asks for a name, which
        // a BIND has no use for.
        if (settings_.logins || IsSocks4a(head_)) return Refuse(Rejected(head_ + 2), head, true);
        TDecision d;
        d.action = TDecision::TAction::Bind;
        d.taken = head;
        d.host = Dotted(head_ + 4);
        d.port = static_cast<uint16_t>((head_[2] << 8) | head_[3]);
        return Final(std::move(d));
    }
    TRequest req = ParseRequest(p, static_cast<uint32_t>(n));
    if (req.kind == TRequest::TKind::Refused) return Refuse({}, req.consumed, true);
    std::memcpy(head_, p, sizeof head_);
    // Version 4 (and 4a) carries no password.
    if (settings_.logins) return Refuse(Rejected(req.portAndAddr), req.consumed, true);
    if (settings_.socks4a && IsSocks4a(p)) {
        tail_ = std::make_unique<Socks4aTail>();
        return TakeName(p + req.consumed, n - req.consumed, req.consumed);
    }
    TDecision d;
    d.action = TDecision::TAction::Connect;
    d.host = req.address;
    d.port = static_cast<uint16_t>((p[2] << 8) | p[3]);
    // The user id as far as it came with the request, up to its zero; a
    // rest that comes later is the client's data, as for any peer, and
    // nothing waits for a zero that may never come.
    const void* zero = std::memchr(p + head, 0, n - head);
    d.taken = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) + 1 : n;
    return Final(std::move(d));
}

TDecision TSocks4Intake::TakeName(const uint8_t* p, size_t n, size_t taken) {
    // Taken as it comes: a long user id never fills the buffer.
    taken += tail_->Feed(p, n);
    const Socks4aTail::State state = tail_->Result();
    if (state == Socks4aTail::State::More) return More(taken);
    if (state == Socks4aTail::State::Bad) {
        tail_.reset();
        return Refuse(Rejected(head_ + 2), taken, true);
    }
    TDecision d;
    d.action = TDecision::TAction::Connect;
    d.taken = taken;
    d.host = tail_->Name();
    d.byName = true;
    d.port = static_cast<uint16_t>((head_[2] << 8) | head_[3]);
    tail_.reset();
    return Final(std::move(d));
}

std::vector<uint8_t> TSocks4Intake::Granted(const net::TIpAddress&, uint16_t) const {
    auto r = socks::Reply(socks::kGranted);
    return {r.begin(), r.end()};
}

std::vector<uint8_t> TSocks4Intake::NotTried(int) const { return Rejected(head_ + 2); }

std::vector<uint8_t> TSocks4Intake::Failed(int) const {
    auto r = socks::Reply(socks::kRejected);
    return {r.begin(), r.end()};
}

std::vector<uint8_t> TSocks4Intake::BindReply(const net::TIpAddress& addr, uint16_t port) const {
    auto r = BindReply4(addr, port);
    return {r.begin(), r.end()};
}

std::vector<uint8_t> TSocks4Intake::BindRefusal(uint8_t) const { return Rejected(head_ + 2); }

}  // namespace proxy::intake
