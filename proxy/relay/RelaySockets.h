#pragma once
// The relay's socket classes: accepted client sockets (MySBufferedSocket)
// and outbound sockets (MyRBufferedSocket), linked into pairs. Each socket
// is the source of one direction of its pair and the sink of the other.

#include "buffsock/BufferedSocket.h"
#include "net/EventLoop.h"
#include "proxy/relay/IdleWheel.h"
#include "proxy/relay/Session.h"
#include "proxy/report/Limits.h"
#include "proxy/intake/Intake.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace proxy {

// A socket's pair state: its session's while it has one, else its own.
// Leaving the states in which a client always counts tells its server,
// which asks about that client again at the next count instead of asking
// every client each time.
class TPairStateField {
public:
    explicit TPairStateField(MyBufferedSocket* s) : socket_(s) {}
    TPairStateField(const TPairStateField&) = delete;
    inline operator TPairState() const;
    inline TPairStateField& operator=(TPairState v);
    TPairStateField& operator=(const TPairStateField& o) { return *this = static_cast<TPairState>(o); }

private:
    friend class MyBufferedSocket;
    MyBufferedSocket* socket_;
    TPairState own_ = TPairState::Connecting;
};

// Why reading from a direction's source waits. Each reason counts once;
// reading goes on only when none holds.
enum class TPause : uint8_t {
    Flow = 1,     // the sink's write buffer could not take all that was read
    Limiter = 2,  // the direction's budget was spent at a read notification
    Backlog = 4,  // a worker's log lines wait for the main thread to take them
};

class TPauses {
public:
    void Set(TPause why, bool on) { bits_ = on ? (bits_ | Bit(why)) : (bits_ & ~Bit(why)); }
    bool Has(TPause why) const { return (bits_ & Bit(why)) != 0; }
    int Count() const {
        return ((bits_ & Bit(TPause::Flow)) ? 1 : 0) + ((bits_ & Bit(TPause::Limiter)) ? 1 : 0) +
               ((bits_ & Bit(TPause::Backlog)) ? 1 : 0);
    }

private:
    static uint8_t Bit(TPause why) { return static_cast<uint8_t>(why); }
    uint8_t bits_ = 0;
};

// A pipe a direction's bytes cross inside the kernel, source to sink,
// without passing through the buffers.
struct TPipe {
    int readEnd = -1;
    int writeEnd = -1;
    uint32_t held = 0;      // bytes in it, not yet taken by the sink
    uint32_t capacity = 0;  // what one splice may put in
    bool big = false;       // grown to kBigPipeSize, counted in the budget
    bool Open() const { return readEnd >= 0; }
};

// A pipe grown for bulk: each splice, and each wake-up of the peer, moves
// this much instead of the kernel's default 64 KiB.
constexpr uint32_t kBigPipeSize = 1u << 20;
// At most this many grown pipes at once, over every loop: pipe pages count
// against the user's allowance (fs.pipe-user-pages-soft), and a user over
// it gets pipes of two pages.
constexpr int kBigPipesMax = 32;

// Opens the pipe unless it is open, grown while the budget allows; false
// when none can be had (the descriptor limit), and nothing is raised.
bool TakePipe(TPipe& p);
// Closes it; what it still holds is dropped.
void ReleasePipe(TPipe& p);
// Grown pipes open now, over every loop.
int BigPipesOpen();

class THttpStage;

// The direction whose source a socket is.
struct TDirectionState {
    // Out of line: the HTTP stage is complete only there.
    explicit TDirectionState(bool feedsSending);
    ~TDirectionState();
    // Which way it feeds: true from the client to the destination, false
    // from the destination to the client.
    const bool sending;
    TPauses pauses;
    // A SOCKS4 BIND: the user id still has bytes to come, up to its zero.
    bool userIdPending = false;
    // The source's peer ended this direction in order.
    bool endSeen = false;
    // That end waits to be passed on: the sink shuts its sending direction
    // down once its write buffer drains.
    bool endToPass = false;
    // An orderly close arrived while bytes read from the peer still wait
    // for the sink: it is handled once they have been passed on.
    bool endDeferred = false;
    // The peer broke the stream while bytes from it still wait for a full
    // sink: the pair ends once they are passed on, or at the deadline.
    bool brokenDeferred = false;
    int brokenError = 0;        // the error the break came with
    net::TimerId brokenTimer = 0;
    bool brokenNow = false;     // the deadline passed: end without waiting
    // The fast path's pipe, taken at its first use.
    TPipe pipe;
    // No pipe could be had: the direction stays on the 2 KiB path.
    bool noPipe = false;
    // With -HTTP: the request or response head being read, the body's
    // framing; none once the direction moves its bytes as they are.
    std::unique_ptr<THttpStage> http;
};

// One way a direction's bytes go on a read notification: 2 KiB chunks
// through the buffered sockets, or a pipe inside the kernel. Each moves at
// most its turn's budget and leaves the rest to the next notification.
class TRelayPath {
public:
    // src relays and may receive; its sink is its partner.
    virtual void Move(MyBufferedSocket* src) = 0;

protected:
    ~TRelayPath() = default;
};

// The relay engine as its sockets see it, once linked.
class TRelayEngine {
public:
    // A read notification of src: true when it was the relay's one step
    // (src relays), false for the socket's own handling (a request being
    // read, a close's drain, a flush).
    virtual bool Step(MyBufferedSocket* src) = 0;
    // A write notification of sink: true when it was the relay's (the
    // sink's pair relays), false for the socket's own handling.
    virtual bool WriteStep(MyBufferedSocket* sink) = 0;
    // A receive of the 2 KiB path failed (not a reset): the pair ends as
    // it does when one of the fast path fails. The error is raised after.
    virtual void ReceiveFailed(MyBufferedSocket* src) = 0;
    // Whether reading waits until the log's lines on their way to the main
    // thread have been taken (only on worker loops).
    virtual bool Backlogged() const { return false; }
    // Where the sockets of one direction that the backlog paused are
    // listed, for the resume once it is taken; none: not listed.
    virtual TLimiterHolds* BacklogHeld(bool) { return nullptr; }

protected:
    ~TRelayEngine() = default;
};

class MyBufferedSocket : public buffsock::TBufferedSocket {
protected:
    // Only as one of the two kinds below, so the direction tells them apart.
    MyBufferedSocket(net::TSockCtrl* owner, bool feedsSending);

public:
    ~MyBufferedSocket() override;

    // The socket as a client socket, if it is one; none for an outbound one.
    inline MySBufferedSocket* AsClient();
    inline const MySBufferedSocket* AsClient() const;

    // The other socket of the pair. A weak link: destroying either side
    // clears the other's.
    MyBufferedSocket* Partner() const { return partner_; }
    void Link(MyBufferedSocket* other);
    void Unlink();
    // The session it belongs to: a client socket's from its accept, an
    // outbound socket's while linked. Not owned.
    TSession* Session() const { return session_; }

    // The pair it belongs to, once linked: its session's, or the last one
    // it had.
    uint64_t PairId() const { return session_ ? session_->pairId : keptPairId_; }
    // An outbound socket's host name, if its request named one; none for
    // a client socket.
    const THostName* Host() const;
    // Bytes this socket's Write accepted, 64-bit so the table stays right.
    int64_t BytesWritten = 0;
    // When its direction last moved bytes (the loop's pass time).
    std::chrono::steady_clock::time_point Moved{};
    // The limiter of its relay's loop, set by the relay; none: never held.
    TLoopLimiter* Limiter = nullptr;
    // Its place in that loop's list of what the limiter paused.
    TLimiterHold LimiterHold{this};
    // The rates its client address and its login share, if set (both
    // sockets of a pair hold the same); read only where a limit is.
    std::shared_ptr<TRateShare> Share;
    std::shared_ptr<TRateShare> UserShare;
    bool SharesLimit() const {
        return (Share && Share->Limited(Dir.sending)) || (UserShare && UserShare->Limited(Dir.sending));
    }
    bool ShareSpent() {
        return (Share && Share->Spent(Dir.sending, shareSeat_)) || (UserShare && UserShare->Spent(Dir.sending, userSeat_));
    }
    void CountShares(int64_t n) {
        if (Share) Share->Count(Dir.sending, n, shareSeat_);
        if (UserShare) UserShare->Count(Dir.sending, n, userSeat_);
        if (UserQuota) UserQuota->Count(n);
        if (ClientQuota) ClientQuota->Count(n);
    }
    // The quotas its login and its client address count against, if any
    // (both sockets of a pair hold the same).
    std::shared_ptr<route::TQuotaCount> UserQuota;
    std::shared_ptr<route::TQuotaCount> ClientQuota;
    bool Quoted() const { return UserQuota || ClientQuota; }
    bool QuotaSpent() const { return (UserQuota && UserQuota->Spent()) || (ClientQuota && ClientQuota->Spent()); }
    // Its place in its relay's list of what the backlog paused.
    TLimiterHold BacklogHold{this};
    // Disconnect handling for this socket has begun: the limiter never
    // pauses it again.
    bool Closing = false;
    TPairStateField State{this};
    bool TornDown() const { return State == TPairState::TearingDown || State == TPairState::Gone; }
    // The direction this socket is the source of; its sink is the partner.
    TDirectionState Dir;

    bool FlowPaused() const { return Dir.pauses.Has(TPause::Flow); }
    bool LimiterPaused() const { return Dir.pauses.Has(TPause::Limiter); }
    // How long the limiter has held its reading back in all, the hold that
    // lasts now included: time the proxy, not the peer, took.
    std::chrono::steady_clock::duration LimiterHeld() const;

    int32_t Write(const void* src, uint32_t n) override;
    // A relaying direction's notifications go to the relay's steps alone.
    void DoRead() override;
    void DoWrite() override;
    // Receives unless a pause holds (for the request's reads, a close's
    // drain and the resumes of directions that do not relay yet).
    void RecvBuffer() override;
    // The pause rules, the one place they are asked: whether the direction
    // may receive now, holding it for the limiter or the backlog if not.
    bool MayReceive();
    void DoDisconnect() override;
    // A full read buffer that waits for the partner is no error, nor one
    // whose socket is closing: what nobody takes is dropped.
    void DoReadBufferFull() override;

protected:
    bool ReceiveHeld() const override { return FlowPaused(); }
    // Its peer's end was passed on and the pair still relays the other way.
    bool StaysOpenAfterDisconnect() const override {
        return buffsock::TBufferedSocket::StaysOpenAfterDisconnect() || (Dir.endSeen && !TornDown()) ||
               Dir.brokenDeferred;
    }
public:
    // The relay engine that steps this socket's direction, once linked.
    TRelayEngine* Fast = nullptr;
    // Bytes waiting in the direction's pipe.
    uint32_t PipeHeld() const { return Dir.pipe.held; }
    // As the sink: the bytes of the partner's pipe go to the end of the
    // write buffer, which grows to take them (up to a grown pipe's 1 MiB,
    // once, at a switch or a close), so a later chunk or the flush on close
    // comes after them.
    void TakeFromPipe(TPipe& p);
    // Back to the pair's own buffer size once what a spill added is sent.
    void ShrinkWriteBuffer(uint32_t size);

private:
    // What it moved of each share's tick, counted only on its loop.
    route::TShareSeat shareSeat_, userSeat_;
    // The limiter's budget of its direction is spent.
    bool LimitSpent();
    // MayReceive without the limiter's list.
    bool PauseRulesAllow();
    // On its loop's list of held sockets exactly while the limiter holds
    // it, and on its relay's while the backlog does.
    void ListHold();
    // Only the limiter's holds and releases reach the clock.
    void HoldByLimiter(bool on);

    friend class TSessions;
    friend class TPairStateField;
    // Out of its session, keeping what it still shows as its own.
    void LeaveSession();

    MyBufferedSocket* partner_ = nullptr;
    TSession* session_ = nullptr;
    uint64_t keptPairId_ = 0;
    std::unique_ptr<THostName> keptHost_;  // only a named outbound's
    std::chrono::steady_clock::time_point heldSince_{};
    std::chrono::steady_clock::duration heldTotal_{};
};

// Accepted client sockets: their reads feed the sending direction.
class MySBufferedSocket : public MyBufferedSocket {
public:
    explicit MySBufferedSocket(net::TSockCtrl* owner) : MyBufferedSocket(owner, true) {}
    ~MySBufferedSocket() override;
    // Its session's request state, for the window and the tests; the
    // relay reads and writes it in the session.
    // No request has been taken from it yet, and it has no partner.
    bool RequestPending() const { return Session() && Session()->requestPending; }
    // What reads its request; none before the first byte.
    intake::TIntake* Intake() const { return Session() ? Session()->intake.get() : nullptr; }
    // The request's time-out; none without a session.
    const TRequestClock* RequestClock() const { return Session() ? &Session()->requestClock : nullptr; }
};

// Outbound sockets: their reads feed the receiving direction.
class MyRBufferedSocket : public MyBufferedSocket {
public:
    explicit MyRBufferedSocket(net::TSockCtrl* owner) : MyBufferedSocket(owner, false) {}
};

MySBufferedSocket* MyBufferedSocket::AsClient() {
    return Dir.sending ? static_cast<MySBufferedSocket*>(this) : nullptr;
}

const MySBufferedSocket* MyBufferedSocket::AsClient() const {
    return Dir.sending ? static_cast<const MySBufferedSocket*>(this) : nullptr;
}

TPairStateField::operator TPairState() const {
    return socket_->session_ ? socket_->session_->state : own_;
}

TPairStateField& TPairStateField::operator=(TPairState v) {
    TSession* s = socket_->session_;
    (s ? s->state : own_) = v;
    if (v != TPairState::Connecting && v != TPairState::Relaying) {
        socket_->CountMayChange();
        if (s && s->client && static_cast<MyBufferedSocket*>(s->client) != socket_)
            static_cast<MyBufferedSocket*>(s->client)->CountMayChange();
    }
    return *this;
}

}  // namespace proxy
