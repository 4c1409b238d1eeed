// SOCKS5 and HTTP logins checked beside the loop: the client waits in a state of its
// own, its request still incomplete (so the request time-out still runs),
// while every other pair goes on.
#include "proxy/relay/Relay.h"

#include "proxy/login/LoginPool.h"

namespace proxy {

void TRelay::StartLoginCheck(MySBufferedSocket* s, const std::string& name, std::string& password) {
    if (!loginPool_) loginPool_ = std::make_unique<TLoginPool>(loop_.Inbox(), ownTarget_, WM_LOGINCHECKED);
    // Nothing more is read meanwhile: what the client sends ahead waits in
    // the system, not in a read buffer that nobody empties.
    s->Dir.pauses.Set(TPause::Flow, true);
    // By serial: the socket may be closed and freed before the answer.
    SessionOf(s).intake->CheckHold = loginPool_->Submit(s->Serial(), Settings.Logins, name, password);
}

void TRelay::HandleMessage(unsigned msg, uintptr_t wparam, intptr_t lparam) {
    if (msg == WM_LOGINCHECKED) LoginChecked(static_cast<uint64_t>(wparam), lparam != 0);
}

void TRelay::LoginChecked(uint64_t serial, bool ok) {
    TSession* session = sessions_.Find(serial);
    MySBufferedSocket* s = session ? session->client : nullptr;
    if (!s || !session->intake || !session->intake->Checking()) return;
    session->intake->CheckHold.reset();
    s->Dir.pauses.Set(TPause::Flow, false);
    if (!s->Connected() || !session->requestPending) return;
    intake::TDecision d = session->intake->LoginChecked(ok);
    const bool refused = d.action == intake::TDecision::TAction::Refuse;
    Carry(s, d, TRefusal::Login);
    if (refused) return;
    // The request (or, for HTTP, the rest of it) may have come during the
    // check: it is taken now, with what waited in the system behind it
    // (reading was held till here; the receive arms the next notification).
    if (s->Connected() && !s->FlowPaused()) s->RecvBuffer();
    ClientData(s);
}

}  // namespace proxy
