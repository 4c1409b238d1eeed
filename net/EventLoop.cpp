#include "net/EventLoop.h"

#include "net/SockError.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <poll.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace net {

namespace {

constexpr uint64_t kWakeKey = 0;
constexpr uint64_t kTimerKey = ~uint64_t{0};
// Plain descriptors are keyed with the top bit set.
constexpr uint64_t kReaderBit = uint64_t{1} << 63;

RegId MakeId(uint32_t slot, uint32_t gen) { return (uint64_t{gen} << 32) | (slot + 1); }
uint32_t SlotOf(RegId id) { return static_cast<uint32_t>(id & 0xffffffffu) - 1; }
uint32_t GenOf(RegId id) { return static_cast<uint32_t>(id >> 32); }

int PendingBytes(int fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) return 0;
    return n;
}

int TakeSoError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return err;
}

// Takes the error a reset left on fd. endFirst: the peer had ended in order
// before it, and only then closed with bytes unread. A receive still meets
// that end first, and the system gives such a reset EPIPE.
int TakeResetError(int fd, bool& endFirst) {
    char c;
    ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // A peek that meets the error takes it.
    int err = (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ? errno : TakeSoError(fd);
    endFirst = err != 0 && (r == 0 || err == EPIPE);
    return err;
}

}  // namespace

namespace {

// Raises the system's failure of a loop's own call, with its text.
[[noreturn]] void RaiseLoopError(const char* call, int err) {
    RaiseSockError(std::string("Error %d (%s) calling ") + call, ErrnoToSock(err));
}

// Closes what a constructor that failed half-way had opened.
void CloseAll(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

}  // namespace

EventLoop::EventLoop() {
    // SIGPIPE is ignored once, by main: a loop is no place for process state.
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) RaiseLoopError("epoll_create1", errno);
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd_ < 0) {
        int err = errno;
        CloseAll({ep_});
        RaiseLoopError("timerfd_create", err);
    }
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        int err = errno;
        CloseAll({ep_, timerFd_});
        RaiseLoopError("eventfd", err);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    int added = epoll_ctl(ep_, EPOLL_CTL_ADD, wakeFd_, &ev);
    ev.data.u64 = kTimerKey;
    if (added == 0) added = epoll_ctl(ep_, EPOLL_CTL_ADD, timerFd_, &ev);
    if (added != 0) {
        int err = errno;
        CloseAll({ep_, timerFd_, wakeFd_});
        RaiseLoopError("epoll_ctl", err);
    }
    inbox_ = std::make_shared<ThreadInbox>(wakeFd_);
}

EventLoop::~EventLoop() {
    deferred_.clear();
    inbox_->Close();
    close(wakeFd_);
    close(timerFd_);
    close(ep_);
}

void EventLoop::OwnerViolated(const char* what) {
    std::fprintf(stderr, "EventLoop::%s called from a thread that does not own the loop\n", what);
    std::abort();
}

// ---------------------------------------------------------------- sockets

EventLoop::SockReg* EventLoop::Sock(RegId id) {
    if (id == 0) return nullptr;
    uint32_t slot = SlotOf(id);
    if (slot >= socks_.size()) return nullptr;
    SockReg& r = socks_[slot];
    return r.live && r.gen == GenOf(id) ? &r : nullptr;
}

RegId EventLoop::AddSocket(int fd, NotificationSink* sink, unsigned mask, bool connecting, bool listening) {
    CheckOwner("AddSocket");
    uint32_t slot;
    if (!freeSocks_.empty()) {
        slot = freeSocks_.back();
        freeSocks_.pop_back();
    } else {
        slot = static_cast<uint32_t>(socks_.size());
        socks_.emplace_back();
    }
    SockReg& r = socks_[slot];
    uint32_t gen = r.gen;
    r = SockReg{};
    r.gen = gen;
    r.live = true;
    r.fd = fd;
    r.sink = sink;
    r.mask = mask;
    r.connecting = connecting;
    r.listening = listening;
    r.readArmed = !connecting;
    r.writeArmed = !connecting && !listening;
    RegId id = MakeId(slot, gen);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int err = errno;
        r.live = false;
        ++r.gen;
        freeSocks_.push_back(slot);
        RaiseSockError("Error %d (%s) calling epoll_ctl", ErrnoToSock(err));
    }
    return id;
}

void EventLoop::RemoveSocket(RegId id, bool closing) {
    CheckOwner("RemoveSocket");
    SockReg* r = Sock(id);
    if (!r) return;
    if (!closing) epoll_ctl(ep_, EPOLL_CTL_DEL, r->fd, nullptr);
    r->live = false;
    ++r->gen;  // entries already queued or fetched for it are now stale
    r->sink = nullptr;
    freeSocks_.push_back(SlotOf(id));
}

void EventLoop::SetMask(RegId id, unsigned mask) {
    if (SockReg* r = Sock(id)) {
        r->mask = mask;
        r->dirty = true;
        dirty_.push_back(SlotOf(id));
    }
}

bool EventLoop::Queue(SockReg& r, uint32_t slot, unsigned event, int error) {
    if (!(r.mask & event) && event != FD_CONNECT) return false;
    ++r.queued;
    queue_.push_back(Entry{true, slot, r.gen, event, error, 0, 0, false});
    return true;
}

void EventLoop::PostEnd(SockReg& r, uint32_t slot) {
    r.closePosted = true;
    Queue(r, slot, FD_CLOSE, 0);
    if (r.resetPending && !r.resetPosted && r.resetAfterEnd == 0) r.resetAfterEnd = TakeSoError(r.fd);
    if (r.resetAfterEnd != 0 && !r.resetPosted) {
        // After the end it is only cleanup: the socket's close, as a reset
        // that comes later would be.
        r.resetPosted = true;
        Queue(r, slot, FD_CLOSE, ErrnoToSock(r.resetAfterEnd));
    }
    r.resetPending = false;
}

bool EventLoop::EndDrained(RegId id) {
    SockReg* r = Sock(id);
    return r && r->endDrained;
}

void EventLoop::ReceiveAttempted(RegId id, long got, unsigned long requested) {
    SockReg* r = Sock(id);
    if (!r) return;
    uint32_t slot = SlotOf(id);
    r->readArmed = true;
    if (got < 0) {
        r->maybeReadable = false;
    } else if (got == 0 && requested > 0 && !r->listening) {
        // An orderly end of stream: the close follows the data before it.
        r->maybeReadable = false;
        r->peerClosed = true;
        r->endDrained = true;
        if (!r->closePosted) PostEnd(*r, slot);
    } else if (static_cast<unsigned long>(got) < requested) {
        // A short read drained the kernel's queue; an edge reports more.
        r->maybeReadable = false;
        if (r->resetPending && !r->closePosted) {
            // No edge follows a reset that came with the data just taken.
            bool endFirst = false;
            int err = TakeResetError(r->fd, endFirst);
            if (endFirst) {
                r->resetAfterEnd = err;
                PostEnd(*r, slot);
            } else {
                r->closePosted = true;
                r->resetPosted = true;
                Queue(*r, slot, FD_CLOSE, ErrnoToSock(err != 0 ? err : ECONNRESET));
            }
        } else if (r->peerClosed && !r->closePosted) {
            PostEnd(*r, slot);
        }
    }
    if (!r->dirty) {
        r->dirty = true;
        dirty_.push_back(slot);
    }
}

void EventLoop::SendBlocked(RegId id) {
    if (SockReg* r = Sock(id)) r->writeArmed = true;
}

void EventLoop::PauseAccept(RegId id, std::chrono::milliseconds ms) {
    SockReg* r = Sock(id);
    if (!r) return;
    r->acceptPaused = true;
    AddTimer(ms, false, [this, id] {
        if (SockReg* s = Sock(id)) {
            s->acceptPaused = false;
            s->maybeReadable = true;
            s->readArmed = true;
            if (!s->dirty) {
                s->dirty = true;
                dirty_.push_back(SlotOf(id));
            }
        }
    });
}

void EventLoop::PostSocketNotify(RegId id, unsigned event, int error) {
    if (SockReg* r = Sock(id)) Queue(*r, SlotOf(id), event, error);
}

void EventLoop::FailConnect(RegId id, int error) {
    SockReg* r = Sock(id);
    if (!r) return;
    r->connecting = false;
    r->failed = true;
    Queue(*r, SlotOf(id), FD_CONNECT, error);
}

void EventLoop::WatchEnd(RegId id, bool on) {
    SockReg* r = Sock(id);
    if (!r || r->listening) return;
    r->endWatched = on;
    if (!on || r->closePosted || r->connecting || r->failed) return;
    // An end that came before the watch began is reported as one after it.
    pollfd p{r->fd, POLLRDHUP, 0};
    const bool ended = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    if (ended || r->peerClosed || r->resetPending)
        PostWatchedEnd(*r, SlotOf(id), r->resetPending || (p.revents & POLLERR));
}

void EventLoop::PostWatchedEnd(SockReg& r, uint32_t slot, bool reset) {
    int err = reset ? TakeSoError(r.fd) : 0;
    if (reset && err == 0) err = ECONNRESET;
    r.peerClosed = true;
    r.resetPending = false;
    r.closePosted = true;
    r.resetPosted = reset;
    Queue(r, slot, FD_CLOSE, reset ? ErrnoToSock(err) : 0);
}

void EventLoop::FlushDirty() {
    // In the order they were marked: busy sockets take their turns round
    // and round. Queueing runs no handler, so nothing is marked meanwhile.
    for (uint32_t slot : dirty_) {
        SockReg& r = socks_[slot];
        r.dirty = false;
        if (!r.live || r.connecting || r.failed || !r.readArmed || !r.maybeReadable) continue;
        if (r.listening) {
            if (r.acceptPaused) continue;
            r.readArmed = false;
            Queue(r, slot, FD_ACCEPT, 0);
        } else if (r.mask & FD_READ) {
            r.readArmed = false;
            if (Queue(r, slot, FD_READ, 0)) queue_.back().again = true;
        }
    }
    dirty_.clear();
}

void EventLoop::HandleEpoll(SockReg& r, uint32_t slot, uint32_t events) {
    if (r.failed) return;
    if (r.connecting) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        r.connecting = false;
        // A socket with an error always polls with EPOLLERR: without it the
        // connect succeeded, and nothing needs asking.
        int err = 0;
        if (events & (EPOLLERR | EPOLLHUP)) {
            err = TakeSoError(r.fd);
            if (err == 0) err = ECONNREFUSED;
        }
        Queue(r, slot, FD_CONNECT, ErrnoToSock(err));
        if (err != 0) {  // a failed connect is not re-armed
            r.failed = true;
            return;
        }
        r.readArmed = true;
        Queue(r, slot, FD_WRITE, 0);
    }
    if (r.listening) {
        if (events & EPOLLIN) {
            r.maybeReadable = true;
            if (r.readArmed && !r.acceptPaused) {
                r.readArmed = false;
                Queue(r, slot, FD_ACCEPT, 0);
            }
        }
        return;
    }
    const bool hangup = events & (EPOLLRDHUP | EPOLLHUP);
    if (r.endWatched && !r.closePosted && (hangup || (events & EPOLLERR))) {
        PostWatchedEnd(r, slot, events & EPOLLERR);
        return;
    }
    // Asked only when the peer has closed, never while data flows.
    int pending = -1;
    auto pendingBytes = [&] { return pending >= 0 ? pending : (pending = PendingBytes(r.fd)); };
    // An orderly end with no data before it is a close alone: a read
    // notification would find nothing but the end. A reset still goes
    // through the receive, which meets it.
    const bool bareEnd = hangup && !(events & EPOLLERR) && !r.closePosted && pendingBytes() == 0;
    bool readQueued = false;
    if (bareEnd) {
        r.maybeReadable = false;
    } else if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        // Still holding data from its last turn, the socket is re-armed by
        // FlushDirty behind the others; new data does not move it ahead.
        const bool turnWaits = r.dirty && r.maybeReadable && r.readArmed && (r.mask & FD_READ);
        r.maybeReadable = true;
        if (turnWaits) {
            readQueued = true;
        } else if (r.readArmed && (r.mask & FD_READ)) {
            r.readArmed = false;
            readQueued = true;
            Queue(r, slot, FD_READ, 0);
        }
    }
    if ((events & EPOLLOUT) && r.writeArmed) {
        r.writeArmed = false;
        Queue(r, slot, FD_WRITE, 0);
    }
    if (events & EPOLLERR) {
        // With a read on its way the receive itself meets the reset. After
        // an orderly end a receive only sees the end again, so a reset of a
        // socket kept open for sending is reported by a close of its own.
        if (readQueued && !r.closePosted) {
            // Unless data waits in front of it: then the short read that
            // takes the data reports it (ReceiveAttempted).
            r.resetPending = true;
            return;
        }
        if (!r.resetPosted && r.resetAfterEnd == 0) {
            bool endFirst = false;
            int err = TakeResetError(r.fd, endFirst);
            if (err != 0 && endFirst && !r.closePosted) {
                // The end counts, after the data before it; the reset follows.
                r.peerClosed = true;
                r.resetAfterEnd = err;
                if (pendingBytes() == 0) PostEnd(r, slot);
                return;
            }
            if (err != 0) {
                r.closePosted = true;
                r.resetPosted = true;
                Queue(r, slot, FD_CLOSE, ErrnoToSock(err));
                return;
            }
        }
    }
    if (r.closePosted) return;
    if (hangup) {
        r.peerClosed = true;
        // Nothing left to read: the close is due now; otherwise it follows
        // the receive that reaches the end.
        if (bareEnd || (!readQueued && pendingBytes() == 0)) {
            r.endDrained = true;
            r.closePosted = true;
            Queue(r, slot, FD_CLOSE, 0);
        }
    }
}

// --------------------------------------------------------------- messages

RegId EventLoop::RegisterTarget(MessageTarget* t) {
    CheckOwner("RegisterTarget");
    uint32_t slot;
    if (!freeTargets_.empty()) {
        slot = freeTargets_.back();
        freeTargets_.pop_back();
    } else {
        slot = static_cast<uint32_t>(targets_.size());
        targets_.emplace_back();
    }
    TargetReg& r = targets_[slot];
    r.live = true;
    r.target = t;
    return MakeId(slot, r.gen);
}

void EventLoop::UnregisterTarget(RegId id) {
    if (id == 0) return;
    uint32_t slot = SlotOf(id);
    if (slot >= targets_.size()) return;
    TargetReg& r = targets_[slot];
    if (!r.live || r.gen != GenOf(id)) return;
    r.live = false;
    r.target = nullptr;
    ++r.gen;
    freeTargets_.push_back(slot);
}

void EventLoop::PostMessage(RegId target, unsigned msg, uintptr_t wparam, intptr_t lparam) {
    CheckOwner("PostMessage");
    if (target == 0) return;
    const bool wake = watchedFromOutside_ && queue_.empty();
    queue_.push_back(Entry{false, SlotOf(target), GenOf(target), msg, 0, wparam, lparam, false});
    if (wake) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    }
}

void EventLoop::PostFromThread(RegId target, unsigned msg, uintptr_t wparam, intptr_t lparam) {
    inbox_->Post(target, msg, wparam, lparam);
}

void ThreadInbox::Post(RegId target, unsigned msg, uintptr_t wparam, intptr_t lparam) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_) return;
    posted_.push_back(Posted{target, msg, wparam, lparam});
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

std::vector<ThreadInbox::Posted> ThreadInbox::Take() {
    std::vector<Posted> out;
    std::lock_guard<std::mutex> lock(mu_);
    out.swap(posted_);
    return out;
}

void ThreadInbox::Close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
    posted_.clear();
}

// ------------------------------------------------------------ descriptors

RegId EventLoop::AddReader(int fd, std::function<void()> cb) {
    CheckOwner("AddReader");
    uint32_t slot = static_cast<uint32_t>(readers_.size());
    for (uint32_t i = 0; i < readers_.size(); ++i)
        if (!readers_[i].live) {
            slot = i;
            break;
        }
    if (slot == readers_.size()) readers_.emplace_back();
    Reader& r = readers_[slot];
    r.fd = fd;
    r.live = true;
    r.cb = std::move(cb);
    RegId id = MakeId(slot, r.gen);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id | kReaderBit;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int err = errno;
        r.live = false;
        ++r.gen;
        r.cb = nullptr;
        // A plain file is always readable and cannot be watched: the caller
        // reads it in place. Any other failure would leave a reader that
        // never wakes.
        if (err == EPERM) return 0;
        RaiseLoopError("epoll_ctl", err);
    }
    return id;
}

void EventLoop::RemoveReader(RegId id) {
    if (id == 0) return;
    uint32_t slot = SlotOf(id);
    if (slot >= readers_.size() || !readers_[slot].live || readers_[slot].gen != GenOf(id)) return;
    Reader& r = readers_[slot];
    epoll_ctl(ep_, EPOLL_CTL_DEL, r.fd, nullptr);
    r.live = false;
    ++r.gen;
    r.cb = nullptr;
}

// ----------------------------------------------------------------- timers

TimerId EventLoop::AddTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> cb) {
    CheckOwner("AddTimer");
    TimerId id = nextTimer_++;
    if (interval.count() < 0) interval = std::chrono::milliseconds(0);
    const auto due = std::chrono::steady_clock::now() + interval;
    timers_.emplace(id, Timer{due, interval, periodic, std::move(cb)});
    PushDeadline(Deadline{due, id});
    // Armed for an earlier deadline: that fire arms it again.
    if (!timerArmed_ || due < timerArmedFor_) ArmTimerFd();
    return id;
}

void EventLoop::CancelTimer(TimerId id) {
    timers_.erase(id);
    // Its deadline stays until it surfaces; stale ones never outnumber the
    // live ones by much.
    if (deadlines_.size() > 64 && deadlines_.size() > 2 * timers_.size()) {
        deadlines_.clear();
        for (const auto& [tid, t] : timers_) deadlines_.push_back(Deadline{t.due, tid});
        std::make_heap(deadlines_.begin(), deadlines_.end());
    }
}

bool EventLoop::Stale(const Deadline& d) const {
    auto it = timers_.find(d.id);
    return it == timers_.end() || it->second.due != d.due;
}

void EventLoop::PushDeadline(const Deadline& d) {
    deadlines_.push_back(d);
    std::push_heap(deadlines_.begin(), deadlines_.end());
}

void EventLoop::PruneTop() {
    while (!deadlines_.empty() && Stale(deadlines_.front())) {
        std::pop_heap(deadlines_.begin(), deadlines_.end());
        deadlines_.pop_back();
    }
}

int EventLoop::NextTimerWait() {
    PruneTop();
    if (deadlines_.empty()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.front().due - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

void EventLoop::ArmTimerFd() {
    itimerspec when{};
    PruneTop();
    if (deadlines_.empty() && !timerArmed_) return;
    if (!deadlines_.empty()) {
        const auto first = deadlines_.front().due;
        if (timerArmed_ && first == timerArmedFor_) return;
        timerArmed_ = true;
        timerArmedFor_ = first;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(first.time_since_epoch()).count();
        if (ns <= 0) ns = 1;
        when.it_value.tv_sec = ns / 1000000000;
        when.it_value.tv_nsec = ns % 1000000000;
    } else {
        timerArmed_ = false;
    }
    if (timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &when, nullptr) != 0) RaiseLoopError("timerfd_settime", errno);
}

void EventLoop::FireTimers() {
    auto now = std::chrono::steady_clock::now();
    PruneTop();
    if (deadlines_.empty() || deadlines_.front().due > now) {
        // An early fire, for a timer cancelled since: the next deadline.
        if (!timerArmed_) ArmTimerFd();
        return;
    }
    // The due ones, without taking them out: a pass nested in a tick may
    // fire them as well. A heap's due entries form a subtree at its top.
    std::vector<Deadline> due;
    std::vector<size_t> stack{0};
    while (!stack.empty()) {
        size_t i = stack.back();
        stack.pop_back();
        if (i >= deadlines_.size() || deadlines_[i].due > now) continue;
        if (!Stale(deadlines_[i])) due.push_back(deadlines_[i]);
        stack.push_back(2 * i + 1);
        stack.push_back(2 * i + 2);
    }
    std::sort(due.begin(), due.end(), [](const Deadline& a, const Deadline& b) { return b < a; });
    for (const Deadline& d : due) {
        auto it = timers_.find(d.id);
        // Cancelled, or already fired by a pass nested in an earlier tick.
        if (it == timers_.end() || it->second.due != d.due) continue;
        std::function<void()> cb;
        if (it->second.periodic) {
            it->second.due = now + it->second.interval;
            PushDeadline(Deadline{it->second.due, d.id});
            cb = it->second.cb;
        } else {
            cb = std::move(it->second.cb);
            timers_.erase(it);
        }
        // A tick may open a modal box whose own loop watches our descriptor:
        // the next deadline must be armed before the tick runs.
        ArmTimerFd();
        Guard(cb);
    }
    ArmTimerFd();
}

// ---------------------------------------------------------------- running

void EventLoop::Guard(const std::function<void()>& f) {
    try {
        f();
    } catch (...) {
        if (OnException) {
            try {
                OnException(std::current_exception());
            } catch (...) {
            }
        }
    }
}

void EventLoop::Poll(int timeoutMs) {
    epoll_event evs[128];
    ++epollWaits_;
    int n = epoll_wait(ep_, evs, 128, timeoutMs);
    if (n < 0) {
        // A signal cut the wait short: the pass goes on with nothing new.
        if (errno == EINTR) return;
        RaiseLoopError("epoll_wait", errno);
    }
    for (int i = 0; i < n; ++i) {
        uint64_t key = evs[i].data.u64;
        if (key == kWakeKey) {
            uint64_t v;
            [[maybe_unused]] ssize_t r = read(wakeFd_, &v, sizeof v);
            for (const ThreadInbox::Posted& p : inbox_->Take())
                if (p.target != 0)
                    queue_.push_back(
                        Entry{false, SlotOf(p.target), GenOf(p.target), p.msg, 0, p.wparam, p.lparam, false});
            continue;
        }
        if (key == kTimerKey) {
            uint64_t v;
            [[maybe_unused]] ssize_t r = read(timerFd_, &v, sizeof v);
            timerArmed_ = false;  // a fire disarms it
            continue;
        }
        if (key & kReaderBit) {
            readyReaders_.push_back(key & ~kReaderBit);
            continue;
        }
        // Registrations closed earlier in this batch have a new generation.
        if (SockReg* r = Sock(key)) HandleEpoll(*r, SlotOf(key), evs[i].events);
    }
}

void EventLoop::Dispatch(const Entry& e) {
    if (e.socket) {
        if (e.slot >= socks_.size()) return;
        SockReg& r = socks_[e.slot];
        if (!r.live || r.gen != e.gen) return;
        if (holdCount_ > 0) {
            held_.push_back(e);
            return;
        }
        --r.queued;
        // One captured reference fits std::function's own storage, so a
        // notification allocates nothing.
        struct Call {
            NotificationSink* sink;
            int fd;
            const Entry& e;
        } call{r.sink, r.fd, e};
        Guard([&call] { call.sink->SocketNotify(call.fd, call.e.event, call.e.error); });
    } else {
        if (e.slot >= targets_.size()) return;
        TargetReg& t = targets_[e.slot];
        if (!t.live || t.gen != e.gen) return;
        MessageTarget* target = t.target;
        Guard([&] { target->HandleMessage(e.event, e.wparam, e.lparam); });
    }
}

void EventLoop::RunOnce(int timeoutMs) {
    bool work = !queue_.empty() || !dirty_.empty();
    int wait = work ? 0 : timeoutMs;
    int tw = NextTimerWait();
    if (tw >= 0 && (wait < 0 || tw < wait)) wait = tw;
    // Before the pass counts as a handler: a failed wait leaves it as it was.
    Poll(wait);
    ++depth_;
    passTime_ = std::chrono::steady_clock::now();
    // Sockets that still have data get their next read notification behind
    // those that have just become ready: a busy socket never makes a quiet
    // one wait for more than the turn it is in.
    FlushDirty();
    // Deliver only what was waiting at the start of this pass; what the
    // handlers cause goes to the back and waits for the next pass.
    size_t n = queue_.size();
    for (size_t i = 0; i < n && !queue_.empty(); ++i) {
        Entry e = queue_.front();
        queue_.pop_front();
        Dispatch(e);
        // Nested passes and held notifications keep the plain order.
        if (e.again && i + 1 < n && depth_ == 1 && holdCount_ == 0) n += PollBetweenTurns();
    }
    std::vector<RegId> ready;
    ready.swap(readyReaders_);
    for (RegId id : ready) {
        uint32_t slot = SlotOf(id);
        if (slot >= readers_.size() || !readers_[slot].live || readers_[slot].gen != GenOf(id)) continue;
        auto cb = readers_[slot].cb;
        Guard(cb);
    }
    FireTimers();
    LeaveHandler();
}

size_t EventLoop::PollBetweenTurns() {
    const size_t before = queue_.size();
    Poll(0);
    const size_t k = queue_.size() - before;
    if (k == 0) return 0;
    betweenTurns_.clear();
    for (size_t i = 0; i < k; ++i) {
        betweenTurns_.emplace_back(queue_.back(), false);
        queue_.pop_back();
    }
    // Newest first now. A socket with an older notification still queued
    // keeps its new ones behind that one, so its own order holds.
    auto live = [this](const Entry& e) {
        return e.socket && e.slot < socks_.size() && socks_[e.slot].live && socks_[e.slot].gen == e.gen;
    };
    for (auto& [e, ahead] : betweenTurns_)
        if (live(e)) --socks_[e.slot].queued;
    for (auto& [e, ahead] : betweenTurns_) ahead = live(e) && socks_[e.slot].queued == 0;
    for (auto& [e, ahead] : betweenTurns_)
        if (live(e)) ++socks_[e.slot].queued;
    size_t n = 0;
    for (auto& [e, ahead] : betweenTurns_)
        if (ahead) {
            queue_.push_front(e);
            ++n;
        }
    for (auto it = betweenTurns_.rbegin(); it != betweenTurns_.rend(); ++it)
        if (!it->second) queue_.push_back(it->first);
    return n;
}

void EventLoop::EntryRing::Grow() {
    if (count_ < buf_.size()) return;
    std::vector<Entry> bigger(buf_.empty() ? 64 : buf_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = buf_[(head_ + i) & (buf_.size() - 1)];
    buf_.swap(bigger);
    head_ = 0;
}

bool EventLoop::HasPending() const { return !queue_.empty() || !dirty_.empty(); }

bool EventLoop::WaitUntil(const std::function<bool()>& pred, std::chrono::steady_clock::time_point deadline) {
    while (!pred()) {
        if (terminating_) return false;
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            RunOnce(-1);
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return pred();
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        RunOnce(static_cast<int>(std::min<long long>(left, 1 << 30)));
    }
    return true;
}

void EventLoop::HoldSocketNotifications() { ++holdCount_; }

void EventLoop::ReleaseSocketNotifications() {
    if (holdCount_ == 0 || --holdCount_ > 0) return;
    // Held notifications go first, in their order; later ones queue behind.
    while (!held_.empty()) {
        queue_.push_front(held_.back());
        held_.pop_back();
    }
}

void EventLoop::DeferDelete(std::unique_ptr<Deferred> obj) {
    CheckOwner("DeferDelete");
    if (obj) deferred_.push_back(std::move(obj));
}

void EventLoop::LeaveHandler() {
    if (--depth_ > 0) return;
    while (!deferred_.empty()) {
        std::vector<std::unique_ptr<Deferred>> batch;
        batch.swap(deferred_);
        batch.clear();
    }
}

}  // namespace net
