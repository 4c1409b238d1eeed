#pragma once
// The relay benchmark's load: destinations on 127.0.0.1 (a source, a sink,
// an echo server) and the clients that drive them, directly or through a
// SOCKS4 peer. Every loop is bounded in count and in time.

#include "loopback/Fd.h"
#include "loopback/Io.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

double Secs(Clock::duration d);
// Says what went wrong, runs what AtDie registered (last first), and ends
// the program; from any thread.
[[noreturn]] void Die(const std::string& what);
void AtDie(std::function<void()> f);

using loopback::Fd;
using loopback::RecvAll;
using loopback::SendAll;

// Thread per connection, for the few bulk connections.
class ThreadServer {
public:
    explicit ThreadServer(std::function<void(int)> handle);
    ~ThreadServer();
    ThreadServer(const ThreadServer&) = delete;
    ThreadServer& operator=(const ThreadServer&) = delete;
    uint16_t Port() const { return port_; }

private:
    void Loop();
    std::function<void(int)> handle_;
    Fd listen_;
    uint16_t port_ = 0;
    int wake_[2] = {-1, -1};
    std::mutex mu_;
    std::vector<int> open_;
    std::vector<std::thread> conns_;
    std::thread thread_;
};

// One thread, many connections: echoes what arrives.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    uint16_t Port() const { return port_; }

private:
    void Add(int fd);
    void Loop();
    Fd listen_, ep_;
    uint16_t port_ = 0;
    int wake_[2] = {-1, -1};
    std::vector<int> conns_;
    std::thread thread_;
};

// Source: reads an 8-byte count and sends that many bytes. Sink: reads an
// 8-byte count, takes that many bytes and answers one byte.
void Source(int fd);
void Sink(int fd);

struct Destinations {
    uint16_t source = 0, sink = 0, echo = 0;
};

// Directly (proxy 0) or through the SOCKS4 peer on 127.0.0.1:proxy.
struct Target {
    uint16_t proxy = 0;
    bool socks5 = false;  // a SOCKS5 peer (microsocks speaks nothing else)
};

enum class OpenResult { Ok, Refused, Failed };

Fd Open(Target t, uint16_t dest, OpenResult* result = nullptr);

enum class Way { Down, Up };  // destination -> client, client -> destination

// MiB/s of one stream of n bytes (up: until the sink acknowledged them).
double OneStream(Target t, const Destinations& d, Way way, uint64_t n);

struct Multi {
    double aggregate = 0;  // MiB/s
    double slowest = 0, fastest = 0;
};

Multi Streams(Target t, const Destinations& d, Way way, int k, uint64_t each);

struct Rate {
    double perSec = 0;
    long ok = 0, refused = 0, failed = 0;
    // Connections whose client had to send something again: a SYN or a
    // handshake ACK dropped by a full listen queue shows up here.
    long retransmitted = 0;
};

// Open (handshake), echo 32 bytes, close; `clients` at once, until `total`
// are done or the time is up.
Rate ConnRate(Target t, uint16_t echo, int clients, long total, std::chrono::seconds cap);

struct Latency {
    double p50 = 0, p99 = 0;  // microseconds
};

// 1-byte round trips on one pair, optionally beside one bulk download.
Latency RoundTrips(Target t, const Destinations& d, int rounds, bool besideBulk);

struct Beside {
    Latency rtt;
    double bulkMiBs = 0;  // the downloads' aggregate while the round trips ran
};

// The same beside `bulkStreams` downloads through the same peer.
Beside RoundTripsBeside(Target t, const Destinations& d, int rounds, int bulkStreams);

// Pairs that have each carried one 32-byte echo, held open.
std::vector<Fd> IdlePairs(Target t, uint16_t echo, int n);

// A pair from a source that would send n bytes to a client that reads
// nothing until Release().
class HeldPair {
public:
    HeldPair(Target t, uint16_t source, uint64_t n);
    void Release();

private:
    Fd s_;
    uint64_t n_;
};

}  // namespace bench
