#pragma once
// The bandwidth limits shared by all pairs: budgets per tick, what was
// relayed since the last reset, and whether each limit is in force.

#include <cstdint>

namespace proxy {

struct TLimits {
    int64_t SndBudget = 0;
    int64_t RcvBudget = 0;
    int64_t SndCount = 0;
    int64_t RcvCount = 0;
    uint8_t SndLimited = 0;
    uint8_t RcvLimited = 0;

    bool SendSpent() const { return SndLimited == 1 && SndCount > SndBudget; }
    bool RecvSpent() const { return RcvLimited == 1 && RcvCount > RcvBudget; }
};

// One set for the program, as the relay's sockets have no other way to it.
TLimits& Limits();

}  // namespace proxy
