#pragma once
// The worker loops of -THREADS, seen from the main thread: the workers, the
// channel their reports come in through, and one queue those reports are
// applied from in order. A nested pass (a message box) goes on from the
// same queue, so no report overtakes one that came before it.

#include "net/Channel.h"
#include "net/EventLoop.h"
#include "proxy/service/Worker.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace proxy {

class TWorkerPool {
public:
    // limits: handed to every worker's relay; the owner's, outliving the pool.
    TWorkerPool(net::EventLoop& main, int n, std::function<void(TWorkerReport&)> apply,
                TLimits* limits = nullptr);
    ~TWorkerPool();
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;

    int Size() const { return static_cast<int>(workers_.size()); }
    TWorker& Worker(int i) { return *workers_.at(static_cast<size_t>(i)); }
    void SendAll(const TWorkerCommand& c);

    // Whether the workers build log lines; the main thread sets it.
    std::atomic<bool> Logging{false};
    // The run the reports belong to: reports of another are dropped.
    uint64_t Epoch = 0;
    bool Running = false;
    std::vector<int32_t> Counts;  // clients per worker
    // Each worker's monitoring counters as it last sent them.
    std::vector<std::shared_ptr<const TRelayCounters>> Stats;
    bool CountShown = false;      // the status line shows the total
    int32_t ShownTotal = 0;
    // Each worker's answer to Start or Stop, once it came.
    std::vector<std::optional<TWorkerReport>> Replies;
    bool AllReplied() const;

private:
    void Receive(std::vector<TWorkerReport>& items);

    std::function<void(TWorkerReport&)> apply_;
    std::deque<TWorkerReport> queue_;
    net::TChannel<TWorkerReport> channel_;  // outlives the workers
    std::vector<std::unique_ptr<TWorker>> workers_;
};

// -THREADS0: one worker for each processor this process may run on.
int ProcessorCount();

}  // namespace proxy
