// -THREADS: starting, stopping and ticking the worker loops, and showing
// what they report through the same handlers as the relay on this thread.
#include "app/Form.h"

#include "app/Workers.h"
#include "proxy/Limits.h"

#include <chrono>
#include <stdexcept>

namespace app {

namespace {

// Start and Stop wait this long for every worker; Stop always completes.
constexpr std::chrono::seconds kWorkerReplyWait{30};

template <typename T>
proxy::TWorkerCommand Command(T what, uint64_t epoch) {
    return proxy::TWorkerCommand{epoch, std::move(what)};
}

}  // namespace

bool TForm1::WorkersRunning() const { return workers_ && workers_->Running; }

void TForm1::StartWorkers(const proxy::TProxySettings& settings) {
    if (!workers_) {
        int n = Threads > 0 ? Threads : ProcessorCount();
        workers_ = std::make_unique<TWorkerPool>(Application().Loop(), n,
                                                 [this](proxy::TWorkerReport& r) { ApplyWorkerReport(r); }, &Limits);
    }
    TWorkerPool& p = *workers_;
    ++p.Epoch;
    p.Running = true;
    p.Logging = false;
    p.CountShown = false;
    p.Counts.assign(static_cast<size_t>(p.Size()), 0);
    p.Replies.assign(static_cast<size_t>(p.Size()), std::nullopt);

    auto cfg = std::make_shared<proxy::TWorkerConfig>();
    cfg->settings = settings;
    cfg->admitted = std::make_shared<std::atomic<int32_t>>(0);

    auto wait = [&](int from, int to) {
        Application().Loop().WaitUntil(
            [&] {
                for (int i = from; i < to; ++i)
                    if (!p.Replies[static_cast<size_t>(i)]) return false;
                return true;
            },
            std::chrono::steady_clock::now() + kWorkerReplyWait);
    };
    auto failure = [&](int from, int to) -> std::exception_ptr {
        for (int i = from; i < to; ++i) {
            auto& r = p.Replies[static_cast<size_t>(i)];
            if (!r) return std::make_exception_ptr(std::runtime_error("A worker did not start"));
            if (auto* f = std::get_if<proxy::report::Failed>(&r->what)) return f->error;
        }
        return nullptr;
    };
    // One listener, on worker 0, deals the clients out by what each worker
    // holds: the kernel's hash over SO_REUSEPORT listeners piled several
    // streams onto one worker while others had none.
    const bool handOver = p.Size() > 1;
    if (handOver) {
        auto to = std::make_shared<std::vector<proxy::TWorker*>>();
        for (int i = 0; i < p.Size(); ++i) to->push_back(&p.Worker(i));
        cfg->handTo = std::move(to);
    }
    p.Worker(0).Send(Command(proxy::command::Start{cfg}, p.Epoch));
    wait(0, 1);
    std::exception_ptr failed = failure(0, 1);
    if (!failed && p.Size() > 1) {
        const auto& first = std::get<proxy::report::Listening>(p.Replies[0]->what);
        auto rest = std::make_shared<proxy::TWorkerConfig>(*cfg);
        rest->settings.server.port = first.port;
        rest->handTo.reset();
        rest->accepts = false;
        rest->bound = first.bound;
        rest->boundLen = first.boundLen;
        for (int i = 1; i < p.Size(); ++i) p.Worker(i).Send(Command(proxy::command::Start{rest}, p.Epoch));
        wait(1, p.Size());
        failed = failure(1, p.Size());
    }
    if (failed) {
        // No worker may keep a run the others failed to start.
        StopWorkers();
        std::rethrow_exception(failed);
    }
    BinaryServer1.SetPort(std::get<proxy::report::Listening>(p.Replies[0]->what).port);
    // The workers accept already: lines are built from now, and this thread
    // takes them only once the log is open, as with one loop, where nothing
    // comes between the status line and the log's opening.
    p.Logging = LogChk.Checked() || LogOpen;
    ShowListening();
    p.Logging = LogOpen;
}

std::exception_ptr TForm1::StopWorkers() {
    TWorkerPool& p = *workers_;
    p.Replies.assign(static_cast<size_t>(p.Size()), std::nullopt);
    p.SendAll(Command(proxy::command::Stop{}, p.Epoch));
    // Their pairs' lines and closes are shown meanwhile, in order.
    Application().Loop().WaitUntil([&] { return p.AllReplied(); },
                                   std::chrono::steady_clock::now() + kWorkerReplyWait);
    p.Running = false;
    p.Logging = false;
    std::exception_ptr first;
    for (auto& r : p.Replies)
        if (auto* s = r ? std::get_if<proxy::report::Stopped>(&r->what) : nullptr; s && s->error && !first)
            first = s->error;
    return first;
}

// As the relay's own tick: the counts are reset here, then every worker
// resumes what it paused.
void TForm1::TickWorkers() {
    proxy::TLimits& L = Limits;
    bool send = L.SendSpent();
    bool recv = L.RecvSpent();
    if (!send && !recv) return;
    if (send) {
        L.SndCount = 0;
        if (switchingOff_ == &L.SndLimited) L.SndLimited = 0;
    }
    if (recv) {
        L.RcvCount = 0;
        if (switchingOff_ == &L.RcvLimited) L.RcvLimited = 0;
    }
    workers_->SendAll(Command(proxy::command::Resume{send, recv}, workers_->Epoch));
}

void TForm1::ReloadWorkers() {
    workers_->SendAll(
        Command(proxy::command::Reload{BinaryServer1.RestrictedHosts, Relay1.Settings.Logins}, workers_->Epoch));
}

void TForm1::ApplyWorkerReport(proxy::TWorkerReport& r) {
    namespace report = proxy::report;
    TWorkerPool& p = *workers_;
    const size_t w = static_cast<size_t>(r.worker);
    if (auto* l = std::get_if<report::Log>(&r.what); l && p.Worker(r.worker).LogTaken(l->text.size()))
        p.Worker(r.worker).Send(Command(proxy::command::Drained{}, p.Epoch));
    // Any run's: an escaped exception, and the counters, cumulative over
    // the worker's life.
    if (auto* e = std::get_if<report::Error>(&r.what)) {
        Application().HandleException(e->error);
        return;
    }
    if (auto* s = std::get_if<report::Stats>(&r.what)) {
        p.Stats[w] = std::move(s->stats);
        return;
    }
    if (r.epoch == 0 || r.epoch != p.Epoch) return;  // a run that is over
    if (std::holds_alternative<report::Listening>(r.what) || std::holds_alternative<report::Failed>(r.what) ||
        std::holds_alternative<report::Stopped>(r.what)) {
        p.Replies[w] = std::move(r);
        return;
    }
    if (!p.Running) return;
    std::visit(proxy::TOverloaded{
                   [&](report::Opened& o) { PairOpened(o.pair); },
                   [&](report::Moved& m) { BytesMoved(m.pair); },
                   [&](report::Closed& c) { PairClosed(c.pair, c.how); },
                   [&](report::Log& l) { LogLine(l.text); },
                   [&](report::Count& c) {
                       p.Counts[w] = c.n;
                       int32_t total = 0;
                       for (int32_t n : p.Counts) total += n;
                       // A worker's quiet change shows only once a count is
                       // on show: its report may come after another worker's,
                       // which it belongs beside.
                       if (!c.show && (!p.CountShown || total == p.ShownTotal)) return;
                       p.CountShown = true;
                       p.ShownTotal = total;
                       ShowClientCount(total);
                   },
                   [](auto&) {},
               },
               r.what);
}

}  // namespace app
