#include "proxy/service/Worker.h"

#include "proxy/report/Limits.h"
#include "proxy/service/LoopRun.h"
#include "proxy/service/WorkerChoice.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace proxy {

// The state that lives on the worker's thread: built there, used only
// there, and destroyed there.
class TWorker::Loop : private TProxyObserver, private net::MessageTarget {
public:
    explicit Loop(TWorker& w)
        : w_(w),
          server_(loop_),
          target_(loop_.RegisterTarget(this)),
          relay_(server_, loop_, *this, target_),
          // The owner's limits, or the relay's own, which limit nothing.
          run_(server_, relay_, w.limits_ ? *w.limits_ : relay_.Limits()) {
        relay_.SetFirstPairId((static_cast<uint64_t>(w.index_) + 1) << 48 | 1);
        server_.Held = w.held_;
        relay_.LocalCounts = &counts_;
        relay_.LogInFlight = &w.logInFlight_;
        relay_.LogInFlightCap = kLogBytesInFlight;
        relay_.Limits().RegisterLocalCounts(&counts_);
        // A box must never open here: the main thread shows it.
        loop_.OnException = [this](std::exception_ptr e) { Post(report::Error{std::move(e)}); };
        w_.commands_.Attach(loop_, [this](std::vector<TWorkerCommand>& got) {
            // Acted on at the top level only: this may run in a nested pass.
            for (auto& c : got) commands_.push_back(std::move(c));
        });
        movedTimer_ = loop_.AddTimer(std::chrono::milliseconds(250), true, [this] { SendMoved(); });
    }

    ~Loop() override {
        w_.commands_.Detach();
        for (TWorkerCommand& c : commands_)
            if (auto* a = std::get_if<command::Adopt>(&c.what)) Refuse(*a);
        for (TWorkerCommand& c : early_) Refuse(std::get<command::Adopt>(c.what));
        loop_.CancelTimer(movedTimer_);
        relay_.Limits().UnregisterLocalCounts(&counts_);
        loop_.UnregisterTarget(target_);
    }

    void Run() {
        while (!quit_) {
            loop_.RunOnce(commands_.empty() ? -1 : 0);
            while (!commands_.empty() && !quit_) {
                TWorkerCommand c = std::move(commands_.front());
                commands_.pop_front();
                Do(c);
            }
            Flush();
        }
    }

private:
    // A report of this worker in the current run.
    template <typename T>
    void Post(T what, uint64_t epoch) {
        outbox_.push_back(TWorkerReport{w_.index_, epoch, std::move(what)});
    }
    template <typename T>
    void Post(T what) {
        Post(std::move(what), epoch_);
    }

    void Do(const TWorkerCommand& c) {
        std::visit(TOverloaded{
                       [&](const command::Start& s) {
                           started_ = std::max(started_, c.epoch);
                           Start(c.epoch, *s.config);
                           TakeEarly();
                       },
                       [&](const command::Resume& r) { run_.Resume(r.send, r.recv); },
                       [&](const command::LimitClient& l) { run_.LimitClient(l.address, l.share); },
                       [&](const command::Drained&) { relay_.ResumeBacklogged(); },
                       [&](const command::Stop&) {
                           report::Stopped r{run_.Stop()};
                           SendMoved();
                           Post(std::move(r), c.epoch);  // also for a worker that never started
                           // What lingering sockets report later belongs to no run.
                           epoch_ = 0;
                           started_ = std::max(started_, c.epoch);
                           TakeEarly();
                       },
                       [&](const command::Quit&) { quit_ = true; },
                       [&](const command::Reload& r) {
                           // From the next admission, login and route on.
                           run_.Reload(r.restrictedHosts, r.logins, r.rules);
                           // The accepting worker passes it on behind the
                           // clients it handed out so far: every client after
                           // it meets the new lists, whichever worker takes it.
                           if (handTo_)
                               for (TWorker* w : *handTo_)
                                   if (w != &w_) w->Send(c);
                       },
                       // The first worker accepts as soon as it listens: a
                       // client may come before this worker's own Start. One
                       // accepted for a run that has ended is closed, as Stop
                       // closes the clients that waited.
                       [&](const command::Adopt&) { Handed(c); },
                       [&](const command::Disconnect& d) {
                           if (epoch_ != 0 && c.epoch == epoch_) run_.Disconnect(d.pairId);
                       },
                   },
                   c.what);
    }

    // A client handed over: kept for a run not yet started here, taken
    // for this run, closed for one that has ended.
    void Handed(const TWorkerCommand& c) {
        const auto& a = std::get<command::Adopt>(c.what);
        if (c.epoch > started_) early_.push_back(c);
        else if (epoch_ != 0 && c.epoch == epoch_) Adopt(a);
        else Refuse(a);
    }

    // A client handed over for a run that is not this worker's: closed,
    // and its place in the count given back.
    void Refuse(const command::Adopt& c) {
        ::close(c.fd);
        if (c.admitted) c.admitted->fetch_sub(1, std::memory_order_relaxed);
        w_.Held().fetch_sub(1, std::memory_order_relaxed);
    }

    void Adopt(const command::Adopt& c) {
        try {
            server_.AdoptCounted(c.fd, reinterpret_cast<const sockaddr*>(&c.peer), c.peerLen, c.count);
        } catch (...) {
            loop_.OnException(std::current_exception());
        }
    }

    // Clients handed over before Start: those of the run that starts now
    // are taken, those of an earlier one closed.
    void TakeEarly() {
        std::vector<TWorkerCommand> early;
        early.swap(early_);
        for (const TWorkerCommand& c : early) Handed(c);
    }

    // On the accepting worker: the client goes to the worker that holds
    // the fewest (FewestHeld); the server counts one kept here in Held.
    bool HandOver(const std::vector<TWorker*>& to, int fd, const sockaddr* peer, socklen_t len, int32_t count) {
        size_t self = 0;
        while (self < to.size() && to[self] != &w_) ++self;
        const size_t pick = FewestHeld(to.size(), self, nextHand_, [&](size_t i) {
            return i < to.size() ? to[i]->Held().load(std::memory_order_relaxed) : w_.Held().load(std::memory_order_relaxed);
        });
        TWorker* next = pick < to.size() ? to[pick] : &w_;
        ++nextHand_;
        if (next == &w_) return false;  // the server counts it in Held
        next->Held().fetch_add(1, std::memory_order_relaxed);
        command::Adopt c;
        c.fd = fd;
        c.peerLen = std::min<socklen_t>(len, sizeof c.peer);
        std::memcpy(&c.peer, peer, c.peerLen);
        c.admitted = server_.SharedCount;
        c.count = count;
        next->Send(TWorkerCommand{epoch_, std::move(c)});
        return true;
    }

    void Start(uint64_t epoch, const TWorkerConfig& cfg) {
        epoch_ = epoch;
        showPairs_ = cfg.settings.showPairs;
        TLoopStart s;
        s.settings = &cfg.settings;
        s.admitted = cfg.admitted;
        s.accepts = cfg.accepts;
        s.handedFrom = cfg.bound;
        s.handedFromLen = cfg.boundLen;
        s.fixUpstream = true;
        handTo_ = cfg.handTo;
        if (cfg.handTo && !cfg.handTo->empty())
            s.handOver = [this, to = cfg.handTo](int fd, const sockaddr* peer, socklen_t len, int32_t count) {
                return HandOver(*to, fd, peer, len, count);
            };
        try {
            run_.Start(s);
            report::Listening r;
            r.port = cfg.accepts ? server_.Port() : cfg.settings.server.port;
            if (cfg.accepts) {
                r.bound = relay_.HandedFrom;
                r.boundLen = relay_.HandedFromLen;
            }
            Post(std::move(r));
        } catch (...) {
            Post(report::Failed{std::current_exception()});
        }
    }

    // The latest counts of every pair that moved since the last time, and
    // the monitoring counters when they changed.
    void SendMoved() {
        const TRelayCounters& c = relay_.Stats().counters;
        if (!sentStats_ || c.toDestination != sentStats_->toDestination || c.toClient != sentStats_->toClient ||
            c.granted != sentStats_->granted || c.failed != sentStats_->failed ||
            c.refused != sentStats_->refused || c.active != sentStats_->active ||
            c.pairSeconds.count != sentStats_->pairSeconds.count || c.splicePairs != sentStats_->splicePairs ||
            c.requests != sentStats_->requests) {
            sentStats_ = std::make_shared<const TRelayCounters>(c);
            Post(report::Stats{sentStats_});
        }
        for (auto& [id, m] : moved_) {
            if (!m.dirty) continue;
            m.dirty = false;
            Post(report::Moved{m.pair});
        }
    }

    void Flush() {
        // Clients that stopped counting make room on every worker.
        server_.GiveBackIdle();
        // The status line shows the total of every worker: the clients of
        // this one that came or went without a count shown still count in it.
        const int32_t listed = server_.ClientCount();
        if (!countChanged_ && listed != listed_) {
            int32_t n = relay_.ClientsConnected(nullptr);
            if (n != count_) {
                count_ = n;
                Post(report::Count{n, false});
            }
        }
        listed_ = listed;
        if (countChanged_) {
            countChanged_ = false;
            Post(report::Count{count_, true});
        }
        if (!access_.empty()) {
            Post(report::Access{std::move(access_)});
            access_.clear();
        }
        w_.toMain_.Send(outbox_);
    }

    // --- the relay's reports, on their way to the main thread ---
    void PairOpened(const TPairInfo& pair) override {
        if (!showPairs_) return;
        Post(report::Opened{pair});
        moved_[pair.id] = Moved{pair, false};
    }
    void BytesMoved(const TPairInfo& pair) override {
        if (!showPairs_) return;
        Moved& m = moved_[pair.id];
        m.pair.id = pair.id;
        m.pair.sent = pair.sent;
        m.pair.received = pair.received;
        m.dirty = true;
    }
    void PairHalfClosed(const TPairInfo&, TDirection) override {}
    void PairClosed(const TPairInfo& pair, TCloseReason how) override {
        auto it = moved_.find(pair.id);
        if (it != moved_.end()) {
            if (it->second.dirty) Post(report::Moved{it->second.pair});
            moved_.erase(it);
        }
        if (showPairs_) Post(report::Closed{pair, how});
    }
    bool Logging() const override { return w_.logging_.load(std::memory_order_relaxed); }
    void LogLine(const std::string& text) override {
        w_.logInFlight_.fetch_add(text.size(), std::memory_order_relaxed);
        Post(report::Log{text});
    }
    // One report per pass for all of them.
    void AccessLogged(const std::string& line) override { access_ += line; }
    void ClientCount(int32_t n) override {
        count_ = n;
        countChanged_ = true;
    }

    void HandleMessage(unsigned msg, uintptr_t wparam, intptr_t lparam) override {
        if (msg == WM_FREECLIENT) relay_.FreeClient(wparam, lparam);
    }

    struct Moved {
        TPairInfo pair;
        bool dirty = false;
    };

    TWorker& w_;
    net::EventLoop loop_;
    buffsock::TBinaryServer server_;
    net::RegId target_;
    TRelay relay_;
    TLoopRun run_;
    TLocalCounts counts_;
    net::TimerId movedTimer_ = 0;
    std::deque<TWorkerCommand> commands_;
    std::vector<TWorkerReport> outbox_;
    std::string access_;  // the pass's access log lines
    std::map<uint64_t, Moved> moved_;
    uint64_t epoch_ = 0;
    std::shared_ptr<const TRelayCounters> sentStats_;  // the last sent, never changed
    size_t nextHand_ = 0;
    std::shared_ptr<const std::vector<TWorker*>> handTo_;  // the workers this one deals clients to
    uint64_t started_ = 0;                // the latest run this worker was told of
    std::vector<TWorkerCommand> early_;  // Adopt: clients of a run not yet started
    int32_t count_ = 0;
    int32_t listed_ = 0;
    bool countChanged_ = false;
    bool showPairs_ = true;  // the run's: the front end shows each pair
    bool quit_ = false;
};

TWorker::TWorker(int index, net::TChannel<TWorkerReport>& toMain, const std::atomic<bool>& logging, TLimits* limits)
    : index_(index), toMain_(toMain), logging_(logging), limits_(limits) {
    thread_ = net::StartWorkerThread([this] { Run(); });
}

TWorker::~TWorker() {
    Send(TWorkerCommand{0, command::Quit{}});
    if (thread_.joinable()) thread_.join();
}

void TWorker::Run() {
    Loop loop(*this);
    loop.Run();
}

}  // namespace proxy
