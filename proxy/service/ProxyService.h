#pragma once
// The proxy service: what runs the proxy for a front end (the window, or
// the program without one). It owns the limiter, the worker pool and the
// metrics listener (-METRICS), takes
// a run's settings whole, and runs them on the main loop's server and
// relay or, with -THREADS, on the workers, each loop through the same
// TLoopRun; either way the front end hears what happens through one
// observer and drives it through its commands.

#include "buffsock/BufferedComponents.h"
#include "net/EventLoop.h"
#include "proxy/report/Limits.h"
#include "proxy/report/Observer.h"
#include "proxy/relay/Relay.h"
#include "proxy/service/LoopRun.h"
#include "proxy/service/MetricsServer.h"
#include "proxy/service/ProxySettings.h"
#include "proxy/service/WorkerPool.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace proxy {

// What the service tells its front end beyond what a relay reports.
class TServiceObserver : public TProxyObserver {
public:
    // An exception that escaped a worker's handler: shown as one of the
    // main loop's would be.
    virtual void WorkerFailed(std::exception_ptr e) = 0;

protected:
    ~TServiceObserver() = default;
};

class TProxyService {
public:
    // server and relay: the main loop's, wired here; they outlive the service.
    TProxyService(net::EventLoop& main, buffsock::TBinaryServer& server, TRelay& relay, TServiceObserver& front);
    ~TProxyService();
    // The workers quit and are joined; their pairs end silently.
    void EndWorkers() { workers_.reset(); }
    TProxyService(const TProxyService&) = delete;
    TProxyService& operator=(const TProxyService&) = delete;

    TLimits& Limits() { return limits_; }
    const TLimits& Limits() const { return limits_; }

    // Starts a run. On the main loop the server reports its listening to
    // its own OnInfo; with workers this returns once every one listens,
    // the server's port set to theirs. A failure is raised as Listen's.
    void Start(const TProxySettings& settings);
    // Every pair ends and the listeners close; the first failure is raised
    // once all is done.
    void Stop();
    // The limiter's tick; switchingOff: the limit being switched off.
    void Tick(const TLimitFlag* switchingOff);
    // SIGHUP's host list and logins, for the workers (the main loop's
    // server and relay hold their own already).
    void Reload(const std::vector<std::string>& hosts, std::shared_ptr<const TLogins> logins,
                std::shared_ptr<const route::TRules> rules = nullptr);

    // Ends one pair as Stop ends it, on the loop that holds it: the worker
    // named in the id's top bits, or this loop's relay. false: no such
    // pair here (a worker's answer is not waited for).
    bool Disconnect(uint64_t pairId);
    // A rate in bytes per second each way shared by every pair of that
    // client address, applied at once to the pairs up now; 0 removes it.
    void LimitClient(const net::TIpAddress& address, uint64_t bytesPerSecond);
    // The client rates' tick: each share's budget renewed, what it paused
    // resumed. Its own timer runs it while a rate is set (here or by a
    // rules file's limit line), every 100 ms unless set otherwise; the
    // shared limits' tick is far coarser.
    void TickShares();
    void SetShareTickInterval(std::chrono::milliseconds interval);

    bool WorkersRunning() const { return workers_ && workers_->Running; }
    // Whether the workers build log lines.
    void SetLogging(bool on);
    // The monitoring counters of every relay, summed.
    TRelayCounters Counters() const;
    // The clients of every worker, as they last told.
    int32_t WorkerClients() const;
    // The first worker's bound listener, once it listens.
    bool WorkerBound(sockaddr_storage& bound, socklen_t& len) const;

    // -METRICS: GET /metrics on "address:port", from now on; raises when it
    // cannot listen. Every run's relays refuse that address as a destination.
    void StartMetrics(const std::string& addressAndPort);
    // The metrics listener, or none without -METRICS.
    const TMetricsServer* Metrics() const { return metrics_.get(); }
    // The metrics text of this moment.
    std::string MetricsText() const;

private:
    void StartWorkers(const TProxySettings& settings);
    std::exception_ptr StopWorkers();
    void Apply(TWorkerReport& r);
    // Tells every loop of the run about one client's share (none: removed).
    void SendShare(const net::TIpAddress& address, const std::shared_ptr<TRateShare>& share);
    // The tick drains the share from now on, for as long as it lives.
    void Drain(const std::shared_ptr<TRateShare>& share);
    void DrainRules(const std::shared_ptr<const route::TRules>& rules);
    struct TClientRate {
        net::TIpAddress address;
        std::shared_ptr<TRateShare> share;
    };
    std::vector<TClientRate> clientRates_;
    std::vector<std::weak_ptr<TRateShare>> shares_;
    std::chrono::milliseconds shareTick_{100};
    net::TimerId shareTimer_{};

    net::EventLoop& main_;
    buffsock::TBinaryServer& server_;
    TRelay& relay_;
    TServiceObserver& front_;
    TLimits limits_;
    TLoopRun run_;  // the main loop's share, wired as each worker's
    std::unique_ptr<TWorkerPool> workers_;
    std::unique_ptr<TMetricsServer> metrics_;
    sockaddr_storage metricsBound_{};
    socklen_t metricsBoundLen_ = 0;
};

}  // namespace proxy
