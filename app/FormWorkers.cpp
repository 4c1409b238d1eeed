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

proxy::TWorkerCommand Command(proxy::TWorkerCommand::Kind kind, uint64_t epoch) {
    proxy::TWorkerCommand c;
    c.kind = kind;
    c.epoch = epoch;
    return c;
}

}  // namespace

bool TForm1::WorkersRunning() const { return workers_ && workers_->Running; }

void TForm1::StartWorkers() {
    if (!workers_) {
        int n = Threads > 0 ? Threads : ProcessorCount();
        workers_ = std::make_unique<TWorkerPool>(Application().Loop(), n,
                                                 [this](proxy::TWorkerReport& r) { ApplyWorkerReport(r); });
    }
    TWorkerPool& p = *workers_;
    ++p.Epoch;
    p.Running = true;
    p.Logging = false;
    p.CountShown = false;
    p.Counts.assign(static_cast<size_t>(p.Size()), 0);
    p.Replies.assign(static_cast<size_t>(p.Size()), std::nullopt);

    auto cfg = std::make_shared<proxy::TWorkerConfig>();
    cfg->relay = Relay1.Settings;
    if (Relay1.Upstream) cfg->upstream = Relay1.Upstream();
    cfg->address = ListenAddress;
    cfg->port = LocalPort.Text().substr(0, 255);
    cfg->maxConnections = BinaryServer1.MaxConnections;
    cfg->queueLength = BinaryServer1.QueueLength;
    cfg->readBufferSize = BinaryServer1.ReadBufferSize;
    cfg->writeBufferSize = BinaryServer1.WriteBufferSize;
    cfg->recordSize = BinaryServer1.RecordSize;
    cfg->restrictedHosts = BinaryServer1.RestrictedHosts;
    cfg->restriction = BinaryServer1.Restriction;
    cfg->reverseDns = BinaryServer1.AllowOnlyIfReverseDNS;
    cfg->admitted = std::make_shared<std::atomic<int32_t>>(0);
    cfg->proxyFrom = ProxyFrom;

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
            if (r->kind == proxy::TWorkerReport::Kind::Failed) return r->error;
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
    auto start = Command(proxy::TWorkerCommand::Kind::Start, p.Epoch);
    start.config = cfg;
    p.Worker(0).Send(start);
    wait(0, 1);
    std::exception_ptr failed = failure(0, 1);
    if (!failed && p.Size() > 1) {
        auto rest = std::make_shared<proxy::TWorkerConfig>(*cfg);
        rest->port = p.Replies[0]->text;
        rest->handTo.reset();
        rest->accepts = false;
        rest->bound = p.Replies[0]->bound;
        rest->boundLen = p.Replies[0]->boundLen;
        start.config = rest;
        for (int i = 1; i < p.Size(); ++i) p.Worker(i).Send(start);
        wait(1, p.Size());
        failed = failure(1, p.Size());
    }
    if (failed) {
        // No worker may keep a run the others failed to start.
        StopWorkers();
        std::rethrow_exception(failed);
    }
    BinaryServer1.SetPort(p.Replies[0]->text);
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
    p.SendAll(Command(proxy::TWorkerCommand::Kind::Stop, p.Epoch));
    // Their pairs' lines and closes are shown meanwhile, in order.
    Application().Loop().WaitUntil([&] { return p.AllReplied(); },
                                   std::chrono::steady_clock::now() + kWorkerReplyWait);
    p.Running = false;
    p.Logging = false;
    std::exception_ptr first;
    for (auto& r : p.Replies)
        if (r && r->error && !first) first = r->error;
    return first;
}

// As the relay's own tick: the counts are reset here, then every worker
// resumes what it paused.
void TForm1::TickWorkers() {
    proxy::TLimits& L = proxy::Limits();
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
    auto c = Command(proxy::TWorkerCommand::Kind::Resume, workers_->Epoch);
    c.send = send;
    c.recv = recv;
    workers_->SendAll(c);
}

void TForm1::ReloadWorkers() {
    auto cfg = std::make_shared<proxy::TWorkerConfig>();
    cfg->restrictedHosts = BinaryServer1.RestrictedHosts;
    cfg->relay.Logins = Relay1.Settings.Logins;
    proxy::TWorkerCommand c = Command(proxy::TWorkerCommand::Kind::Reload, workers_->Epoch);
    c.config = std::move(cfg);
    workers_->SendAll(c);
}

void TForm1::ApplyWorkerReport(proxy::TWorkerReport& r) {
    using Kind = proxy::TWorkerReport::Kind;
    TWorkerPool& p = *workers_;
    if (r.kind == Kind::Log && p.Worker(r.worker).LogTaken(r.text.size()))
        p.Worker(r.worker).Send(Command(proxy::TWorkerCommand::Kind::Drained, p.Epoch));
    if (r.kind == Kind::Error) {
        Application().HandleException(r.error);
        return;
    }
    // Cumulative over the worker's life, whatever run they came from.
    if (r.kind == Kind::Stats) {
        p.Stats[static_cast<size_t>(r.worker)] = std::move(r.stats);
        return;
    }
    if (r.epoch == 0 || r.epoch != p.Epoch) return;  // a run that is over
    switch (r.kind) {
    case Kind::Listening:
    case Kind::Failed:
    case Kind::Stopped:
        p.Replies[static_cast<size_t>(r.worker)] = std::move(r);
        return;
    default:
        break;
    }
    if (!p.Running) return;
    switch (r.kind) {
    case Kind::Opened:
        PairOpened(r.pair);
        break;
    case Kind::Moved:
        BytesMoved(r.pair);
        break;
    case Kind::Closed:
        PairClosed(r.pair, r.how);
        break;
    case Kind::Log:
        LogLine(r.text);
        break;
    case Kind::Count: {
        p.Counts[static_cast<size_t>(r.worker)] = r.n;
        int32_t total = 0;
        for (int32_t n : p.Counts) total += n;
        // A worker's quiet change shows only once a count is on show: its
        // report may come after another worker's, which it belongs beside.
        if (!r.show && (!p.CountShown || total == p.ShownTotal)) break;
        p.CountShown = true;
        p.ShownTotal = total;
        ShowClientCount(total);
        break;
    }
    default:
        break;
    }
}

}  // namespace app
