#pragma once
// One worker loop: a thread with its own loop and relay. The first worker
// listens and hands each client it accepts to the worker that holds the
// fewest, itself among them; a pair lives on its worker until freed. A worker hears from
// the main thread through its command channel and tells it what happens
// through the report channel, in batches handed over at the end of each
// pass.

#include "buffsock/BufferedComponents.h"
#include "net/Channel.h"
#include "net/EventLoop.h"
#include "proxy/Observer.h"
#include "proxy/ProxyHeader.h"
#include "proxy/Relay.h"

#include <atomic>
#include <sys/socket.h>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace proxy {

// What a worker tells the main thread.
struct TWorkerReport {
    enum class Kind : uint8_t {
        Opened,     // pair
        Moved,      // pair: its latest counts
        Closed,     // pair, how
        Log,        // text
        Count,      // n: this worker's clients
        Error,      // error: an exception that escaped a handler
        Listening,  // text: the port bound
        Failed,     // error: Start could not listen
        Stopped,    // error: the first failure of Stop, if any
        Stats,      // stats: this worker's monitoring counters, cumulative
    };
    Kind kind = Kind::Log;
    int worker = 0;
    uint64_t epoch = 0;
    TPairInfo pair;
    TCloseReason how = TCloseReason::ByClient;
    std::string text;
    int32_t n = 0;
    // Count: the relay showed its count now (the status line changes);
    // otherwise only the number taken into the total changed.
    bool show = false;
    std::exception_ptr error;
    std::shared_ptr<const TRelayCounters> stats;
    // Listening: the listener's bound address.
    sockaddr_storage bound{};
    socklen_t boundLen = 0;
};

class TWorker;

// How a worker's listener and relay are set up at Start: copied whole from
// the main thread's own components.
struct TWorkerConfig {
    TRelaySettings relay;
    TUpstream upstream;
    std::string address;
    std::string port;
    int32_t maxConnections = 64;
    int32_t queueLength = 5;
    uint32_t readBufferSize = kPairBufferSize;
    uint32_t writeBufferSize = kPairBufferSize;
    uint32_t recordSize = 16;
    std::vector<std::string> restrictedHosts;
    net::THostRestriction restriction = net::hrDeny;
    bool reverseDns = false;
    std::shared_ptr<std::atomic<int32_t>> admitted;
    // -PROXYPROTO: the balancers whose connections start with a header.
    std::shared_ptr<const TTrustedNets> proxyFrom;
    // false: this worker has no listener; another accepts its clients and
    // hands them over. bound: that listener's address.
    bool accepts = true;
    sockaddr_storage bound{};
    socklen_t boundLen = 0;
    // The accepting worker hands each client to the one of these that
    // holds the fewest (itself among them); none: it keeps every client.
    std::shared_ptr<const std::vector<TWorker*>> handTo;
};

struct TWorkerCommand {
    // Reload: the host list and the logins of config replace the worker's.
    // Adopt: a client another worker accepted in run epoch, now this one's.
    enum class Kind : uint8_t { Start, Resume, Drained, Stop, Quit, Reload, Adopt };
    Kind kind = Kind::Stop;
    uint64_t epoch = 0;
    int fd = -1;  // Adopt: the client's handle and address
    sockaddr_storage peer{};
    socklen_t peerLen = 0;
    // Adopt: the count the client holds a place in, and its number there.
    std::shared_ptr<std::atomic<int32_t>> admitted;
    int32_t count = 0;
    std::shared_ptr<const TWorkerConfig> config;
    bool send = false;  // Resume: the directions whose counts were reset
    bool recv = false;
};

// Bytes of log lines a worker may have on their way to the main thread
// before its logged directions stop reading.
constexpr size_t kLogBytesInFlight = 4u << 20;

class TWorker {
public:
    // index: the worker's number; reports go to toMain; logging: whether
    // the log is open (read on the hot path); logBytes: log bytes this
    // worker has in flight, taken down by the main thread as it writes them.
    TWorker(int index, net::TChannel<TWorkerReport>& toMain, const std::atomic<bool>& logging);
    ~TWorker();  // quits and joins
    TWorker(const TWorker&) = delete;
    TWorker& operator=(const TWorker&) = delete;

    void Send(TWorkerCommand c) { commands_.Send(std::move(c)); }
    int Index() const { return index_; }
    // The clients this worker holds or has on their way to it: written by
    // it as they leave and by the accepting worker as it hands them over,
    // read by that one to pick the next client's worker. Touched once per
    // client, never per chunk.
    std::atomic<int32_t>& Held() { return *held_; }
    // The main thread wrote n bytes of this worker's lines; true when the
    // backlog that paused reading is down to half the cap (the worker is
    // then told with Drained).
    bool LogTaken(size_t n) {
        size_t before = logInFlight_.fetch_sub(n, std::memory_order_relaxed);
        if (before > kLogBytesInFlight) over_ = true;
        if (!over_ || before - n > kLogBytesInFlight / 2) return false;
        over_ = false;
        return true;
    }

private:
    class Loop;
    void Run();

    int index_;
    net::TChannel<TWorkerReport>& toMain_;
    const std::atomic<bool>& logging_;
    std::atomic<size_t> logInFlight_{0};
    std::shared_ptr<std::atomic<int32_t>> held_ = std::make_shared<std::atomic<int32_t>>(0);
    bool over_ = false;  // the main thread's: the backlog went over the cap
    net::TChannel<TWorkerCommand> commands_;
    std::thread thread_;
};

}  // namespace proxy
