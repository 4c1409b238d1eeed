#pragma once
// What one relay has done, for monitoring: plain counters with one writer
// (the relay's own loop). A scrape adds up the counters of every relay.

#include <array>
#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace proxy {

// Cumulative buckets over fixed upper bounds (seconds), plus +Inf.
struct THistogram {
    static constexpr size_t kMaxBounds = 14;
    const double* bounds = nullptr;
    size_t boundCount = 0;
    std::array<uint64_t, kMaxBounds + 1> buckets{};  // not cumulative; the last is +Inf
    double sum = 0;
    uint64_t count = 0;

    void Observe(double seconds);
    void Add(const THistogram& other);
};

// The counters a scrape sums over relays.
struct TRelayCounters {
    TRelayCounters();
    uint64_t toDestination = 0;
    uint64_t toClient = 0;
    uint64_t granted = 0;
    uint64_t failed = 0;
    uint64_t refused = 0;
    int64_t active = 0;  // pairs relaying now
    uint64_t splicePairs = 0;
    uint64_t copyPairs = 0;
    THistogram connectSeconds;
    THistogram pairSeconds;
    // Requests by the client's protocol (TClientProtocol) and why they were
    // refused or failed (TRefusal; None: granted).
    std::array<std::array<uint64_t, 8>, 4> requests{};

    void Add(const TRelayCounters& other);
};

// The counters and the little each pair needs for them (when its request
// was taken, when it opened, whether it moved bytes in the kernel).
class TRelayStats {
public:
    using Clock = std::chrono::steady_clock;

    TRelayCounters counters;

    // A complete request; its outbound connection is being made.
    void Requested(uint64_t id, Clock::time_point now = Clock::now());
    // The success reply went out.
    void Opened(uint64_t id, Clock::time_point now = Clock::now());
    // The connect or the lookup failed.
    void Failed(uint64_t id, Clock::time_point now = Clock::now());
    // The destination rules refused every address it had; it counts as
    // refused, not as failed.
    void RefusedByRule(uint64_t id, Clock::time_point now = Clock::now());
    // One of the two, by the error the outbound open ended with.
    void Ended(uint64_t id, int error, Clock::time_point now = Clock::now());
    void Refused() { ++counters.refused; }
    // A direction of the pair took a pipe.
    void Spliced(uint64_t id);
    // The pair ended, opened or not.
    void Closed(uint64_t id, Clock::time_point now = Clock::now());
    // Pairs whose record is still kept; for tests.
    size_t Tracked() const { return pairs_.size(); }

private:
    struct Pair {
        Clock::time_point requested;
        Clock::time_point opened;
        bool isOpen = false;
        bool spliced = false;
    };
    std::unordered_map<uint64_t, Pair> pairs_;
};

}  // namespace proxy
