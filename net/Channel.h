#pragma once
// A typed inbox between threads: one receiving loop, any number of senders.
//
// A sender hands over a whole batch under one lock, and wakes the receiver
// only when the inbox was empty: a busy receiver is not woken once per
// message. Items keep the order in which they were handed over; each item
// carries what its sender needs to name (a worker's number), never a
// registration id of another loop, as ids are valid only in their own.

#include "net/EventLoop.h"
#include "net/SockError.h"

#include <cstdint>
#include <functional>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace net {

template <typename T>
class TChannel {
public:
    TChannel() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (wakeFd_ < 0) RaiseSockError("Error %d (%s) calling eventfd", ErrnoToSock(errno));
    }
    ~TChannel() {
        Detach();
        ::close(wakeFd_);
    }
    TChannel(const TChannel&) = delete;
    TChannel& operator=(const TChannel&) = delete;

    // The receiving loop: onItems runs from it with every batch taken.
    void Attach(EventLoop& loop, std::function<void(std::vector<T>&)> onItems) {
        Detach();
        onItems_ = std::move(onItems);
        RegId reader = loop.AddReader(wakeFd_, [this] { Drain(); });
        // An eventfd is always watchable; a channel that is not would never wake.
        if (reader == 0) RaiseSockError("Error %d (%s) calling epoll_ctl", ErrnoToSock(EPERM));
        loop_ = &loop;
        reader_ = reader;
    }
    void Detach() {
        if (loop_ && reader_) loop_->RemoveReader(reader_);
        loop_ = nullptr;
        reader_ = 0;
    }

    // Any thread. Moves the items in; batch is left empty.
    void Send(std::vector<T>& batch) {
        if (batch.empty()) return;
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mu_);
            wake = items_.empty();
            if (wake) items_.swap(batch);
            else for (T& t : batch) items_.push_back(std::move(t));
        }
        batch.clear();
        if (wake) Wake();
    }
    void Send(T item) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mu_);
            wake = items_.empty();
            items_.push_back(std::move(item));
        }
        if (wake) Wake();
    }

    // The receiver: everything handed over so far, in order.
    std::vector<T> Take() {
        uint64_t v;
        // Cleared before the swap: a post after it wakes again.
        [[maybe_unused]] ssize_t n = ::read(wakeFd_, &v, sizeof v);
        std::vector<T> out;
        std::lock_guard<std::mutex> lock(mu_);
        out.swap(items_);
        return out;
    }
    // Wakes counted, for tests of the batching.
    uint64_t Wakes() const { return wakes_.load(std::memory_order_relaxed); }

private:
    void Wake() {
        wakes_.fetch_add(1, std::memory_order_relaxed);
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    void Drain() {
        std::vector<T> got = Take();
        if (!got.empty() && onItems_) onItems_(got);
    }

    std::mutex mu_;  // guards items_ only; held for a swap or a short append
    std::vector<T> items_;
    int wakeFd_;
    std::atomic<uint64_t> wakes_{0};
    EventLoop* loop_ = nullptr;
    RegId reader_ = 0;
    std::function<void(std::vector<T>&)> onItems_;
};

// Starts a thread with SIGINT, SIGTERM and SIGHUP blocked, so that only the
// main thread takes them (and no worker sees EINTR).
std::thread StartWorkerThread(std::function<void()> body);

}  // namespace net
