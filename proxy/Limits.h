#pragma once
// The bandwidth limits shared by all pairs: budgets per tick, what was
// relayed since the last reset, and whether each limit is in force.
//
// Worker loops read and count them beside the main thread, which sets the
// budgets and flags: every field is a relaxed atomic. Nothing orders other
// memory by them; a read that sees a count a moment late overshoots the
// budget by at most the read it allowed.

#include <atomic>
#include <cstdint>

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

struct TLimits {
    TRelaxed<int64_t> SndBudget = 0;
    TRelaxed<int64_t> RcvBudget = 0;
    TRelaxed<int64_t> SndCount = 0;
    TRelaxed<int64_t> RcvCount = 0;
    TLimitFlag SndLimited = 0;
    TLimitFlag RcvLimited = 0;

    bool SendSpent() const { return SndLimited == 1 && SndCount > SndBudget; }
    bool RecvSpent() const { return RcvLimited == 1 && RcvCount > RcvBudget; }
};

// One set for the program, as the relay's sockets have no other way to it.
TLimits& Limits();

// What one relay moved while a direction was not limited. Workers would
// otherwise all write the shared count's cache line on every step; each
// counts on a line of its own, and the counts are folded into the shared
// ones when a limit is switched on (a limit sees what ran before it, as
// with one count).
struct alignas(64) TLocalCounts {
    TRelaxed<int64_t> Snd = 0;
    TRelaxed<int64_t> Rcv = 0;
};

// Counts n bytes of one direction: into the shared count while the limit
// is on, otherwise into local, when there is one.
inline void CountRelayed(bool sending, int64_t n, TLocalCounts* local) {
    TLimits& L = Limits();
    if (local && (sending ? L.SndLimited : L.RcvLimited) != 1) (sending ? local->Snd : local->Rcv) += n;
    else (sending ? L.SndCount : L.RcvCount) += n;
}

// The relays that count locally; registered for as long as they live.
void RegisterLocalCounts(TLocalCounts* c);
void UnregisterLocalCounts(TLocalCounts* c);
// Moves every local count of one direction (or both) into the shared count.
void FoldLocalCounts(bool sending);
// Sets every local count to zero (a new start).
void ResetLocalCounts();

}  // namespace proxy
