#pragma once
// Runs the real program and real peers, and plays the other ends of their
// connections on loopback: servers in threads, deterministic byte streams,
// bounded blocking socket helpers.

#include "loopback/Addr.h"
#include "loopback/Io.h"
#include "support/Peer.h"
#include "support/Socks4.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bytes moved by the big cases: full sizes in the release build, divided
// under the sanitizers (or by VANTRELO_E2E_DIVISOR).
size_t Scaled(size_t bytes);
bool Sanitized();

// The relay's two paths: the default one, which moves a pair's bytes inside
// the kernel, and the 2 KiB one that every logged or limited pair takes,
// chosen here with -COPY.
struct RelayPath {
    std::string name;
    std::vector<std::string> switches;
};
std::vector<RelayPath> RelayPaths();
// The relay on this thread, and on four worker loops.
std::vector<RelayPath> LoopModes();
void PrintTo(const RelayPath& path, std::ostream* os);
// The proxy's switches for a path: -P0 -GO and the path's own.
std::vector<std::string> SwitchesFor(const RelayPath& path, std::vector<std::string> more = {});

// Each of the bad words, after the switches before, ends the start as a
// usage error: status 2, and a first line on stderr that begins with prefix.
void ExpectUsageErrors(const std::vector<std::string>& before, const std::vector<std::string>& bad,
                       const std::string& prefix);

// ------------------------------------------------------------- processes

// A child process with standard output and error on pipes, read into lines
// by a thread of its own. The destructor ends a child still running with
// SIGTERM, then SIGKILL if it hangs, and fails the test in that case.
class Process {
public:
    Process(const std::string& path, const std::vector<std::string>& args);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }
    // The first standard output line from index `from` on that matches.
    std::optional<std::string> WaitOut(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds timeout, size_t from = 0);
    std::vector<std::string> Out() const;
    std::vector<std::string> Err() const;
    // The exit status, or -1 when the child did not end in time (it is then
    // killed) or ended by a signal.
    int Wait(std::chrono::milliseconds timeout);
    int Terminate(std::chrono::milliseconds timeout = 20s);
    bool Running() const { return !reaped_; }

private:
    void ReadPipes();
    void Reap(int status);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> out_;
    std::vector<std::string> err_;
    std::thread reader_;
};

// The proxy, headless, with the given switches after -NOGUI, listening on
// 127.0.0.1 unless they name an -ADDR; a launcher (such as {"prlimit",
// "--nofile=32"}) runs it in the same process.
class Proxy : public Process {
public:
    explicit Proxy(const std::vector<std::string>& switches, const std::vector<std::string>& launcher = {});
    // The port from " Listening on port: N", or 0 when none came in time.
    uint16_t WaitListening(std::chrono::milliseconds timeout = 10s);
    uint16_t Port() const { return port_; }
    long RssKiB() const;

private:
    uint16_t port_ = 0;
};

// Samples the resident size of a process every few milliseconds while
// alive, and keeps the largest.
class RssSampler {
public:
    explicit RssSampler(pid_t pid);
    ~RssSampler();
    long PeakKiB();

private:
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

long RssKiBOf(pid_t pid);
// Open descriptors (/proc/<pid>/fd), or -1.
int FdCountOf(pid_t pid);
// User plus system time in clock ticks (/proc/<pid>/stat), or -1.
long CpuTicksOf(pid_t pid);
// Looks at cond every few milliseconds until it holds or time is up.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);
// VANTRELO_E2E_SEED when set, so a failing run can be repeated.
uint64_t SeedFromEnv(uint64_t fallback);

struct ToolResult {
    int status = -1;  // -1: killed at the deadline
    std::string out;
    std::string err;
};
// Runs a tool with `input` on its standard input (then closed), collecting
// its output; killed at the deadline.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds timeout);

// --------------------------------------------------------------- sockets

// An owned descriptor.
using vtest::Fd;

// Blocking sockets with send and receive timeouts, so that no helper waits
// for ever.
constexpr auto kIoTimeout = 30s;
Fd Listen(uint16_t& port);
// The same on ::1.
Fd Listen6(uint16_t& port);
Fd Connect(uint16_t port);
// A port on 127.0.0.1 where nothing listens.
uint16_t ClosedPort();
// A port on 127.0.0.1 that was free a moment ago, for a listener that a
// process given it makes itself.
using loopback::FreePort;
// Connects to 127.0.0.1:port from another loopback address.
Fd ConnectFrom(const char* source, uint16_t port);
// One HTTP/1.1 GET of path on 127.0.0.1:port, closed after; the status
// line, the headers and the body, or empty when no reply came.
std::string HttpGet(uint16_t port, const std::string& path);
// The body of an HTTP reply (after its blank line).
std::string HttpBodyOf(const std::string& reply);
void SetIoTimeout(int fd, std::chrono::milliseconds t);

using loopback::SendAll;
bool SendAll(int fd, const std::string& s);
// Exactly n bytes, or fewer when the stream ends, fails or times out.
std::string RecvExactly(int fd, size_t n);
// Everything until the peer closes (or the socket's time-out).
std::string RecvToEnd(int fd);
// True once the peer's end of stream arrives (discarding nothing: any byte
// first makes it false).
bool RecvEof(int fd);
// True when the stream ends, in order or by a reset, before any byte.
bool RecvEnd(int fd);
// Closes with SO_LINGER 0: the peer gets a reset.
void ResetClose(Fd& fd);

using Reply = std::vector<uint8_t>;
// A CONNECT for 127.0.0.1:destPort with the user id and its zero.
using vtest::Request;
// Connects to the proxy and sends a CONNECT to 127.0.0.1:destPort; reply
// gets the proxy's answer (8 bytes, or fewer if it closed first).
Fd SocksConnect(uint16_t proxyPort, uint16_t destPort, Reply* reply);
const Reply& Granted();
const Reply& Refused();
std::string Hex(const Reply& r);
// Bytes written as numbers, for requests and replies.
std::string B(std::initializer_list<int> bytes);
// A file's whole text, empty when it cannot be read.
std::string ReadAll(const std::string& path);

// ------------------------------------------------------------ byte streams

// A deterministic pseudo-random stream; the same seed gives the same bytes
// however they are cut into pieces.
class Stream {
public:
    explicit Stream(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    void Fill(uint8_t* p, size_t n);
    std::string Take(size_t n);

private:
    uint64_t state_;
    uint64_t word_ = 0;
    int left_ = 0;
};

// One pseudo-random word for a seed.
uint64_t RandomWord(uint64_t seed);

// Checks received pieces against the stream they should be.
class Verifier {
public:
    explicit Verifier(uint64_t seed) : expect_(seed) {}
    void Feed(const uint8_t* p, size_t n);
    uint64_t Count() const { return count_; }
    // Offset of the first wrong byte, if any.
    std::optional<uint64_t> FirstBad() const { return bad_; }

private:
    Stream expect_;
    std::vector<uint8_t> scratch_;
    uint64_t count_ = 0;
    std::optional<uint64_t> bad_;
};

// Pauses in reading, bounded: `pauses` pauses of `each`, one after every
// `every` bytes.
struct SlowReading {
    size_t every = 0;
    int pauses = 0;
    std::chrono::milliseconds each{0};
};

struct Transfer {
    uint64_t bytes = 0;
    bool ok = false;  // every byte sent, or every byte received and right
    std::optional<uint64_t> firstBad;
};
Transfer SendStream(int fd, uint64_t seed, uint64_t n);
// Receives n bytes (or until the end of stream, with n = 0 meaning any).
Transfer RecvStream(int fd, uint64_t seed, uint64_t n, SlowReading slow = {});

// ------------------------------------------------------------------ servers

// Listens on 127.0.0.1 (or ::1 with ipv6) and runs `handle` on a thread for
// each connection. Stopping shuts the open connections down, so handlers end.
class Server {
public:
    explicit Server(std::function<void(int fd)> handle, bool ipv6 = false);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    uint16_t Port() const { return port_; }
    size_t Accepted() const { return accepted_.load(); }

private:
    void AcceptLoop();

    std::function<void(int)> handle_;
    Fd listen_;
    uint16_t port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<size_t> accepted_{0};
    std::mutex mu_;
    std::vector<int> open_;
    // Finished handlers are joined at the next accept, so that a long run
    // does not pile up threads.
    struct Handler {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Handler> threads_;
    std::thread acceptor_;
};

// Sends every datagram back to where it came from, on 127.0.0.1 (or ::1),
// on a thread of its own, and counts them.
class UdpEcho {
public:
    // port 0: any; Port() is 0 when the one asked for is taken.
    explicit UdpEcho(bool ipv6 = false, uint16_t port = 0);
    ~UdpEcho();
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;
    uint16_t Port() const { return port_; }
    size_t Received() const { return received_.load(); }

private:
    Fd fd_;
    uint16_t port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<size_t> received_{0};
    std::thread thread_;
};

// Echoes everything until the end of stream, then closes; with limit > 0,
// closes after echoing that many bytes.
std::function<void(int)> Echo(uint64_t limit = 0);
// A minimal HTTP/1.1 server: any GET gets `body`.
std::function<void(int)> HttpBody(std::shared_ptr<const std::string> body);

}  // namespace e2e
