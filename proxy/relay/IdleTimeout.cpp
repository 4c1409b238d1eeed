// -IDLETIMEOUT: pairs and associations that move nothing for the time-out
// end. The relay steps only stamp the pass time; a wheel looks at each one
// once per time-out.
#include "proxy/relay/Relay.h"

#include "proxy/kinds/UdpAssociation.h"

#include <algorithm>
#include <exception>

namespace proxy {

namespace {

// A quarter of the time-out, within bounds: an hour's is looked at once a
// second, and a second's is closed well within the next.
std::chrono::milliseconds StepFor(std::chrono::milliseconds timeOut) {
    return std::clamp(timeOut / 4, std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
}

}  // namespace

void TRelay::WatchIdle(MySBufferedSocket* s) {
    if (!s || Settings.IdleTimeOut.count() <= 0) return;
    const auto now = loop_.PassTime();
    if (!idle_) idle_ = std::make_unique<TIdleWheel>(StepFor(Settings.IdleTimeOut), Settings.IdleTimeOut, now);
    TIdleMark& mark = sessions_.Open(s).idle;
    mark.socket = s;
    idle_->Arm(mark, now + Settings.IdleTimeOut);
    if (!idleTimer_) idleTimer_ = loop_.AddTimer(idle_->Step(), true, [this] { IdleTick(); });
}

void TRelay::IdleTick() {
    if (!idle_) return;
    const auto now = std::chrono::steady_clock::now();
    idle_->Expire(now, [&](TIdleEntry& e) {
        // One pair's failure to close ends its own close, not the tick.
        try {
            IdleDue(static_cast<TIdleMark&>(e), now);
        } catch (...) {
            if (loop_.OnException) loop_.OnException(std::current_exception());
        }
    });
    // An idle proxy is not woken for nothing.
    if (idle_->Size() == 0 && idleTimer_) {
        loop_.CancelTimer(idleTimer_);
        idleTimer_ = 0;
    }
}

void TRelay::IdleDue(TIdleMark& m, std::chrono::steady_clock::time_point now) {
    MySBufferedSocket* s = m.socket;
    // Ended meanwhile: it leaves the wheel.
    if (!s || s->Handle() < 0 || !s->Connected() || s->TornDown()) return;
    SessionOf(s).kind->IdleDue(m, now);
}

// Still idle: false, and the mark is armed again for the rest of the time.
bool TRelay::IdleFor(TIdleMark& m, std::chrono::steady_clock::time_point last,
                     std::chrono::steady_clock::time_point now) {
    if (last + Settings.IdleTimeOut <= now) return true;
    idle_->Arm(m, last + Settings.IdleTimeOut);
    return false;
}

void TRelay::PairIdleDue(TIdleMark& m, std::chrono::steady_clock::time_point now) {
    MySBufferedSocket* s = m.socket;
    MyBufferedSocket* out = s->Partner();
    if (!out || (s->State != TPairState::Relaying && s->State != TPairState::HalfClosed)) return;
    if (IdleFor(m, std::max(s->Moved, out->Moved), now)) CloseIdle(s);
}

void TRelay::UdpIdleDue(TIdleMark& m, std::chrono::steady_clock::time_point now) {
    MySBufferedSocket* s = m.socket;
    auto it = udp_.find(SessionOf(s).udpId);
    if (it == udp_.end()) return;
    if (!IdleFor(m, it->second->LastMoved(), now)) return;
    EndUdp(s, TCloseReason::Idle);
    ShowCount(s);
}

}  // namespace proxy
