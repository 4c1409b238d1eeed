#include "proxy/service/WorkerPool.h"

#include <sched.h>

namespace proxy {

TWorkerPool::TWorkerPool(net::EventLoop& main, int n, std::function<void(TWorkerReport&)> apply,
                         TLimits* limits)
    : apply_(std::move(apply)) {
    channel_.Attach(main, [this](std::vector<TWorkerReport>& items) { Receive(items); });
    Counts.assign(static_cast<size_t>(n), 0);
    Stats.resize(static_cast<size_t>(n));
    Replies.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) workers_.push_back(std::make_unique<TWorker>(i, channel_, Logging, limits));
}

TWorkerPool::~TWorkerPool() {
    // Each worker quits and is joined; what they still send is dropped.
    // The first goes first: it may hand clients to the others.
    for (auto& w : workers_) w.reset();
    workers_.clear();
    channel_.Detach();
}

void TWorkerPool::SendAll(const TWorkerCommand& c) {
    for (auto& w : workers_) w->Send(c);
}

bool TWorkerPool::AllReplied() const {
    for (const auto& r : Replies)
        if (!r) return false;
    return true;
}

void TWorkerPool::Receive(std::vector<TWorkerReport>& items) {
    for (auto& r : items) queue_.push_back(std::move(r));
    while (!queue_.empty()) {
        TWorkerReport r = std::move(queue_.front());
        queue_.pop_front();
        apply_(r);
    }
}

int ProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

}  // namespace proxy
