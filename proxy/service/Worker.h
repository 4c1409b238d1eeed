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
#include "proxy/report/Observer.h"
#include "proxy/intake/ProxyHeader.h"
#include "proxy/relay/Relay.h"
#include "proxy/service/ProxySettings.h"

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
#include <variant>
#include <vector>

namespace proxy {

// What a worker tells the main thread: one struct per kind, in an
// envelope that names the worker and the run.
namespace report {
struct Opened {
    TPairInfo pair;
};
// The pair's latest counts.
struct Moved {
    TPairInfo pair;
};
struct Closed {
    TPairInfo pair;
    TCloseReason how = TCloseReason::ByClient;
};
struct Log {
    std::string text;
};
// Access log lines, each with its newline, gathered over a pass.
struct Access {
    std::string lines;
};
// This worker's clients. show: the relay showed its count now (the status
// line changes); otherwise only the number taken into the total changed.
struct Count {
    int32_t n = 0;
    bool show = false;
};
// An exception that escaped a handler.
struct Error {
    std::exception_ptr error;
};
// Start listens: the port and the listener's bound address.
struct Listening {
    std::string port;
    sockaddr_storage bound{};
    socklen_t boundLen = 0;
};
// Start could not listen.
struct Failed {
    std::exception_ptr error;
};
// Stop is done: its first failure, if any.
struct Stopped {
    std::exception_ptr error;
};
// This worker's monitoring counters, cumulative.
struct Stats {
    std::shared_ptr<const TRelayCounters> stats;
};
}  // namespace report

struct TWorkerReport {
    int worker = 0;
    uint64_t epoch = 0;
    std::variant<report::Opened, report::Moved, report::Closed, report::Log, report::Count, report::Error,
                 report::Listening, report::Failed, report::Stopped, report::Stats, report::Access>
        what;
};

class TWorker;

// A worker's Start: the settings of the run, whole, and what this worker
// takes in it.
struct TWorkerConfig {
    TProxySettings settings;
    std::shared_ptr<std::atomic<int32_t>> admitted;
    // false: this worker has no listener; another accepts its clients and
    // hands them over. bound: that listener's address.
    bool accepts = true;
    sockaddr_storage bound{};
    socklen_t boundLen = 0;
    // The accepting worker hands each client to the one of these that
    // holds the fewest (itself among them); none: it keeps every client.
    std::shared_ptr<const std::vector<TWorker*>> handTo;
};

// What the main thread tells a worker, in the run epoch.
namespace command {
struct Start {
    std::shared_ptr<const TWorkerConfig> config;
};
// The directions whose counts were reset: what the limiter paused reads again.
struct Resume {
    bool send = false;
    bool recv = false;
};
// The log's backlog is down: reading goes on where it paused.
struct Drained {};
struct Stop {};
struct Quit {};
// One pair of this worker ends as Stop ends it.
struct Disconnect {
    uint64_t pairId = 0;
};
// The host list and the logins replace the worker's.
struct Reload {
    std::vector<std::string> restrictedHosts;
    std::shared_ptr<const TLogins> logins;
    std::shared_ptr<const route::TRules> rules;  // -RULES
};
// A client address's rate from now on; none removes it.
struct LimitClient {
    net::TIpAddress address;
    std::shared_ptr<TRateShare> share;
};
// A client another worker accepted, now this one's: its handle and address,
// the count it holds a place in and its number there.
struct Adopt {
    int fd = -1;
    sockaddr_storage peer{};
    socklen_t peerLen = 0;
    std::shared_ptr<std::atomic<int32_t>> admitted;
    int32_t count = 0;
};
}  // namespace command

struct TWorkerCommand {
    uint64_t epoch = 0;
    std::variant<command::Start, command::Resume, command::Drained, command::Stop, command::Quit, command::Reload,
                 command::Adopt, command::Disconnect, command::LimitClient>
        what;
};

// The visitor of a variant made of lambdas, one per kind.
template <typename... F>
struct TOverloaded : F... {
    using F::operator()...;
};
template <typename... F>
TOverloaded(F...) -> TOverloaded<F...>;

// Bytes of log lines a worker may have on their way to the main thread
// before its logged directions stop reading.
constexpr size_t kLogBytesInFlight = 4u << 20;

class TWorker {
public:
    // index: the worker's number; reports go to toMain; logging: whether
    // the log is open (read on the hot path); logBytes: log bytes this
    // worker has in flight, taken down by the main thread as it writes them.
    // limits: the owner's, shared by every relay and outliving the worker;
    // none: the relay's own, which limit nothing.
    TWorker(int index, net::TChannel<TWorkerReport>& toMain, const std::atomic<bool>& logging,
            TLimits* limits = nullptr);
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
    TLimits* limits_;
    std::atomic<size_t> logInFlight_{0};
    std::shared_ptr<std::atomic<int32_t>> held_ = std::make_shared<std::atomic<int32_t>>(0);
    bool over_ = false;  // the main thread's: the backlog went over the cap
    net::TChannel<TWorkerCommand> commands_;
    std::thread thread_;
};

}  // namespace proxy
