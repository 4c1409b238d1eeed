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

struct TRateShare {
    TRateShare(uint64_t downRate = 0, uint64_t upRate = 0) : up(upRate), down(downRate) {}
    TRateShare(const TRateShare&) = delete;
    TRateShare& operator=(const TRateShare&) = delete;

    // sending: the client's way up; otherwise down.
    bool Spent(bool sending) const {
        const int64_t b = budget[sending].load(std::memory_order_relaxed);
        return b > 0 && count[sending].load(std::memory_order_relaxed) >= b;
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
        const TSpent spent{Spent(true), Spent(false)};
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
};

}  // namespace route
