#include "proxy/relay/RelaySockets.h"

#include "proxy/relay/HttpFlow.h"
#include "proxy/report/Limits.h"
#include "net/SockCtrl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace proxy {

namespace {
// Shared by the loops, but touched only when a pipe is made or closed,
// never per chunk.
std::atomic<int> gBigPipes{0};
}  // namespace

int BigPipesOpen() { return gBigPipes.load(std::memory_order_relaxed); }

// Created at a direction's first fast step, after its first 64 KiB, so a
// pair that moves little pays nothing; closed with the pair, so an idle
// proxy holds no descriptor beyond its own.
bool TakePipe(TPipe& p) {
    if (p.Open()) return true;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    p.readEnd = fds[0];
    p.writeEnd = fds[1];
    p.held = 0;
    // Loopback moves several times faster in 1 MiB steps than in 64 KiB
    // ones; a refusal (fs.pipe-max-size, the user's allowance) keeps the
    // default.
    if (gBigPipes.fetch_add(1, std::memory_order_relaxed) < kBigPipesMax &&
        ::fcntl(p.writeEnd, F_SETPIPE_SZ, static_cast<int>(kBigPipeSize)) >= 0)
        p.big = true;
    else
        gBigPipes.fetch_sub(1, std::memory_order_relaxed);
    int size = ::fcntl(p.writeEnd, F_GETPIPE_SZ);
    p.capacity = size > 0 ? static_cast<uint32_t>(size) : 4096;
    return true;
}

void ReleasePipe(TPipe& p) {
    if (!p.Open()) return;
    ::close(p.readEnd);
    ::close(p.writeEnd);
    if (p.big) gBigPipes.fetch_sub(1, std::memory_order_relaxed);
    p = TPipe{};
}

TDirectionState::TDirectionState(bool feedsSending) : sending(feedsSending) {}
TDirectionState::~TDirectionState() = default;

MyBufferedSocket::MyBufferedSocket(net::TSockCtrl* owner, bool feedsSending)
    : buffsock::TBufferedSocket(owner), Dir(feedsSending) {}

MyBufferedSocket::~MyBufferedSocket() {
    if (Dir.brokenTimer && Owner()) Owner()->Loop().CancelTimer(Dir.brokenTimer);
    Unlink();
    LeaveSession();
    ReleasePipe(Dir.pipe);
}

void MyBufferedSocket::TakeFromPipe(TPipe& p) {
    if (p.held == 0) return;
    if (WriteSpace() < p.held) SetWriteBufferSize(WriteCount() + p.held);
    std::vector<uint8_t> bytes(p.held);
    uint32_t got = 0;
    while (got < p.held) {
        ssize_t r = ::read(p.readEnd, bytes.data() + got, p.held - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<uint32_t>(r);
    }
    p.held = 0;
    // Counted when they entered the pipe: the base write, not this one.
    if (got > 0) InternalWrite(bytes.data(), got);
}

void MyBufferedSocket::ShrinkWriteBuffer(uint32_t size) {
    if (WriteBufferSize() > size && WriteCount() <= size) SetWriteBufferSize(size);
}

void MyBufferedSocket::Link(MyBufferedSocket* other) {
    Unlink();
    partner_ = other;
    if (other) {
        other->Unlink();
        other->partner_ = this;
    }
}

void MyBufferedSocket::Unlink() {
    // The outbound side's part in the session ends with the link.
    if (partner_ && partner_->session_ == session_ && session_ && session_->outbound == partner_)
        partner_->LeaveSession();
    if (session_ && session_->outbound == this) LeaveSession();
    if (partner_ && partner_->partner_ == this) {
        // Both directions end with the link: their pipes are of no more use.
        ReleasePipe(partner_->Dir.pipe);
        partner_->partner_ = nullptr;
    }
    if (partner_) ReleasePipe(Dir.pipe);
    partner_ = nullptr;
}

const THostName* MyBufferedSocket::Host() const {
    if (!session_) return keptHost_.get();
    return session_->outbound == this && !session_->host.name.empty() ? &session_->host : nullptr;
}

void MyBufferedSocket::LeaveSession() {
    if (!session_) return;
    State.own_ = session_->state;
    keptPairId_ = session_->pairId;
    // The log may still name it, after the link's end, as it was named.
    if (session_->outbound == this && !session_->host.name.empty())
        keptHost_ = std::make_unique<THostName>(session_->host);
    if (session_->outbound == this) session_->outbound = nullptr;
    if (session_->client == this) session_->client = nullptr;
    session_ = nullptr;
}

MySBufferedSocket::~MySBufferedSocket() {
    if (TSession* s = Session(); s && s->owner) s->owner->Close(*s);
}

TSessions::~TSessions() {
    for (auto& [serial, s] : bySerial_) {
        if (s->outbound) s->outbound->LeaveSession();
        if (s->client) s->client->LeaveSession();
    }
}

TSession& TSessions::Open(MySBufferedSocket* client) {
    if (TSession* had = client->Session(); had && had->owner == this) return *had;
    client->LeaveSession();
    auto s = std::make_unique<TSession>();
    s->serial = client->Serial();
    s->client = client;
    s->state = client->State;
    s->pairId = client->PairId();
    s->kind = &pair_;
    s->owner = this;
    client->session_ = s.get();
    TSession& made = *s;
    bySerial_[made.serial] = std::move(s);
    return made;
}

void TSessions::Attach(TSession& s, MyBufferedSocket* out) {
    if (s.outbound == out) return;
    if (s.outbound) s.outbound->LeaveSession();
    out->LeaveSession();
    s.outbound = out;
    out->session_ = &s;
}

void TSessions::Close(TSession& s) {
    if (s.outbound) s.outbound->LeaveSession();
    if (s.client) s.client->LeaveSession();
    bySerial_.erase(s.serial);  // s goes here
}

const TSession* TSessions::Find(uint64_t serial) const {
    auto it = bySerial_.find(serial);
    return it == bySerial_.end() ? nullptr : it->second.get();
}

TSession* TSessions::Find(uint64_t serial) {
    auto it = bySerial_.find(serial);
    return it == bySerial_.end() ? nullptr : it->second.get();
}

int32_t MyBufferedSocket::Write(const void* src, uint32_t n) {
    int32_t w = buffsock::TBufferedSocket::Write(src, n);
    BytesWritten += w;
    return w;
}

void MyBufferedSocket::DoDisconnect() {
    // Everything read from the peer is passed on before its close counts.
    if (FlowPaused() && (ReadCount() > 0 || PipeHeld() > 0) && LastError == 0 && Connected() && Partner()) {
        Dir.endDeferred = true;
        return;
    }
    Dir.endDeferred = false;
    buffsock::TBufferedSocket::DoDisconnect();
}

void MyBufferedSocket::DoReadBufferFull() {
    try {
        buffsock::TBufferedSocket::DoReadBufferFull();
    } catch (const buffsock::EBufferedSocketException&) {
        if (FlowPaused()) return;
        // Closing: what the handler left, nobody will take.
        if (!Connected()) {
            PullUpReadBuffer(ReadCount());
            return;
        }
        throw;
    }
}

void MyBufferedSocket::DoRead() {
    if (Fast && Fast->Step(this)) return;
    buffsock::TBufferedSocket::DoRead();
}

void MyBufferedSocket::DoWrite() {
    if (Fast && Fast->WriteStep(this)) return;
    buffsock::TBufferedSocket::DoWrite();
}

bool MyBufferedSocket::MayReceive() {
    const bool may = PauseRulesAllow();
    // A hold that began puts the socket on its loop's list for the tick.
    ListHold();
    return may;
}

bool MyBufferedSocket::PauseRulesAllow() {
    // Waiting for the partner to drain is no business of the limiter.
    if (FlowPaused()) return false;
    if (!Closing && LimitSpent()) {
        HoldByLimiter(true);
        return false;
    }
    HoldByLimiter(false);
    if (Fast && !Closing && Fast->Backlogged()) {
        Dir.pauses.Set(TPause::Backlog, true);
        return false;
    }
    Dir.pauses.Set(TPause::Backlog, false);
    return true;
}

void MyBufferedSocket::RecvBuffer() {
    // While closing (a drain) the pause rules do not apply.
    if (!Connected()) {
        if (!FlowPaused()) buffsock::TBufferedSocket::RecvBuffer();
        return;
    }
    if (!MayReceive()) return;
    try {
        buffsock::TBufferedSocket::RecvBuffer();
    } catch (const net::ESockError&) {
        if (Fast) Fast->ReceiveFailed(this);
        throw;
    }
}

void MyBufferedSocket::HoldByLimiter(bool on) {
    if (on == LimiterPaused()) return;
    // The clock is read only when a hold begins or ends, not per receive.
    auto now = std::chrono::steady_clock::now();
    if (on) heldSince_ = now;
    else heldTotal_ += now - heldSince_;
    Dir.pauses.Set(TPause::Limiter, on);
}

std::chrono::steady_clock::duration MyBufferedSocket::LimiterHeld() const {
    if (!LimiterPaused()) return heldTotal_;
    return heldTotal_ + (std::chrono::steady_clock::now() - heldSince_);
}

void TRequestClock::Cancel() {
    if (timer && loop) loop->CancelTimer(timer);
    timer = 0;
    waitsForHold = false;
}

bool MyBufferedSocket::LimitSpent() {
    // A closing socket's drain is not limited: the limits are not read.
    return Limiter && Connected() && (Limiter->limits->Spent(Dir.sending) || ShareSpent());
}

void MyBufferedSocket::ListHold() {
    // Resumed in the order of the clients, as the server lists them.
    auto order = [this] { return (Dir.sending || !Partner() ? this : Partner())->Serial(); };
    if (!LimiterPaused()) LimiterHold.Unlink();
    else if (Limiter && !LimiterHold.Linked()) Limiter->Held(Dir.sending).Add(LimiterHold, order());
    if (!Dir.pauses.Has(TPause::Backlog)) BacklogHold.Unlink();
    else if (!BacklogHold.Linked())
        if (TLimiterHolds* list = Fast ? Fast->BacklogHeld(Dir.sending) : nullptr) list->Add(BacklogHold, order());
}

}  // namespace proxy
