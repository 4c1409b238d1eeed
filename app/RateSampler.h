#pragma once
// Bytes per second each way, once a second over the last two minutes,
// from the relay's running totals: what the traffic picture draws and the
// service status says.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace app {

struct TRateSample {
    double toDestination = 0;  // bytes per second
    double toClient = 0;
    int32_t pairs = 0;
    double sendLimit = -1;  // bytes per second, or below 0 when off
    double recvLimit = -1;
};

class TRateSampler {
public:
    static constexpr size_t kSeconds = 120;

    // One second's sample: the totals so far (they only grow; a total that
    // went back starts afresh) and what holds now. The first sample only
    // takes the totals.
    void Sample(uint64_t toDestination, uint64_t toClient, int32_t pairs, double sendLimit, double recvLimit);
    // The samples kept, oldest first; at most kSeconds.
    size_t Count() const { return count_; }
    const TRateSample& At(size_t i) const { return ring_[(head_ + kSeconds - count_ + i) % kSeconds]; }
    // The latest sample; zeros before the first.
    TRateSample Latest() const { return count_ ? At(count_ - 1) : TRateSample{}; }
    // The top of the picture's scale: the highest rate or limit in the
    // window, rounded up to 1, 2 or 5 times a power of ten, 1000 B/s at least.
    double Scale() const;
    // The largest pair count in the window, 1 at least.
    int32_t PairScale() const;

private:
    std::vector<TRateSample> ring_ = std::vector<TRateSample>(kSeconds);
    size_t head_ = 0;  // where the next sample goes
    size_t count_ = 0;
    bool primed_ = false;
    uint64_t lastDest_ = 0;
    uint64_t lastClient_ = 0;
};

// A rate as text: "0 B/s", "512 B/s", "40 KiB/s", "1.2 MiB/s".
std::string RateText(double bytesPerSecond);
// A limit of kilobytes per minute in bytes per second.
double KpmToBytesPerSecond(int64_t kpm);

}  // namespace app
