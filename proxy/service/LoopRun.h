#pragma once
// One loop's share of a run: its server and relay, wired once, started,
// resumed, reloaded and stopped the same way whether the loop is the main
// one (no -THREADS) or a worker's. What differs is only where the relay's
// reports go: the main loop's reach the front end at once, a worker's go
// through its report channel.

#include "buffsock/BufferedComponents.h"
#include "proxy/relay/Relay.h"
#include "proxy/service/ProxySettings.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace proxy {

// What one loop takes of a run's start.
struct TLoopStart {
    const TProxySettings* settings = nullptr;
    std::shared_ptr<std::atomic<int32_t>> admitted;
    // false: another loop accepts this one's clients and hands them over;
    // handedFrom: that listener's address.
    bool accepts = true;
    sockaddr_storage handedFrom{};
    socklen_t handedFromLen = 0;
    // The upstream is fixed for the run (a worker reads no control); off,
    // the relay asks its own Upstream at each request.
    bool fixUpstream = false;
    // The accepting loop's hand-over, or none to keep every client.
    std::function<bool(int, const sockaddr*, socklen_t, int32_t)> handOver;
};

class TLoopRun {
public:
    // The server's events go to the relay, which counts against limits.
    TLoopRun(buffsock::TBinaryServer& server, TRelay& relay, TLimits& limits);

    // Takes the run's settings and listens (when this loop accepts); a
    // failure is raised as Listen's.
    void Start(const TLoopStart& s);
    // Every pair ends and the listener closes; the first failure, if any.
    std::exception_ptr Stop();
    // What the limiter paused reads again in the directions reset.
    void Resume(bool send, bool recv) { relay_.ResumePaused(send, recv); }
    // One pair ends as Stop ends it; false when this loop does not hold it.
    bool Disconnect(uint64_t pairId) { return relay_.Disconnect(pairId); }
    // A client address's rate, or none to remove it (TRelay::LimitClient).
    void LimitClient(const net::TIpAddress& address, std::shared_ptr<TRateShare> share) {
        relay_.LimitClient(address, std::move(share));
    }
    // From the next admission and the next login on.
    void Reload(const std::vector<std::string>& hosts, std::shared_ptr<const TLogins> logins,
                std::shared_ptr<const route::TRules> rules);
    // The listener's bound address; false when nothing listens here.
    bool Bound(sockaddr_storage& bound, socklen_t& len) const;

private:
    buffsock::TBinaryServer& server_;
    TRelay& relay_;
};

}  // namespace proxy
