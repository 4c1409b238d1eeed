// The time a client has for its request. The clock runs from accept until
// the pair is linked, so every state of intake is under it (a SOCKS5
// greeting, a login, a SOCKS4a name, whatever comes between); once linked,
// the outbound client's own time-out governs the connect and its lookup.
// A new intake state that waits (for a check done elsewhere) needs nothing
// of its own: its session keeps the request pending, and whatever answers
// it later finds the session by serial, since the clock may have closed
// the client meanwhile.
#include "proxy/relay/Relay.h"

namespace proxy {

namespace {

using Clock = std::chrono::steady_clock;

// The time the client itself has taken: the limiter's holds are the proxy's.
Clock::duration Taken(const TSession& session) {
    return Clock::now() - session.requestClock.start - session.client->LimiterHeld();
}

}  // namespace

void TRelay::ArmRequestClock(MySBufferedSocket* s, Clock::duration left) {
    TRequestClock& c = SessionOf(s).requestClock;
    c.Cancel();
    c.loop = &loop_;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    if (ms.count() < 1) ms = std::chrono::milliseconds(1);
    // By serial: the socket may be gone when it fires.
    uint64_t serial = s->Serial();
    c.timer = loop_.AddTimer(ms, false, [this, serial] { RequestClockRanOut(serial); });
}

void TRelay::RequestClockRanOut(uint64_t serial) {
    TSession* session = sessions_.Find(serial);
    MySBufferedSocket* s = session ? session->client : nullptr;
    if (!s) return;
    session->requestClock.timer = 0;
    if (!session->requestPending || s->Partner() || s->Handle() < 0) return;
    Clock::duration left = Settings.RequestTimeOut - Taken(*session);
    if (left > Clock::duration::zero()) {
        // Held back: the rest of its time starts once it is read again.
        if (s->LimiterPaused()) session->requestClock.waitsForHold = true;
        else ArmRequestClock(s, left);
        return;
    }
    session->requestPending = false;
    Account(s, nullptr, TEnd::TimedOut, TRefusal::Timeout);
    // A login check's hold ends: the close reads what waits, as any does.
    s->Dir.pauses.Set(TPause::Flow, false);
    s->Close();
    // No close notification follows a close of our own.
    ShowCount(s);
}

void TRelay::ResumeRequestClock(MySBufferedSocket* s) {
    TSession& session = SessionOf(s);
    if (!session.requestClock.waitsForHold || s->LimiterPaused() || !session.requestPending) return;
    session.requestClock.waitsForHold = false;
    ArmRequestClock(s, Settings.RequestTimeOut - Taken(session));
}

}  // namespace proxy
