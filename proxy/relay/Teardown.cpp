// Ending pairs: a side that closes, an error on either side, the deferred
// free of outbound clients, the limiter's resumes and Stop.
#include "proxy/relay/Relay.h"

#include "proxy/report/Limits.h"

#include <exception>

namespace proxy {

namespace {

MyBufferedSocket* Relayed(net::TSocketBase* s) { return dynamic_cast<MyBufferedSocket*>(s); }

void SetState(MyBufferedSocket* a, MyBufferedSocket* b, TPairState state) {
    if (a) a->State = state;
    if (b) b->State = state;
}

}  // namespace

void TRelay::CloseSurvivor(MyBufferedSocket* s, bool reset) {
    if (!s || s->Handle() < 0) return;
    if (s->Dir.endSeen) s->SetPeerEnded();
    s->Dir.pauses.Set(TPause::Flow, false);  // nothing is relayed from it any more
    // Only a connection has anything to flush: a connect still pending
    // ends at once instead of lingering on.
    if (!s->Connected()) s->Close();
    else if (reset) s->ResetAfterFlush(Settings.FlushDeadline);
    else s->CloseAfterFlush(Settings.FlushDeadline);
}

bool TRelay::Broken(const MyBufferedSocket* src) const {
    const int e = src->LastError;
    return !stopping_ && e != 0 && e != net::kErrWouldBlock && !src->Dir.endSeen;
}

namespace {

// Bytes of src not yet passed on: its buffer, its pipe, the system's queue.
bool Waiting(MyBufferedSocket* src) {
    if (src->ReadCount() > 0 || src->PipeHeld() > 0) return true;
    if (src->Handle() < 0) return false;
    try {
        return src->BytesAvailable() > 0;
    } catch (const net::ESockError&) {
        return false;
    }
}

}  // namespace

bool TRelay::DeferBroken(MyBufferedSocket* src) {
    MyBufferedSocket* sink = src->Partner();
    if (src->Dir.brokenNow || !src->FlowPaused() || !sink || !sink->Connected() || sink->Lingering() ||
        sink->TornDown() || !Waiting(src))
        return false;
    if (!src->Dir.brokenDeferred) {
        src->Dir.brokenDeferred = true;
        src->Dir.brokenError = src->LastError;
        src->Dir.brokenTimer = loop_.AddTimer(Settings.FlushDeadline, false, [src] {
            src->Dir.brokenTimer = 0;
            if (!src->Dir.brokenDeferred || src->TornDown() || src->Handle() < 0) return;
            // The sink took nothing for that long: what is left goes.
            src->Dir.brokenDeferred = false;
            src->Dir.brokenNow = true;
            src->LastError = src->Dir.brokenError;
            src->DoDisconnect();
        });
    }
    return true;
}

void TRelay::FinishBroken(MyBufferedSocket* src) {
    if (!src || !src->Dir.brokenDeferred || src->TornDown() || src->FlowPaused() || Waiting(src)) return;
    src->Dir.brokenDeferred = false;
    if (src->Dir.brokenTimer) loop_.CancelTimer(src->Dir.brokenTimer);
    src->Dir.brokenTimer = 0;
    src->LastError = src->Dir.brokenError;
    src->DoDisconnect();
}

// ------------------------------------------------------- a side closes

void TRelay::ClientClosed(net::TSocketBase* socket) {
    auto* c = dynamic_cast<MySBufferedSocket*>(socket);
    if (!c) {
        ShowCount(socket);
        return;
    }
    SessionOf(c).kind->ClientClosed(*c);
}

void TRelay::PairClosed(MySBufferedSocket* client) {
    if (EndDirection(client)) return;
    ShowCount(client);
    if (SessionOf(client).requestPending || !client->Partner() || client->TornDown()) return;
    CloseDirection(client, nullptr);
}

void TRelay::OutboundClosed(net::TSockCtrl* sender, net::TSocketBase* socket) {
    MyBufferedSocket* out = Relayed(socket);
    if (!out || out->TornDown()) return;
    if (EndDirection(out)) return;
    CloseDirection(out, dynamic_cast<socks::TBinarySocksClient*>(sender));
}

// The peer of src closed: its last bytes go to the sink, src closes, the
// sink closes once it has sent what it holds. The client's side counts
// before its line and its bytes, the server's side after them.
void TRelay::CloseDirection(MyBufferedSocket* src, socks::TBinarySocksClient* c) {
    const bool sending = src->Dir.sending;
    MyBufferedSocket* sink = src->Partner();
    MyBufferedSocket* out = sending ? sink : src;
    MyBufferedSocket* client = sending ? src : sink;
    // A half-closed pair has its close line already.
    const bool logged = src->Dir.endSeen || (sink && sink->Dir.endSeen);
    // A broken stream is passed on as one, after the bytes before it.
    const bool broken = Broken(src);
    if (broken && DeferBroken(src)) return;
    const bool now = src->Dir.brokenNow;
    SetState(src, sink, TPairState::TearingDown);
    const TPairInfo pair = Info(client, out);
    if (sending && observer_.Logging() && !logged)
        Log(Endpoint(src) + " to " + Endpoint(sink) + " - **Closed by client**");
    src->Closing = true;
    src->Dir.pauses.Set(TPause::Flow, false);
    if (src->ReadCount() > 0 || src->PipeHeld() > 0) Relay(src);
    if (!sending && observer_.Logging() && !logged)
        Log(Endpoint(src) + " to " + Endpoint(sink) + " - **Close by server**");
    if (broken) src->ResetOnClose();
    if (sending) {
        src->Close();  // what is still pending goes through the relay first
        c = ClientOf(out);
    } else if (c) {
        c->CloseConnection();
    }
    if (now && sink && sink->Handle() >= 0) sink->ResetOnClose();
    if (now && sink) sink->Close();  // it had its time already
    else CloseSurvivor(sink, broken);
    if (c) PostFree(c);
    if (!sending) ShowCount(client);
    stats_.Closed(pair.id);
    Account(client, out, broken ? TEnd::Reset : TEnd::Closed, TRefusal::None);
    observer_.PairClosed(pair, sending ? TCloseReason::ByClient : TCloseReason::ByServer);
    src->Unlink();
    SetState(src, sink, TPairState::Gone);
}

namespace {

// Bytes on their way that have not reached their reader: in the proxy's
// buffers or its pipe, or held back in the kernel by a full sink.
bool Holding(const MyBufferedSocket* s) {
    return s && (s->ReadCount() > 0 || s->PipeHeld() > 0 || s->WriteCount() > 0 || s->Dir.pauses.Has(TPause::Flow));
}

}  // namespace

// Nothing moved for the idle time-out: both sides end in order, each once
// it has sent what is queued for it. A pair stuck with bytes in the way (a
// reader that took nothing all that time) is cut, and a cut stream ends as
// a broken one, with resets, never as a whole one.
void TRelay::CloseIdle(MySBufferedSocket* client) {
    MyBufferedSocket* out = client->Partner();
    const bool cut = Holding(client) || Holding(out);
    SetState(client, out, TPairState::TearingDown);
    const TPairInfo pair = Info(client, out);
    if (observer_.Logging()) Log(Endpoint(client) + " to " + Endpoint(out) + " - **Closed when idle**");
    socks::TBinarySocksClient* c = ClientOf(out);
    client->Closing = true;
    if (out) out->Closing = true;
    CloseSurvivor(out, cut);
    CloseSurvivor(client, cut);
    if (c) PostFree(c);
    ShowCount(client);
    stats_.Closed(pair.id);
    Account(client, out, TEnd::TimedOut, TRefusal::None);
    observer_.PairClosed(pair, TCloseReason::Idle);
    client->Unlink();
    SetState(client, out, TPairState::Gone);
}

void TRelay::EndOverQuota(MyBufferedSocket* src) {
    MyBufferedSocket* client = src->Dir.sending ? src : src->Partner();
    MyBufferedSocket* out = src->Dir.sending ? src->Partner() : src;
    if (!client || src->TornDown()) return;
    const bool cut = Holding(client) || Holding(out);
    SetState(client, out, TPairState::TearingDown);
    const TPairInfo pair = Info(client, out);
    if (observer_.Logging()) Log(Endpoint(client) + " to " + Endpoint(out) + " - **Quota spent**");
    socks::TBinarySocksClient* c = ClientOf(out);
    client->Closing = true;
    if (out) out->Closing = true;
    CloseSurvivor(out, cut);
    CloseSurvivor(client, cut);
    if (c) PostFree(c);
    ShowCount(client);
    stats_.Closed(pair.id);
    Account(client, out, TEnd::Refused, TRefusal::Quota);
    observer_.PairClosed(pair, TCloseReason::ByServer);
    client->Unlink();
    SetState(client, out, TPairState::Gone);
}

// The pair ends at once. The failed socket is reset; what was read from it
// still goes to the other, which is then reset too, once its peer has every
// byte: a broken stream never looks like a whole one.
void TRelay::ErrorTeardown(MyBufferedSocket* src, MyBufferedSocket* failed) {
    if (src->TornDown()) return;
    const bool sending = src->Dir.sending;
    MyBufferedSocket* sink = src->Partner();
    MyBufferedSocket* out = sending ? sink : src;
    MyBufferedSocket* client = sending ? src : sink;
    MyBufferedSocket* survivor = failed == src ? sink : src;
    SetState(src, sink, TPairState::TearingDown);
    if (!sending) ShowCount(client);
    if (out) stats_.Closed(out->PairId());
    if (out) Account(client, out, TEnd::Reset, TRefusal::None);
    if (out) observer_.PairClosed(Info(client, out), sending ? TCloseReason::ClientError : TCloseReason::ServerError);
    if (observer_.Logging())
        Log(Endpoint(src) + " to " + Endpoint(sink) + (sending ? " - **Closed by Error!!**" : " - **Close by Error!!**"));
    socks::TBinarySocksClient* c = ClientOf(out);
    if (failed) {
        // Errors of what follows are ignored: the pair is ending already.
        failed->Closing = true;
        failed->Dir.pauses.Set(TPause::Flow, false);
        if (failed->ReadCount() > 0 || failed->PipeHeld() > 0) Relay(failed);
        failed->ResetOnClose();
    }
    // The free is asked for before the client's own close is noted, and
    // after the destination's.
    auto close = [](MyBufferedSocket* s) {
        if (!s || !s->Connected()) return;
        // A receive that fails again in the drain ends the drain, not the close.
        try {
            s->Close();
        } catch (const net::ESockError&) {
            s->Close();
        }
    };
    if (failed == out) {
        close(out);
        if (c) PostFree(c);
        CloseSurvivor(client, true);
    } else {
        if (c) PostFree(c);
        close(failed);
        CloseSurvivor(survivor, true);
    }
    src->Unlink();
    SetState(src, sink, TPairState::Gone);
    // The display would otherwise keep counting this pair.
    if (sending) ShowCount(client);
}

// --------------------------------------------------------- deferred free

void TRelay::FreeClient(uintptr_t wparam, intptr_t lparam) {
    // Deferred frees that arrive meanwhile do not process messages again,
    // so the nesting stays bounded.
    if (!freeing_) {
        freeing_ = true;
        if (ProcessMessages) ProcessMessages();
        else loop_.ProcessPendingMessages();
        freeing_ = false;
    }
    if (lparam == 0 || wparam != kFreeClientTag) return;
    stats_.Closed(static_cast<uint64_t>(lparam));  // a pair that never opened leaves no record
    auto it = outbound_.find(static_cast<uint64_t>(lparam));
    if (it == outbound_.end()) return;
    net::TSocketBase* s = it->second.client->Socket();
    auto* b = dynamic_cast<buffsock::TBufferedSocketBase*>(s);
    if (b && b->Handle() >= 0 && b->Lingering()) {
        it->second.freeRequested = true;  // freed once its socket has closed
        return;
    }
    // Freed at the top of the loop, never inside one of its own handlers.
    loop_.DeferDelete(std::move(it->second.client));
    outbound_.erase(it);
}

// ------------------------------------------------------------- limiter

void TRelay::Tick(const TLimitFlag* switchingOff) {
    const TLimits::TSpent spent = Limits().ResetSpent(switchingOff);
    ResumePaused(spent.send, spent.recv);
}

void TRelay::ResumePaused(bool send, bool recv) {
    if (send) ResumeHeld(true);
    if (recv) ResumeHeld(false);
}

// A tick costs what the limiter paused, not what the server holds. The
// handlers below can end or free sockets: each leaves the list it is on
// as it goes, and one paused again goes back onto the relay's.
void TRelay::ResumeHeld(bool sending) {
    TLimiterHolds resuming;
    limiter_.Held(sending).MoveSortedTo(resuming);
    while (MyBufferedSocket* s = resuming.PopFront()) {
        // An outbound socket whose client left is out of the server's
        // list, as the limiter's resumes always found them.
        if (!sending && !s->Partner()) continue;
        if (!s->Dir.pauses.Has(TPause::Limiter)) continue;
        if (!s->Connected()) {
            s->Dir.pauses.Set(TPause::Limiter, false);
            continue;
        }
        // One socket's error ends its own resume, not the tick.
        try {
            s->RecvBuffer();
            if (sending) ClientData(s);
            else OutboundData(s);
        } catch (...) {
            if (loop_.OnException) loop_.OnException(std::current_exception());
        }
    }
}

bool TRelay::Backlogged() const {
    return LogInFlight && observer_.Logging() && LogInFlight->load(std::memory_order_relaxed) > LogInFlightCap;
}

void TRelay::ResumeBacklogged() {
    ResumeBackloggedDirection(true);
    ResumeBackloggedDirection(false);
}

// As ResumeHeld: the handlers can end or free sockets, each leaving the
// list as it goes, and one paused again goes back onto the relay's.
void TRelay::ResumeBackloggedDirection(bool sending) {
    TLimiterHolds resuming;
    (sending ? backlogSendHeld_ : backlogRecvHeld_).MoveSortedTo(resuming);
    while (MyBufferedSocket* s = resuming.PopFront()) {
        // An outbound socket whose client left is out of the server's
        // list, as the backlog's resumes always found them.
        if (!sending && !s->Partner()) continue;
        if (!s->Dir.pauses.Has(TPause::Backlog)) continue;
        if (!s->Connected()) {
            s->Dir.pauses.Set(TPause::Backlog, false);
            continue;
        }
        // One socket's error ends its own resume, not the tick.
        try {
            if (Step(s)) continue;
            s->RecvBuffer();
            if (sending) ClientData(s);
            else OutboundData(s);
        } catch (...) {
            if (loop_.OnException) loop_.OnException(std::current_exception());
        }
    }
}

bool TRelay::LimitHolding(TDirection d) const {
    const bool sending = d == TDirection::Send;
    // A resume may leave a socket on the list whose hold it ended.
    return limiter_.Held(sending).Any(
        [sending](const MyBufferedSocket* s) { return s->LimiterPaused() && (sending || s->Partner()); });
}

// ----------------------------------------------------------------- stop

bool TRelay::Disconnect(uint64_t pairId) {
    for (int32_t i = 0; i < server_.ClientCount(); ++i) {
        auto* c = dynamic_cast<MySBufferedSocket*>(server_.Clients(i));
        if (!c || c->PairId() != pairId || c->TornDown() || c->Closing) continue;
        stopping_ = true;
        struct Done {
            bool& flag;
            ~Done() { flag = false; }
        } done{stopping_};
        ClientClosed(c);
        return true;
    }
    return false;
}

void TRelay::Stop() {
    if (ProcessMessages) ProcessMessages();
    else loop_.ProcessPendingMessages();
    std::exception_ptr failure;
    int32_t c = server_.ClientCount();
    if (c == 0) {
        server_.CloseListener();
        return;
    }
    // Nested handlers may take sockets out of the list meanwhile.
    std::vector<uint64_t> serials;
    for (int32_t i = 0; i < c; ++i) serials.push_back(server_.Clients(i)->Serial());
    stopping_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{stopping_};
    // One pair's failure must not leave the others, or the listener, open:
    // the first is raised once everything is closed.
    for (uint64_t serial : serials) {
        for (int32_t i = 0; i < server_.ClientCount(); ++i) {
            net::TSocketBase* s = server_.Clients(i);
            if (s->Serial() != serial) continue;
            try {
                ClientClosed(s);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
            break;
        }
    }
    // A close that raised is finished by the next pass, without a drain.
    for (int32_t pass = server_.ClientCount() + 1; pass > 0; --pass) {
        try {
            server_.CloseAll();
            break;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace proxy
