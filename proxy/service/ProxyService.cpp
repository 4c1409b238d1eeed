#include "proxy/service/ProxyService.h"

#include "net/AddressBlocks.h"
#include "proxy/service/MetricsText.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace proxy {

namespace {

// Start and Stop wait this long for every worker; Stop always completes.
constexpr std::chrono::seconds kWorkerReplyWait{30};

template <typename T>
TWorkerCommand Command(T what, uint64_t epoch) {
    return TWorkerCommand{epoch, std::move(what)};
}

}  // namespace

TProxyService::TProxyService(net::EventLoop& main, buffsock::TBinaryServer& server, TRelay& relay,
                             TServiceObserver& front)
    : main_(main), server_(server), relay_(relay), front_(front), run_(server_, relay_, limits_) {}

TProxyService::~TProxyService() {
    if (shareTimer_) main_.CancelTimer(shareTimer_);
    EndWorkers();
}

void TProxyService::Start(const TProxySettings& given) {
    TProxySettings settings = given;
    settings.relay.MetricsBound = metricsBound_;
    settings.relay.MetricsBoundLen = metricsBoundLen_;
    DrainRules(settings.relay.Rules);
    if (settings.threads >= 0) {
        StartWorkers(settings);
        return;
    }
    // The main loop's share is a worker's, its reports going to the front
    // end at once; the upstream is read from the controls at each request.
    TLoopStart s;
    s.settings = &settings;
    run_.Start(s);
}

void TProxyService::Stop() {
    if (WorkersRunning()) {
        if (std::exception_ptr e = StopWorkers()) std::rethrow_exception(e);
        return;
    }
    if (std::exception_ptr e = run_.Stop()) std::rethrow_exception(e);
}

void TProxyService::SetLogging(bool on) {
    if (workers_) workers_->Logging = on;
}

void TProxyService::StartWorkers(const TProxySettings& settings) {
    if (!workers_) {
        int n = settings.threads > 0 ? settings.threads : ProcessorCount();
        workers_ = std::make_unique<TWorkerPool>(main_, n, [this](TWorkerReport& r) { Apply(r); }, &limits_);
        // The client rates set before there were workers.
        for (const TClientRate& r : clientRates_)
            workers_->SendAll(Command(command::LimitClient{r.address, r.share}, workers_->Epoch));
    }
    TWorkerPool& p = *workers_;
    ++p.Epoch;
    p.Running = true;
    p.Logging = false;
    p.CountShown = false;
    p.Counts.assign(static_cast<size_t>(p.Size()), 0);
    p.Replies.assign(static_cast<size_t>(p.Size()), std::nullopt);

    auto cfg = std::make_shared<TWorkerConfig>();
    cfg->settings = settings;
    cfg->admitted = std::make_shared<std::atomic<int32_t>>(0);

    auto wait = [&](int from, int to) {
        main_.WaitUntil(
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
            if (auto* f = std::get_if<report::Failed>(&r->what)) return f->error;
        }
        return nullptr;
    };
    // One listener, on worker 0, deals the clients out by what each worker
    // holds: the kernel's hash over SO_REUSEPORT listeners piled several
    // streams onto one worker while others had none.
    const bool handOver = p.Size() > 1;
    if (handOver) {
        auto to = std::make_shared<std::vector<TWorker*>>();
        for (int i = 0; i < p.Size(); ++i) to->push_back(&p.Worker(i));
        cfg->handTo = std::move(to);
    }
    p.Worker(0).Send(Command(command::Start{cfg}, p.Epoch));
    wait(0, 1);
    std::exception_ptr failed = failure(0, 1);
    if (!failed && p.Size() > 1) {
        const auto& first = std::get<report::Listening>(p.Replies[0]->what);
        auto rest = std::make_shared<TWorkerConfig>(*cfg);
        rest->settings.server.port = first.port;
        rest->handTo.reset();
        rest->accepts = false;
        rest->bound = first.bound;
        rest->boundLen = first.boundLen;
        for (int i = 1; i < p.Size(); ++i) p.Worker(i).Send(Command(command::Start{rest}, p.Epoch));
        wait(1, p.Size());
        failed = failure(1, p.Size());
    }
    if (failed) {
        // No worker may keep a run the others failed to start.
        StopWorkers();
        std::rethrow_exception(failed);
    }
    server_.SetPort(std::get<report::Listening>(p.Replies[0]->what).port);
}

std::exception_ptr TProxyService::StopWorkers() {
    TWorkerPool& p = *workers_;
    p.Replies.assign(static_cast<size_t>(p.Size()), std::nullopt);
    p.SendAll(Command(command::Stop{}, p.Epoch));
    // Their pairs' lines and closes are shown meanwhile, in order.
    main_.WaitUntil([&] { return p.AllReplied(); }, std::chrono::steady_clock::now() + kWorkerReplyWait);
    p.Running = false;
    p.Logging = false;
    std::exception_ptr first;
    for (auto& r : p.Replies)
        if (auto* s = r ? std::get_if<report::Stopped>(&r->what) : nullptr; s && s->error && !first)
            first = s->error;
    return first;
}

void TProxyService::Tick(const TLimitFlag* switchingOff) {
    // The counts are reset here, once, then every loop of the run resumes
    // what it paused.
    const TLimits::TSpent spent = limits_.ResetSpent(switchingOff);
    if (!spent.send && !spent.recv) return;
    if (WorkersRunning()) workers_->SendAll(Command(command::Resume{spent.send, spent.recv}, workers_->Epoch));
    else run_.Resume(spent.send, spent.recv);
}

void TProxyService::SendShare(const net::TIpAddress& address, const std::shared_ptr<TRateShare>& share) {
    run_.LimitClient(address, share);
    // Workers between runs keep their relays: they hear it too.
    if (workers_) workers_->SendAll(Command(command::LimitClient{address, share}, workers_->Epoch));
}

void TProxyService::LimitClient(const net::TIpAddress& address, uint64_t bytesPerSecond) {
    auto it = std::find_if(clientRates_.begin(), clientRates_.end(),
                           [&](const TClientRate& r) { return r.address == address; });
    if (bytesPerSecond == 0) {
        if (it == clientRates_.end()) return;
        clientRates_.erase(it);
        SendShare(address, nullptr);
        return;
    }
    if (it != clientRates_.end()) {
        // The pairs hold this share already: a new rate is enough.
        it->share->up = it->share->down = bytesPerSecond;
        it->share->SetTick(shareTick_.count());
        return;
    }
    auto share = std::make_shared<TRateShare>(bytesPerSecond, bytesPerSecond);
    clientRates_.push_back({address, share});
    SendShare(address, share);
    Drain(share);
}

void TProxyService::Drain(const std::shared_ptr<TRateShare>& share) {
    share->SetTick(shareTick_.count());
    // Twice in the list would drain it twice a tick.
    for (const auto& w : shares_)
        if (!w.owner_before(share) && !share.owner_before(w)) return;
    shares_.push_back(share);
    if (!shareTimer_) shareTimer_ = main_.AddTimer(shareTick_, true, [this] { TickShares(); });
}

void TProxyService::DrainRules(const std::shared_ptr<const route::TRules>& rules) {
    if (!rules) return;
    for (size_t i = 0; i < rules->RateCount(); ++i) Drain(rules->Rate(i).share);
}

void TProxyService::SetShareTickInterval(std::chrono::milliseconds interval) {
    shareTick_ = interval;
    for (auto& w : shares_)
        if (auto s = w.lock()) s->SetTick(shareTick_.count());
    if (shareTimer_) {
        main_.CancelTimer(shareTimer_);
        shareTimer_ = main_.AddTimer(shareTick_, true, [this] { TickShares(); });
    }
}

void TProxyService::TickShares() {
    TRateShare::TSpent any;
    // A share of rules since replaced lives while a pair holds it, and is
    // drained until then.
    std::erase_if(shares_, [](const std::weak_ptr<TRateShare>& w) { return w.expired(); });
    for (auto& w : shares_) {
        auto share = w.lock();
        if (!share) continue;
        share->SetTick(shareTick_.count());
        const TRateShare::TSpent spent = share->Drain();
        any.send |= spent.send;
        any.recv |= spent.recv;
    }
    if (shares_.empty() && shareTimer_) {
        main_.CancelTimer(shareTimer_);
        shareTimer_ = {};
    }
    if (!any.send && !any.recv) return;
    if (WorkersRunning()) workers_->SendAll(Command(command::Resume{any.send, any.recv}, workers_->Epoch));
    else run_.Resume(any.send, any.recv);
}

void TProxyService::Reload(const std::vector<std::string>& hosts, std::shared_ptr<const TLogins> logins,
                           std::shared_ptr<const route::TRules> rules) {
    DrainRules(rules);
    if (!WorkersRunning()) return;
    // To the worker that accepts, which passes it on in its order of
    // handing clients out; sent to all at once, a client handed out after
    // one was refused could still meet a worker the new list had not reached.
    workers_->Worker(0).Send(Command(command::Reload{hosts, std::move(logins), std::move(rules)}, workers_->Epoch));
}

bool TProxyService::Disconnect(uint64_t pairId) {
    if (!WorkersRunning()) return run_.Disconnect(pairId);
    // A worker's pair ids carry its number plus one in the top bits.
    const uint64_t w = pairId >> 48;
    if (w == 0 || w > static_cast<uint64_t>(workers_->Size())) return false;
    workers_->Worker(static_cast<int>(w - 1)).Send(Command(command::Disconnect{pairId}, workers_->Epoch));
    return true;
}

TRelayCounters TProxyService::Counters() const {
    TRelayCounters c;
    c.Add(relay_.Stats().counters);
    // With worker loops, each worker's as it last sent them.
    if (workers_)
        for (const auto& w : workers_->Stats)
            if (w) c.Add(*w);
    return c;
}

int32_t TProxyService::WorkerClients() const {
    int32_t n = 0;
    if (workers_)
        for (int32_t c : workers_->Counts) n += c;
    return n;
}

bool TProxyService::WorkerBound(sockaddr_storage& bound, socklen_t& len) const {
    if (!WorkersRunning()) return false;
    const auto& reply = workers_->Replies.front();
    const auto* first = reply ? std::get_if<report::Listening>(&reply->what) : nullptr;
    if (!first || first->boundLen == 0) return false;
    std::memcpy(&bound, &first->bound, sizeof bound);
    len = first->boundLen;
    return true;
}

void TProxyService::StartMetrics(const std::string& addressAndPort) {
    auto m = std::make_unique<TMetricsServer>(main_, [this] { return MetricsText(); });
    m->Listen(addressAndPort);
    metrics_ = std::move(m);
    if (!metrics_->Bound(metricsBound_, metricsBoundLen_)) metricsBoundLen_ = 0;
    // It has no login: reachable from the network, anyone reads the figures.
    const auto bound = net::FromSockaddr(reinterpret_cast<const sockaddr*>(&metricsBound_), metricsBoundLen_);
    if (bound && net::IsUnspecified(*bound))
        std::fprintf(stderr, "Warning: -METRICS%s listens on every address, without a login\n", addressAndPort.c_str());
}

std::string TProxyService::MetricsText() const {
    TMetricsSnapshot s;
    s.counters = Counters();
    s.connectionLimit = server_.MaxConnections;
    if (WorkersRunning()) {
        // The workers' sockets are theirs: a spent budget of a limit that
        // is on is what holds them back.
        s.clients = WorkerClients();
        s.sendPaused = limits_.SendSpent();
        s.recvPaused = limits_.RecvSpent();
    } else {
        s.clients = relay_.ClientsConnected(nullptr);
        s.sendPaused = relay_.LimitHolding(TDirection::Send);
        s.recvPaused = relay_.LimitHolding(TDirection::Recv);
    }
    s.version = VANTRELO_VERSION;
    s.rules = relay_.Settings.Rules;
    return proxy::MetricsText(s);
}

void TProxyService::Apply(TWorkerReport& r) {
    TWorkerPool& p = *workers_;
    const size_t w = static_cast<size_t>(r.worker);
    if (auto* l = std::get_if<report::Log>(&r.what); l && p.Worker(r.worker).LogTaken(l->text.size()))
        p.Worker(r.worker).Send(Command(command::Drained{}, p.Epoch));
    // Any run's: an escaped exception, and the counters, cumulative over
    // the worker's life.
    if (auto* e = std::get_if<report::Error>(&r.what)) {
        front_.WorkerFailed(e->error);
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
    std::visit(TOverloaded{
                   [&](report::Opened& o) { front_.PairOpened(o.pair); },
                   [&](report::Moved& m) { front_.BytesMoved(m.pair); },
                   [&](report::Closed& c) { front_.PairClosed(c.pair, c.how); },
                   [&](report::Log& l) { front_.LogLine(l.text); },
                   [&](report::Access& a) { front_.AccessLogged(a.lines); },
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
                       front_.ClientCount(total);
                   },
                   [](auto&) {},
               },
               r.what);
}

}  // namespace proxy
