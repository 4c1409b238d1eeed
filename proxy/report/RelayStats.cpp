/*
 * Counts what becomes of requests and pairs and sorts their times into histograms. A pair's record
 * starts with Requested, is marked by Opened and perhaps Spliced, and goes with Failed or Closed;
 * Ended picks failure or refusal by the error. Calls for an id without a record touch no
 * histogram, and Add sums the counters of several relays.
 */
#include "proxy/report/RelayStats.h"

#include "net/SockError.h"

namespace proxy {

namespace {

// A request waits for a connect (30 s at most) ...
constexpr double kConnectBounds[] = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
// ... and a pair lives from a moment to days.
constexpr double kPairBounds[] = {0.1, 1, 10, 60, 300, 1800, 3600, 14400, 86400};

double Seconds(TRelayStats::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// An upper bound belongs to its bucket. A connect of 0.03 s passes 0.001 to 0.025 and lands in
// bucket 4, whose bound is 0.05; one above the last bound lands at index boundCount.
void THistogram::Observe(double seconds) {
    size_t i = 0;
    while (i < boundCount && seconds > bounds[i]) ++i;
    ++buckets[i];
    sum += seconds;
    ++count;
}

// Adds bucket by bucket, so both histograms must have the same bounds.
void THistogram::Add(const THistogram& other) {
    for (size_t i = 0; i < buckets.size(); ++i) buckets[i] += other.buckets[i];
    sum += other.sum;
    count += other.count;
}

TRelayCounters::TRelayCounters() {
    connectSeconds.bounds = kConnectBounds;
    connectSeconds.boundCount = std::size(kConnectBounds);
    pairSeconds.bounds = kPairBounds;
    pairSeconds.boundCount = std::size(kPairBounds);
}

void TRelayCounters::Add(const TRelayCounters& o) {
    toDestination += o.toDestination;
    toClient += o.toClient;
    granted += o.granted;
    failed += o.failed;
    refused += o.refused;
    active += o.active;
    splicePairs += o.splicePairs;
    copyPairs += o.copyPairs;
    connectSeconds.Add(o.connectSeconds);
    pairSeconds.Add(o.pairSeconds);
    for (size_t p = 0; p < requests.size(); ++p)
        for (size_t r = 0; r < requests[p].size(); ++r) requests[p][r] += o.requests[p][r];
}

void TRelayStats::Requested(uint64_t id, Clock::time_point now) { pairs_[id] = Pair{now, {}, false, false}; }

// The grant is counted even when the id has no record; the time and the active count need one that
// is not open yet.
void TRelayStats::Opened(uint64_t id, Clock::time_point now) {
    ++counters.granted;
    auto it = pairs_.find(id);
    if (it == pairs_.end() || it->second.isOpen) return;
    counters.connectSeconds.Observe(Seconds(now - it->second.requested));
    it->second.isOpen = true;
    it->second.opened = now;
    ++counters.active;
}

void TRelayStats::Failed(uint64_t id, Clock::time_point now) {
    ++counters.failed;
    auto it = pairs_.find(id);
    if (it == pairs_.end()) return;
    if (!it->second.isOpen) counters.connectSeconds.Observe(Seconds(now - it->second.requested));
    pairs_.erase(it);
}

// Failed does the timing and drops the record; its count is then moved from failed to refused.
void TRelayStats::RefusedByRule(uint64_t id, Clock::time_point now) {
    Failed(id, now);
    --counters.failed;
    ++counters.refused;
}

void TRelayStats::Ended(uint64_t id, int error, Clock::time_point now) {
    // Refusals by -DENY or the own-listener rule carry the access error.
    if (error == net::kErrAccess)
        RefusedByRule(id, now);
    else
        Failed(id, now);
}

// The flag keeps a pair whose second direction also takes a pipe from counting twice.
void TRelayStats::Spliced(uint64_t id) {
    auto it = pairs_.find(id);
    if (it == pairs_.end() || it->second.spliced) return;
    it->second.spliced = true;
    ++counters.splicePairs;
}

// After Failed the record is gone, so a later Closed for the same id changes nothing.
void TRelayStats::Closed(uint64_t id, Clock::time_point now) {
    auto it = pairs_.find(id);
    if (it == pairs_.end()) return;
    if (it->second.isOpen) {
        --counters.active;
        counters.pairSeconds.Observe(Seconds(now - it->second.opened));
        if (!it->second.spliced) ++counters.copyPairs;
    }
    pairs_.erase(it);
}

}  // namespace proxy
