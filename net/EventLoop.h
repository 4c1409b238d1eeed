#pragma once
// The message loop: one thread, one epoll instance holding every source.
//
// Socket readiness is turned into notifications (FD_READ, FD_WRITE,
// FD_ACCEPT, FD_CONNECT, FD_CLOSE) that are queued in arrival order
// together with posted messages. A read notification is not
// repeated until the owner attempts a receive; a write notification comes
// after a connect or accept, and again only after a send would have blocked.
// Timers fire after the messages waiting in a pass. Every entry names its
// target by slot and generation, so nothing stale is ever delivered.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace net {

enum : unsigned {
    FD_READ = 1,
    FD_WRITE = 2,
    FD_OOB = 4,
    FD_ACCEPT = 8,
    FD_CONNECT = 16,
    FD_CLOSE = 32,
};

// Receives the notifications of the sockets it registered.
class NotificationSink {
public:
    virtual void SocketNotify(int handle, unsigned event, int error) = 0;

protected:
    ~NotificationSink() = default;
};

// Receives posted messages.
class MessageTarget {
public:
    virtual void HandleMessage(unsigned msg, uintptr_t wparam, intptr_t lparam) = 0;

protected:
    ~MessageTarget() = default;
};

// Slot and generation of a registration; 0 is never a live id.
using RegId = uint64_t;
using TimerId = uint64_t;

// Anything freed at the top level of the loop.
class Deferred {
public:
    virtual ~Deferred() = default;
};

// Where other threads post into a loop. It may outlive the loop: posts
// after the loop is gone are dropped, so a lookup that finishes late never
// touches freed memory.
class ThreadInbox {
public:
    struct Posted {
        RegId target;
        unsigned msg;
        uintptr_t wparam;
        intptr_t lparam;
    };
    explicit ThreadInbox(int wakeFd) : wakeFd_(wakeFd) {}
    void Post(RegId target, unsigned msg, uintptr_t wparam, intptr_t lparam);
    std::vector<Posted> Take();
    void Close();  // by the loop, before it closes the descriptor

private:
    std::mutex mu_;
    std::vector<Posted> posted_;
    int wakeFd_;
    bool open_ = true;
};

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The thread that runs this loop: the one that built it, unless it is
    // handed over before its first pass. Checked in every build by
    // the calls that touch the loop's registrations and timers.
    void BindToThisThread() { owner_ = std::this_thread::get_id(); }
    bool OnOwnerThread() const { return owner_ == std::this_thread::get_id(); }

    // The descriptor a GUI toolkit watches: readable when a pass has work.
    int Fd() const { return ep_; }
    // Set by a toolkit that watches Fd(): a message posted into an empty
    // queue then makes the descriptor readable, so a post from the
    // toolkit's own handlers is not left waiting.
    void SetWatchedFromOutside(bool on) { watchedFromOutside_ = on; }

    // --- sockets -------------------------------------------------------
    // mask: the notifications the owner wants (FD_*). A connecting socket
    // gets one FD_CONNECT; a listening one FD_ACCEPT instead of FD_READ.
    RegId AddSocket(int fd, NotificationSink* sink, unsigned mask, bool connecting, bool listening);
    // closing: the handle is closed right after and held nowhere else,
    // which takes it out of the epoll set without a call.
    void RemoveSocket(RegId id, bool closing = false);
    void SetMask(RegId id, unsigned mask);
    // Called after every receive (or accept) attempt: re-arms the read
    // notification. got < 0 means the call would block or failed.
    void ReceiveAttempted(RegId id, long got, unsigned long requested);
    // Called when a send would block: a write notification follows later.
    void SendBlocked(RegId id);
    // The peer's end was reached with nothing left before it: no byte can
    // wait in the system's queue any more, and nobody needs to ask.
    bool EndDrained(RegId id);
    // The listening socket left unwatched for a moment (out of descriptors).
    void PauseAccept(RegId id, std::chrono::milliseconds ms);
    // Posts a notification for a registration from the loop (never inline).
    void PostSocketNotify(RegId id, unsigned event, int error);
    // A connect the system refused at once: its completion still comes
    // from the loop, and nothing follows it.
    void FailConnect(RegId id, int error);
    // While on, the peer's end (in order or by a reset) is reported at once,
    // ahead of any bytes not yet received: for a connection whose owner does
    // not read it for a while, yet must hear when it goes.
    void WatchEnd(RegId id, bool on);

    // --- posted messages ------------------------------------------------
    RegId RegisterTarget(MessageTarget* t);
    void UnregisterTarget(RegId id);
    void PostMessage(RegId target, unsigned msg, uintptr_t wparam, intptr_t lparam);
    // Thread-safe: for the resolver's answers.
    void PostFromThread(RegId target, unsigned msg, uintptr_t wparam, intptr_t lparam);
    // For a thread that may still run when the loop is gone.
    std::shared_ptr<ThreadInbox> Inbox() const { return inbox_; }

    // --- plain descriptors (signals, terminals) ---
    // cb runs from the loop whenever fd is readable (level-triggered).
    // 0 for a descriptor epoll cannot watch (a plain file, always
    // readable); any other failure raises ESockError.
    RegId AddReader(int fd, std::function<void()> cb);
    void RemoveReader(RegId id);

    // --- timers ---------------------------------------------------------
    TimerId AddTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> cb);
    void CancelTimer(TimerId id);

    // --- running --------------------------------------------------------
    // One pass: waits up to timeoutMs (-1: forever) for work, delivers what
    // was waiting at the start of the pass, then due timers. A wait the
    // system fails (not a signal's EINTR) raises ESockError.
    void RunOnce(int timeoutMs);
    // The application's "process pending messages": one pass without waiting.
    void ProcessPendingMessages() { RunOnce(0); }
    // A nested wait: passes until pred() holds, the deadline passes or the
    // loop is terminating. Returns pred().
    bool WaitUntil(const std::function<bool()>& pred, std::chrono::steady_clock::time_point deadline);
    bool HasPending() const;

    // Socket notifications held back while a lookup waits; released in order.
    void HoldSocketNotifications();
    void ReleaseSocketNotifications();

    // Freed when the loop is back at its top level, never inside a handler.
    void DeferDelete(std::unique_ptr<Deferred> obj);
    // Marks a stretch of code as a handler (for callers outside RunOnce).
    void EnterHandler() { ++depth_; }
    void LeaveHandler();

    void Terminate() { terminating_ = true; }
    bool Terminating() const { return terminating_; }

    // Central exception handling for anything that escapes a handler.
    std::function<void(std::exception_ptr)> OnException;

    // Counters for tests and benchmarks.
    uint64_t EpollWaits() const { return epollWaits_; }
    // When the current pass began: a clock read once per pass, for stamps
    // that need not be finer.
    std::chrono::steady_clock::time_point PassTime() const { return passTime_; }

private:
    struct SockReg {
        int fd = -1;
        uint32_t gen = 1;
        bool live = false;
        NotificationSink* sink = nullptr;
        unsigned mask = 0;
        bool listening = false;
        bool connecting = false;
        bool readArmed = false;
        bool maybeReadable = false;
        bool writeArmed = false;
        bool peerClosed = false;
        bool closePosted = false;
        bool resetPosted = false;
        bool resetPending = false;  // a reset behind data not yet received
        int resetAfterEnd = 0;      // the error of a reset right behind the peer's end
        bool dirty = false;
        bool acceptPaused = false;
        bool failed = false;  // a failed connect: nothing more is reported
        bool endWatched = false;  // WatchEnd
        uint32_t queued = 0;      // its notifications in the queue, not yet delivered
        bool endDrained = false;  // EndDrained
    };
    struct TargetReg {
        uint32_t gen = 1;
        bool live = false;
        MessageTarget* target = nullptr;
    };
    struct Entry {
        bool socket;
        uint32_t slot;
        uint32_t gen;
        unsigned event;  // socket: FD_*; message: msg number
        int error;
        uintptr_t wparam;
        intptr_t lparam;
        // A read notification the loop re-armed for a socket that still had
        // data: a busy socket's next turn.
        bool again;
    };
    // The queue of a pass. A ring keeps its storage, so a steady stream of
    // notifications allocates nothing (a deque takes and frees a node every
    // few entries).
    class EntryRing {
    public:
        bool empty() const { return count_ == 0; }
        size_t size() const { return count_; }
        const Entry& front() const { return buf_[head_]; }
        Entry& back() { return buf_[(head_ + count_ - 1) & (buf_.size() - 1)]; }
        void pop_back() { --count_; }
        void pop_front() {
            head_ = (head_ + 1) & (buf_.size() - 1);
            --count_;
        }
        void push_back(const Entry& e) {
            Grow();
            buf_[(head_ + count_++) & (buf_.size() - 1)] = e;
        }
        void push_front(const Entry& e) {
            Grow();
            head_ = (head_ + buf_.size() - 1) & (buf_.size() - 1);
            buf_[head_] = e;
            ++count_;
        }

    private:
        void Grow();  // doubles a full ring, keeping the order
        std::vector<Entry> buf_;  // a power of two long
        size_t head_ = 0;
        size_t count_ = 0;
    };
    struct Reader {
        int fd = -1;
        uint32_t gen = 1;
        bool live = false;
        std::function<void()> cb;
    };
    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::chrono::milliseconds interval;
        bool periodic;
        std::function<void()> cb;
    };
    // A deadline in the heap; stale once its timer is gone or re-armed.
    struct Deadline {
        std::chrono::steady_clock::time_point due;
        TimerId id;
        // The heap's top is the earliest; equal deadlines go by id.
        bool operator<(const Deadline& o) const { return due != o.due ? due > o.due : id > o.id; }
    };
    bool Stale(const Deadline& d) const;
    void PushDeadline(const Deadline& d);
    // Pops stale deadlines off the top: the top is then the next due.
    void PruneTop();

    SockReg* Sock(RegId id);
    void Poll(int timeoutMs);
    void HandleEpoll(SockReg& r, uint32_t slot, uint32_t events);
    bool Queue(SockReg& r, uint32_t slot, unsigned event, int error);  // false: masked out
    // The peer's orderly end, and then a reset that came right behind it.
    void PostEnd(SockReg& r, uint32_t slot);
    // The close of a watched end, now; reset: the peer broke the stream.
    void PostWatchedEnd(SockReg& r, uint32_t slot, bool reset);
    void FlushDirty();
    // After a busy socket's turn, the sockets that became ready meanwhile
    // and have nothing queued go next, ahead of the other busy ones.
    size_t PollBetweenTurns();
    void Dispatch(const Entry& e);
    void FireTimers();
    int NextTimerWait();
    // Arms the descriptor for the first deadline, unless armed for it.
    void ArmTimerFd();
    void Guard(const std::function<void()>& f);
    // A call from another thread is a race that would not crash where it
    // could be seen: every build stops at once instead. One compare.
    void CheckOwner(const char* what) const {
        if (owner_ != std::this_thread::get_id()) [[unlikely]]
            OwnerViolated(what);
    }
    [[noreturn]] static void OwnerViolated(const char* what);

    int ep_ = -1;
    int timerFd_ = -1;
    // What the descriptor is armed for. A cancel leaves it: it may fire
    // early, and is armed again then, so a short connection's time-out
    // costs one call instead of two.
    bool timerArmed_ = false;
    std::chrono::steady_clock::time_point timerArmedFor_{};
    int wakeFd_ = -1;
    std::vector<SockReg> socks_;
    std::vector<uint32_t> freeSocks_;
    std::vector<TargetReg> targets_;
    std::vector<uint32_t> freeTargets_;
    std::vector<Reader> readers_;
    std::vector<RegId> readyReaders_;
    EntryRing queue_;
    std::deque<Entry> held_;
    int holdCount_ = 0;
    // PollBetweenTurns' scratch, kept for its storage: an entry and whether
    // it goes ahead.
    std::vector<std::pair<Entry, bool>> betweenTurns_;
    std::vector<uint32_t> dirty_;
    std::unordered_map<TimerId, Timer> timers_;
    // Every live timer's deadline, and stale ones (cancelled, re-armed)
    // until they reach the top or a rebuild drops them.
    std::vector<Deadline> deadlines_;
    TimerId nextTimer_ = 1;
    std::shared_ptr<ThreadInbox> inbox_;
    std::vector<std::unique_ptr<Deferred>> deferred_;
    int depth_ = 0;
    bool watchedFromOutside_ = false;
    bool terminating_ = false;
    uint64_t epollWaits_ = 0;
    std::chrono::steady_clock::time_point passTime_ = std::chrono::steady_clock::now();
    std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace net
