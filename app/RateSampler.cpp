/*
 * Turns running byte totals into rates and keeps them in a ring, from which the scales are
 * computed. Sample subtracts the totals of the previous call, so it must run once a second for the
 * difference to be a rate. Once the ring is full, a new sample replaces the oldest.
 */
#include "app/RateSampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace app {

void TRateSampler::Sample(uint64_t toDestination, uint64_t toClient, int32_t pairs, double sendLimit,
                          double recvLimit) {
    if (!primed_) {
        primed_ = true;
        lastDest_ = toDestination;
        lastClient_ = toClient;
        return;
    }
    TRateSample s;
    // The totals are unsigned, so a smaller new one would wrap to a huge rate; it counts as 0
    // instead.
    s.toDestination = toDestination >= lastDest_ ? static_cast<double>(toDestination - lastDest_) : 0;
    s.toClient = toClient >= lastClient_ ? static_cast<double>(toClient - lastClient_) : 0;
    lastDest_ = toDestination;
    lastClient_ = toClient;
    s.pairs = pairs;
    s.sendLimit = sendLimit;
    s.recvLimit = recvLimit;
    ring_[head_] = s;
    head_ = (head_ + 1) % kSeconds;
    count_ = std::min(count_ + 1, kSeconds);
}

double TRateSampler::Scale() const {
    double top = 1000;
    for (size_t i = 0; i < count_; ++i) {
        const TRateSample& s = At(i);
        top = std::max({top, s.toDestination, s.toClient, s.sendLimit, s.recvLimit});
    }
    // For a top of 3400, p is 1000; 1000 and 2000 are too small, so 5000 is returned.
    double p = std::pow(10.0, std::floor(std::log10(top)));
    for (double step : {1.0, 2.0, 5.0, 10.0})
        if (top <= step * p) return step * p;
    return 10 * p;
}

int32_t TRateSampler::PairScale() const {
    int32_t top = 1;
    for (size_t i = 0; i < count_; ++i) top = std::max(top, At(i).pairs);
    return top;
}

std::string RateText(double b) {
    char buf[32];
    if (b < 1024) std::snprintf(buf, sizeof buf, "%.0f B/s", b);
    else if (b < 1024 * 1024) std::snprintf(buf, sizeof buf, "%.0f KiB/s", b / 1024);
    else std::snprintf(buf, sizeof buf, "%.1f MiB/s", b / (1024 * 1024));
    return buf;
}

double KpmToBytesPerSecond(int64_t kpm) { return static_cast<double>(kpm) * 1024 / 60; }

}  // namespace app
