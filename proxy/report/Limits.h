#pragma once
// The bandwidth limits shared by all pairs: budgets per tick, what was
// relayed since the last reset, and whether each limit is in force.
//
// Worker loops read and count them beside the main thread, which sets the
// budgets and flags: every field is a relaxed atomic. Nothing orders other
// memory by them; a read that sees a count a moment late overshoots the
// budget by at most the read it allowed.

#include "proxy/route/Quota.h"
#include "proxy/route/RateShare.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace proxy {

template <typename T>
class TRelaxed {
public:
    TRelaxed(T v = T{}) : v_(v) {}
    TRelaxed(const TRelaxed& o) : v_(o.Load()) {}
    TRelaxed& operator=(const TRelaxed& o) {
        Store(o.Load());
        return *this;
    }
    TRelaxed& operator=(T v) {
        Store(v);
        return *this;
    }
    operator T() const { return Load(); }
    T Load() const { return v_.load(std::memory_order_relaxed); }
    void Store(T v) { v_.store(v, std::memory_order_relaxed); }
    TRelaxed& operator+=(T d) {
        v_.fetch_add(d, std::memory_order_relaxed);
        return *this;
    }
    T Exchange(T v) { return v_.exchange(v, std::memory_order_relaxed); }

private:
    std::atomic<T> v_;
};

using TLimitFlag = TRelaxed<uint8_t>;

// What one relay moved while a direction was not limited. Workers would
// otherwise all write the shared count's cache line on every step; each
// counts on a line of its own, and the counts are folded into the shared
// ones when a limit is switched on (a limit sees what ran before it, as
// with one count).
struct alignas(64) TLocalCounts {
    TRelaxed<int64_t> Snd = 0;
    TRelaxed<int64_t> Rcv = 0;
};

// One set of limits, owned by whoever runs the proxy and handed to each of
// its relays.
class TLimits {
public:
    TLimits() = default;
    TLimits(const TLimits&) = delete;
    TLimits& operator=(const TLimits&) = delete;

    TRelaxed<int64_t> SndBudget = 0;
    TRelaxed<int64_t> RcvBudget = 0;
    TRelaxed<int64_t> SndCount = 0;
    TRelaxed<int64_t> RcvCount = 0;
    TLimitFlag SndLimited = 0;
    TLimitFlag RcvLimited = 0;

    bool SendSpent() const { return SndLimited == 1 && SndCount > SndBudget; }
    bool RecvSpent() const { return RcvLimited == 1 && RcvCount > RcvBudget; }
    bool Spent(bool sending) const { return sending ? SendSpent() : RecvSpent(); }

    // The tick's reset: each spent count goes back to zero, and a limit
    // being switched off goes off with it. Which were spent: what paused
    // on them resumes.
    struct TSpent {
        bool send = false;
        bool recv = false;
    };
    TSpent ResetSpent(const TLimitFlag* switchingOff);

    // Counts n bytes of one direction: into the shared count while the
    // limit is on, otherwise into local, when there is one.
    void Count(bool sending, int64_t n, TLocalCounts* local) {
        if (local && (sending ? SndLimited : RcvLimited) != 1) (sending ? local->Snd : local->Rcv) += n;
        else (sending ? SndCount : RcvCount) += n;
    }

    // The relays that count locally; registered for as long as they live.
    void RegisterLocalCounts(TLocalCounts* c);
    void UnregisterLocalCounts(TLocalCounts* c);
    // Moves every local count of one direction into the shared count.
    void FoldLocalCounts(bool sending);
    // Sets every local count to zero (a new start).
    void ResetLocalCounts();

private:
    // Relays register when a worker starts and leave when it ends, each on
    // its own thread; the lock guards only that list, never a count.
    std::mutex mu_;
    std::vector<TLocalCounts*> locals_;
};

using route::TRateShare;

class MyBufferedSocket;

// A socket's place in its loop's list of what the limiter paused; it
// leaves the list when it is destroyed.
class TLimiterHold {
public:
    explicit TLimiterHold(MyBufferedSocket* socket) : socket_(socket) {}
    TLimiterHold(const TLimiterHold&) = delete;
    TLimiterHold& operator=(const TLimiterHold&) = delete;
    ~TLimiterHold() { Unlink(); }
    bool Linked() const { return next_ != nullptr; }
    void Unlink();

private:
    friend class TLimiterHolds;
    MyBufferedSocket* socket_;
    uint64_t order_ = 0;
    TLimiterHold* prev_ = nullptr;
    TLimiterHold* next_ = nullptr;
};

// The sockets of one loop that the limiter paused, one list per direction:
// a tick resumes these and touches no other.
class TLimiterHolds {
public:
    TLimiterHolds();
    TLimiterHolds(const TLimiterHolds&) = delete;
    TLimiterHolds& operator=(const TLimiterHolds&) = delete;
    ~TLimiterHolds();  // the sockets that outlive it leave it

    // order: where the socket's resume comes (its client's place in the
    // server's list); a hold in another list leaves that one first.
    void Add(TLimiterHold& h, uint64_t order);
    bool Empty() const { return head_.next_ == &head_; }
    // Moves every hold into `to` (empty), sorted by order.
    void MoveSortedTo(TLimiterHolds& to);
    // The first socket, taken off the list; none when empty.
    MyBufferedSocket* PopFront();
    // Whether f holds for any socket on the list.
    template <class F>
    bool Any(F f) const {
        for (const TLimiterHold* h = head_.next_; h != &head_; h = h->next_)
            if (f(static_cast<const MyBufferedSocket*>(h->socket_))) return true;
        return false;
    }

private:
    void PushBack(TLimiterHold& h);
    TLimiterHold head_{nullptr};
};

// A loop's way to the limiter: the limits, and what it paused there.
struct TLoopLimiter {
    TLimits* limits = nullptr;
    TLimiterHolds sendHeld;
    TLimiterHolds recvHeld;
    TLimiterHolds& Held(bool sending) { return sending ? sendHeld : recvHeld; }
    const TLimiterHolds& Held(bool sending) const { return sending ? sendHeld : recvHeld; }
};

}  // namespace proxy
