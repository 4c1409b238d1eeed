#pragma once
// A rate shared by a group of pairs (one client address's, or one login's):
// its rate each way in bytes per second, zero when that way is free, the
// budget of the current tick, and what the group relayed since. The
// group's pairs may sit on different workers; as with the shared limits,
// one set of relaxed counts that every loop adds to and the main thread's
// tick drains holds them all to one budget without a message per read,
// and pairs resumed in the clients' order share it fairly.

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace route {

// One direction of one pair in a share: what it moved in the current tick.
struct TShareSeat {
    uint32_t epoch = UINT32_MAX;
    int64_t count = 0;
};

struct TRateShare {
    TRateShare(uint64_t downRate = 0, uint64_t upRate = 0) : up(upRate), down(downRate) {}
    TRateShare(const TRateShare&) = delete;
    TRateShare& operator=(const TRateShare&) = delete;

    // sending: the client's way up; otherwise down.
    bool Spent(bool sending) const {
        const int64_t b = budget[sending].load(std::memory_order_relaxed);
        return b > 0 && count[sending].load(std::memory_order_relaxed) >= b;
    }
    // The same, and whether this pair has had its part of the tick: with
    // n pairs that moved or waited in the last tick, a pair stops at 1/n of
    // the budget. Pairs on other loops resume at other moments; without a
    // part the first loop to resume would take the whole budget. A pair
    // that asks is one of this tick's n.
    bool Spent(bool sending, TShareSeat& seat) {
        const int64_t b = budget[sending].load(std::memory_order_relaxed);
        if (b <= 0) return false;  // that way is free
        Seat(sending, seat);
        if (Spent(sending)) return true;
        const int32_t n = lastActive[sending].load(std::memory_order_relaxed);
        return n > 1 && seat.count >= b / n;
    }
    void Count(bool sending, int64_t n, TShareSeat& seat) {
        Count(sending, n);
        Seat(sending, seat);
        seat.count += n;
    }
    void Seat(bool sending, TShareSeat& seat) {
        if (const uint32_t e = epoch.load(std::memory_order_relaxed); seat.epoch != e) {
            seat.epoch = e;
            seat.count = 0;
            active[sending].fetch_add(1, std::memory_order_relaxed);
        }
    }
    bool Limited(bool sending) const { return (sending ? up : down).load(std::memory_order_relaxed) > 0; }
    void Count(bool sending, int64_t n) { count[sending].fetch_add(n, std::memory_order_relaxed); }
    // Each way's budget for a tick of that many milliseconds.
    void SetTick(int64_t ms) {
        for (bool s : {false, true}) {
            const auto rate = static_cast<int64_t>((s ? up : down).load(std::memory_order_relaxed));
            // A rate too small for one byte a tick still holds to a byte.
            budget[s].store(rate > 0 ? std::max<int64_t>(rate * ms / 1000, 1) : 0, std::memory_order_relaxed);
        }
    }
    struct TSpent {
        bool send = false;
        bool recv = false;
    };
    // The tick: each count loses one budget, so what a read overshot is
    // paid in the next. Which were spent before it: what paused resumes.
    TSpent Drain() {
        // A pair held to its part is resumed as one held by the budget.
        const TSpent spent{Spent(true) || lastActive[1] > 1, Spent(false) || lastActive[0] > 1};
        for (bool s : {false, true}) lastActive[s].store(active[s].exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
        epoch.fetch_add(1, std::memory_order_relaxed);
        for (bool s : {false, true}) {
            const int64_t c = count[s].load(std::memory_order_relaxed);
            const int64_t b = budget[s].load(std::memory_order_relaxed);
            // Only the tick takes away; reads added since the load stay.
            count[s].fetch_sub(std::min(c, std::max<int64_t>(b, 0)), std::memory_order_relaxed);
        }
        return spent;
    }

    std::atomic<uint64_t> up, down;
    std::atomic<int64_t> budget[2]{0, 0};
    std::atomic<int64_t> count[2]{0, 0};
    // The tick's number, and the pairs that moved bytes in this one and
    // in the last.
    std::atomic<uint32_t> epoch{0};
    std::atomic<int32_t> active[2]{0, 0};
    std::atomic<int32_t> lastActive[2]{0, 0};
};

}  // namespace route
