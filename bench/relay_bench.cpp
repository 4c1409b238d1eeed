// The relay benchmark: starts the real proxy headless and measures it
// against direct loopback in the same run. Only 127.0.0.1; every loop is
// bounded in count and in time.
//
//   relay_bench <vantrelo> [--scale=F]
//
// F multiplies every byte and round count (default 1).

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
constexpr double kMiB = 1024.0 * 1024.0;

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
    std::exit(1);
}

// ---------------------------------------------------------------- sockets

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            Reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void SetTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Fd ListenOn(uint16_t& port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(0);
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.Get(), 512) != 0)
        Die("cannot listen on 127.0.0.1");
    socklen_t len = sizeof a;
    ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

Fd ConnectTo(uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    SetTimeouts(s.Get(), 20);
    sockaddr_in a = Loopback(port);
    if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    return s;
}

bool SendAll(int fd, const void* p, size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool RecvAll(int fd, void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        ssize_t r = ::recv(fd, c, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Receives and drops n bytes.
bool Drain(int fd, uint64_t n, std::vector<char>& buf) {
    while (n > 0) {
        ssize_t r = ::recv(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), n)), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        n -= static_cast<uint64_t>(r);
    }
    return true;
}

void WaitEof(int fd) {
    char b[4096];
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
}

// ----------------------------------------------------------------- servers

// Thread per connection, for the few bulk connections.
class ThreadServer {
public:
    explicit ThreadServer(std::function<void(int)> handle) : handle_(std::move(handle)) {
        listen_ = ListenOn(port_);
        if (::pipe2(wake_, O_CLOEXEC) != 0) Die("pipe");
        thread_ = std::thread([this] { Loop(); });
    }
    ~ThreadServer() {
        char c = 0;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
        thread_.join();
        {
            std::lock_guard<std::mutex> l(mu_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : conns_) t.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    uint16_t Port() const { return port_; }

private:
    void Loop() {
        for (;;) {
            pollfd p[2] = {{listen_.Get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
            if (p[1].revents) return;
            int fd = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            SetTimeouts(fd, 30);
            std::lock_guard<std::mutex> l(mu_);
            open_.push_back(fd);
            conns_.emplace_back([this, fd] {
                handle_(fd);
                std::lock_guard<std::mutex> l2(mu_);
                std::erase(open_, fd);
                ::close(fd);
            });
        }
    }
    std::function<void(int)> handle_;
    Fd listen_;
    uint16_t port_ = 0;
    int wake_[2] = {-1, -1};
    std::mutex mu_;
    std::vector<int> open_;
    std::vector<std::thread> conns_;
    std::thread thread_;
};

// Source: reads an 8-byte count and sends that many bytes. Sink: reads an
// 8-byte count, takes that many bytes and answers one byte.
std::vector<char>& Block() {
    static std::vector<char> b(256 * 1024, 'x');
    return b;
}

// Ends the endless source of the bulk stream: after its client has gone,
// the proxy would take and drop its bytes for a while.
std::atomic<bool> gStopSources{false};

void Source(int fd) {
    uint64_t n;
    if (!RecvAll(fd, &n, sizeof n)) return;
    auto& b = Block();
    while (n > 0 && !gStopSources.load()) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(b.size(), n));
        if (!SendAll(fd, b.data(), k)) return;
        n -= k;
    }
    WaitEof(fd);
}

void Sink(int fd) {
    uint64_t n;
    if (!RecvAll(fd, &n, sizeof n)) return;
    std::vector<char> buf(256 * 1024);
    if (!Drain(fd, n, buf)) return;
    char ack = 1;
    SendAll(fd, &ack, 1);
    WaitEof(fd);
}

// One thread, many connections: echoes what arrives.
class EchoServer {
public:
    EchoServer() {
        listen_ = ListenOn(port_);
        ep_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
        ::fcntl(listen_.Get(), F_SETFL, O_NONBLOCK);
        if (::pipe2(wake_, O_CLOEXEC) != 0) Die("pipe");
        Add(listen_.Get());
        Add(wake_[0]);
        thread_ = std::thread([this] { Loop(); });
    }
    ~EchoServer() {
        char c = 0;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
        thread_.join();
        for (auto& [fd, pending] : conns_) ::close(fd);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    uint16_t Port() const { return port_; }

private:
    void Add(int fd) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        ::epoll_ctl(ep_.Get(), EPOLL_CTL_ADD, fd, &e);
    }
    void Loop() {
        std::vector<char> buf(64 * 1024);
        epoll_event evs[256];
        for (;;) {
            int n = ::epoll_wait(ep_.Get(), evs, 256, -1);
            for (int i = 0; i < n; ++i) {
                int fd = evs[i].data.fd;
                if (fd == wake_[0]) return;
                if (fd == listen_.Get()) {
                    int c;
                    while ((c = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
                        NoDelay(c);
                        conns_[c];
                        Add(c);
                    }
                    continue;
                }
                ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
                if (r > 0) {
                    // Small requests: the reply fits the system's buffer;
                    // a peer that stops reading loses the rest.
                    ssize_t w = ::send(fd, buf.data(), static_cast<size_t>(r), MSG_NOSIGNAL);
                    if (w == r) continue;
                } else if (r < 0 && errno == EAGAIN) {
                    continue;
                }
                ::epoll_ctl(ep_.Get(), EPOLL_CTL_DEL, fd, nullptr);
                conns_.erase(fd);
                ::close(fd);
            }
        }
    }
    Fd listen_, ep_;
    uint16_t port_ = 0;
    int wake_[2] = {-1, -1};
    std::map<int, int> conns_;
    std::thread thread_;
};

// ------------------------------------------------------------------ proxy

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool WaitPid(pid_t pid, std::chrono::milliseconds timeout, int* status) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            if (status) *status = st;
            return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);  // bounded by the deadline
    }
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& outFile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) Die("cannot start " + argv[0]);
    return pid;
}

class Proxy {
public:
    explicit Proxy(const std::string& exe) {
        out_ = "/tmp/relay_bench_proxy." + std::to_string(::getpid()) + ".out";
        pid_ = Spawn({exe, "-NOGUI", "-P0", "-GO"}, out_);
        const std::string prefix = " Listening on port: ";
        auto deadline = Clock::now() + 10s;
        while (port_ == 0 && Clock::now() < deadline) {
            std::string text = ReadFile(out_);
            size_t at = text.find(prefix);
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                port_ = static_cast<uint16_t>(std::stoul(text.substr(at + prefix.size())));
            else
                std::this_thread::sleep_for(5ms);  // bounded by the deadline
        }
        if (port_ == 0) Die("the proxy did not listen: " + ReadFile(out_));
    }
    ~Proxy() {
        ::kill(pid_, SIGTERM);
        int st = 0;
        if (!WaitPid(pid_, 20s, &st)) {
            std::fprintf(stderr, "relay_bench: the proxy did not end on SIGTERM; killed\n");
            ::kill(pid_, SIGKILL);
            WaitPid(pid_, 10s, nullptr);
        } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            std::fprintf(stderr, "relay_bench: the proxy ended with status %d\n", st);
        }
        ::unlink(out_.c_str());
    }
    pid_t Pid() const { return pid_; }
    uint16_t Port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string out_;
};

// A number field of /proc/<pid>/status, 0 when missing.
long StatusField(pid_t pid, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string k;
    while (f >> k) {
        if (k == key) {
            long v = 0;
            f >> v;
            return v;
        }
        f.ignore(1 << 16, '\n');
    }
    return 0;
}

// key: "VmRSS:" (all resident pages) or "RssAnon:" (without the mapped
// program and libraries).
long RssKiB(pid_t pid, const char* key = "VmRSS:") { return StatusField(pid, key); }

long TracerPid(pid_t pid) { return StatusField(pid, "TracerPid:"); }

// User plus system time of a process, in seconds.
double CpuSeconds(pid_t pid) {
    std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) ut = std::stoull(field);
        if (i == 15) st = std::stoull(field);
    }
    return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The system's count of connections dropped because a listen queue was
// full (TcpExt ListenOverflows).
long ListenOverflows() {
    std::istringstream in(ReadFile("/proc/net/netstat"));
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenOverflows") return std::atol(value.c_str());
    }
    return 0;
}

// ----------------------------------------------------------------- client

// Direct (proxy 0) or through the proxy to 127.0.0.1:dest.
struct Target {
    uint16_t proxy = 0;
    const char* Name() const { return proxy ? "proxy" : "direct"; }
};

enum class OpenResult { Ok, Refused, Failed };

Fd Open(Target t, uint16_t dest, OpenResult* result = nullptr) {
    auto fail = [&](OpenResult r) {
        if (result) *result = r;
        return Fd();
    };
    Fd s = ConnectTo(t.proxy ? t.proxy : dest);
    if (!s) return fail(OpenResult::Failed);
    if (t.proxy) {
        uint8_t req[9] = {4, 1, static_cast<uint8_t>(dest >> 8), static_cast<uint8_t>(dest), 127, 0, 0, 1, 0};
        uint8_t rep[8];
        if (!SendAll(s.Get(), req, sizeof req)) return fail(OpenResult::Failed);
        if (!RecvAll(s.Get(), rep, sizeof rep)) return fail(OpenResult::Failed);
        if (rep[0] != 0 || rep[1] != 0x5A) return fail(OpenResult::Refused);
    }
    if (result) *result = OpenResult::Ok;
    return s;
}

// Seconds for n bytes from the destination to the client.
double Download(Target t, uint16_t source, uint64_t n) {
    Fd s = Open(t, source);
    if (!s) Die(std::string("cannot open a stream, ") + t.Name());
    std::vector<char> buf(256 * 1024);
    auto t0 = Clock::now();
    if (!SendAll(s.Get(), &n, sizeof n) || !Drain(s.Get(), n, buf)) Die("download broke off");
    return Secs(Clock::now() - t0);
}

// Seconds for n bytes from the client to the destination, until it
// acknowledged them.
double Upload(Target t, uint16_t sink, uint64_t n) {
    Fd s = Open(t, sink);
    if (!s) Die(std::string("cannot open a stream, ") + t.Name());
    auto& b = Block();
    auto t0 = Clock::now();
    if (!SendAll(s.Get(), &n, sizeof n)) Die("upload broke off");
    for (uint64_t left = n; left > 0;) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(b.size(), left));
        if (!SendAll(s.Get(), b.data(), k)) Die("upload broke off");
        left -= k;
    }
    char ack;
    if (!RecvAll(s.Get(), &ack, 1)) Die("upload not acknowledged");
    return Secs(Clock::now() - t0);
}

struct Multi {
    double aggregate = 0;  // MiB/s
    double slowest = 0, fastest = 0;
};

Multi Streams(Target t, uint16_t source, int k, uint64_t each) {
    std::vector<Fd> socks(k);
    for (int i = 0; i < k; ++i) {
        socks[i] = Open(t, source);
        if (!socks[i]) Die("cannot open parallel streams");
    }
    std::vector<double> secs(k);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < k; ++i)
        threads.emplace_back([&, i] {
            std::vector<char> buf(256 * 1024);
            ++ready;
            while (!go.load()) std::this_thread::yield();
            auto t0 = Clock::now();
            if (!SendAll(socks[i].Get(), &each, sizeof each) || !Drain(socks[i].Get(), each, buf))
                Die("parallel stream broke off");
            secs[i] = Secs(Clock::now() - t0);
        });
    while (ready.load() < k) std::this_thread::yield();
    auto t0 = Clock::now();
    go = true;
    for (auto& th : threads) th.join();
    double wall = Secs(Clock::now() - t0);
    Multi m;
    m.aggregate = static_cast<double>(each) * k / kMiB / wall;
    auto [lo, hi] = std::minmax_element(secs.begin(), secs.end());
    m.slowest = static_cast<double>(each) / kMiB / *hi;
    m.fastest = static_cast<double>(each) / kMiB / *lo;
    return m;
}

struct Rate {
    double perSec = 0;
    long ok = 0, refused = 0, failed = 0;
};

// Open (handshake), echo 32 bytes, close; `clients` at once, until `total`
// are done or the time is up.
Rate ConnRate(Target t, uint16_t echo, int clients, long total, std::chrono::seconds cap) {
    std::atomic<long> issued{0}, ok{0}, refused{0}, failed{0};
    auto deadline = Clock::now() + cap;
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            char msg[32], back[32];
            std::memset(msg, 'e', sizeof msg);
            while (issued.fetch_add(1) < total && Clock::now() < deadline) {
                OpenResult r;
                Fd s = Open(t, echo, &r);
                if (r == OpenResult::Refused) {
                    ++refused;
                    continue;
                }
                if (!s || !SendAll(s.Get(), msg, sizeof msg) || !RecvAll(s.Get(), back, sizeof back) ||
                    std::memcmp(msg, back, sizeof msg) != 0) {
                    ++failed;
                    continue;
                }
                ++ok;
            }
        });
    for (auto& th : threads) th.join();
    Rate r;
    r.ok = ok;
    r.refused = refused;
    r.failed = failed;
    r.perSec = static_cast<double>(r.ok) / Secs(Clock::now() - t0);
    return r;
}

struct Latency {
    double p50 = 0, p99 = 0;  // microseconds
};

// 1-byte round trips on one pair, optionally beside one bulk download.
Latency RoundTrips(Target t, uint16_t echo, uint16_t source, int rounds, bool besideBulk) {
    std::atomic<bool> stop{false};
    std::atomic<bool> flowing{false};
    std::thread bulk;
    if (besideBulk) {
        bulk = std::thread([&] {
            Fd s = Open(t, source);
            if (!s) Die("cannot open the bulk stream");
            uint64_t huge = 1ull << 40;  // ended by closing
            std::vector<char> buf(256 * 1024);
            SendAll(s.Get(), &huge, sizeof huge);
            auto deadline = Clock::now() + 120s;
            while (!stop.load() && Clock::now() < deadline) {
                if (::recv(s.Get(), buf.data(), buf.size(), 0) <= 0) break;
                flowing = true;
            }
        });
        auto until = Clock::now() + 10s;
        while (!flowing.load() && Clock::now() < until) std::this_thread::yield();
        if (!flowing.load()) Die("the bulk stream did not start");
    }
    Fd s = Open(t, echo);
    if (!s) Die("cannot open the echo pair");
    NoDelay(s.Get());
    std::vector<double> us;
    us.reserve(static_cast<size_t>(rounds));
    char b = 'p';
    auto deadline = Clock::now() + 60s;
    for (int i = 0; i < rounds + 200 && Clock::now() < deadline; ++i) {
        auto t0 = Clock::now();
        if (!SendAll(s.Get(), &b, 1) || !RecvAll(s.Get(), &b, 1)) Die("round trip broke off");
        if (i >= 200) us.push_back(Secs(Clock::now() - t0) * 1e6);  // after a warm-up
    }
    stop = true;
    if (bulk.joinable()) {
        gStopSources = true;
        bulk.join();
        // The source sees the flag within one block; then it waits for its
        // connection to end, which stops its thread.
        std::this_thread::sleep_for(100ms);
        gStopSources = false;
    }
    std::sort(us.begin(), us.end());
    Latency l;
    if (!us.empty()) {
        l.p50 = us[us.size() / 2];
        l.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    return l;
}

// ----------------------------------------------------------------- strace

struct Syscalls {
    long total = 0;
    struct Call {
        long calls, errors;
        std::string name;
        bool operator<(const Call& o) const { return calls < o.calls; }
    };
    std::vector<Call> top;
};

// Counts the proxy's system calls over `load`, with strace attached.
std::optional<Syscalls> Traced(pid_t pid, const std::function<void()>& load) {
    std::string out = "/tmp/relay_bench_strace." + std::to_string(::getpid());
    pid_t tracer =
        Spawn({"strace", "-f", "-c", "-o", out + ".txt", "-p", std::to_string(pid)}, out + ".log");
    auto deadline = Clock::now() + 10s;
    while (TracerPid(pid) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (TracerPid(pid) == 0) {
        ::kill(tracer, SIGKILL);
        WaitPid(tracer, 10s, nullptr);
        return std::nullopt;
    }
    load();
    ::kill(tracer, SIGINT);
    if (!WaitPid(tracer, 20s, nullptr)) {
        ::kill(tracer, SIGKILL);
        WaitPid(tracer, 10s, nullptr);
        return std::nullopt;
    }
    Syscalls sc;
    std::istringstream in(ReadFile(out + ".txt"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> tok;
        for (std::string w; f >> w;) tok.push_back(w);
        if (tok.size() < 5 || tok[0].find('.') == std::string::npos || tok.back() == "total") continue;
        long calls = std::atol(tok[3].c_str());
        long errors = tok.size() >= 6 ? std::atol(tok[4].c_str()) : 0;
        sc.total += calls;
        sc.top.push_back({calls, errors, tok.back()});
    }
    std::sort(sc.top.rbegin(), sc.top.rend());
    if (sc.top.size() > 5) sc.top.resize(5);
    ::unlink((out + ".txt").c_str());
    ::unlink((out + ".log").c_str());
    return sc;
}

double Ratio(double proxy, double direct) { return direct > 0 ? proxy / direct : 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: relay_bench <vantrelo> [--scale=F]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    double scale = 1;
    for (int i = 2; i < argc; ++i)
        if (std::strncmp(argv[i], "--scale=", 8) == 0) scale = std::atof(argv[i] + 8);
    if (scale <= 0) scale = 1;
    auto bytes = [&](double mib) { return static_cast<uint64_t>(mib * scale * kMiB); };
    auto count = [&](long n) { return std::max<long>(1, static_cast<long>(static_cast<double>(n) * scale)); };

    ThreadServer source(Source), sink(Sink);
    EchoServer echo;
    Proxy proxy(argv[1]);
    const Target direct{0}, via{proxy.Port()};
    const Target both[2] = {direct, via};

    std::printf("relay benchmark: proxy pid %d on 127.0.0.1:%u, scale %.2f\n\n", proxy.Pid(), proxy.Port(), scale);
    long rssIdle = RssKiB(proxy.Pid());
    long anonIdle = RssKiB(proxy.Pid(), "RssAnon:");

    // --- one stream each way, and the processor time of the relay
    const uint64_t one = bytes(1024);
    std::printf("one stream, %.0f MiB                 direct MiB/s   proxy MiB/s   ratio\n", one / kMiB);
    double cpuPerGiB[2] = {0, 0};
    for (int dir = 0; dir < 2; ++dir) {
        double rate[2];
        for (int k = 0; k < 2; ++k) {
            double cpu0 = CpuSeconds(proxy.Pid());
            double s = dir == 0 ? Download(both[k], source.Port(), one) : Upload(both[k], sink.Port(), one);
            rate[k] = one / kMiB / s;
            if (k == 1) cpuPerGiB[dir] = (CpuSeconds(proxy.Pid()) - cpu0) / (one / kMiB / 1024.0);
        }
        std::printf("  %-34s %12.0f %13.0f %7.2f\n", dir == 0 ? "destination -> client" : "client -> destination",
                    rate[0], rate[1], Ratio(rate[1], rate[0]));
    }

    // --- parallel streams
    std::printf("\nparallel streams, destination -> client  aggregate MiB/s (slowest..fastest stream)\n");
    for (int k : {8, 32}) {
        uint64_t each = bytes(k == 8 ? 128 : 32);
        Multi m[2];
        for (int i = 0; i < 2; ++i) m[i] = Streams(both[i], source.Port(), k, each);
        std::printf("  %2d x %4.0f MiB   direct %6.0f (%5.0f..%5.0f)   proxy %6.0f (%5.0f..%5.0f)   ratio %.2f\n", k,
                    each / kMiB, m[0].aggregate, m[0].slowest, m[0].fastest, m[1].aggregate, m[1].slowest,
                    m[1].fastest, Ratio(m[1].aggregate, m[0].aggregate));
    }

    // --- connections per second
    std::printf("\nconnections per second (handshake + 32-byte echo + close)\n");
    for (int clients : {1, 16}) {
        Rate r[2];
        long total = count(clients == 1 ? 3000 : 8000);
        long overflows[2];
        for (int i = 0; i < 2; ++i) {
            long before = ListenOverflows();
            r[i] = ConnRate(both[i], echo.Port(), clients, total, 20s);
            overflows[i] = ListenOverflows() - before;
        }
        std::printf("  %2d client(s)    direct %7.0f/s (ok %ld, refused %ld, failed %ld)   proxy %7.0f/s (ok %ld, "
                    "refused %ld, failed %ld)   ratio %.2f   listen-queue overflows direct %ld, proxy %ld\n",
                    clients, r[0].perSec, r[0].ok, r[0].refused, r[0].failed, r[1].perSec, r[1].ok, r[1].refused,
                    r[1].failed, Ratio(r[1].perSec, r[0].perSec), overflows[0], overflows[1]);
    }

    // --- latency
    std::printf("\n1-byte round trip, microseconds       direct p50 / p99     proxy p50 / p99    p50 ratio\n");
    int rounds = static_cast<int>(count(5000));
    for (bool bulk : {false, true}) {
        Latency l[2];
        for (int i = 0; i < 2; ++i) l[i] = RoundTrips(both[i], echo.Port(), source.Port(), rounds, bulk);
        std::printf("  %-34s %8.1f / %7.1f   %8.1f / %7.1f   %6.2f\n", bulk ? "beside one bulk stream" : "idle",
                    l[0].p50, l[0].p99, l[1].p50, l[1].p99, Ratio(l[1].p50, l[0].p50));
    }

    // --- processor time and system calls per amount relayed
    std::printf("\nprocessor seconds (user + system) per GiB relayed: destination -> client %.3f, client -> "
                "destination %.3f\n",
                cpuPerGiB[0], cpuPerGiB[1]);
    const uint64_t traced = bytes(64);
    for (int dir = 0; dir < 2; ++dir) {
        auto sc = Traced(proxy.Pid(), [&] {
            if (dir == 0) Download(via, source.Port(), traced);
            else Upload(via, sink.Port(), traced);
        });
        if (!sc) {
            std::printf("system calls: strace could not attach\n");
            break;
        }
        std::printf("system calls per MiB relayed, %s (%.0f MiB under strace -c -f): %.0f   top:",
                    dir == 0 ? "destination -> client" : "client -> destination", traced / kMiB,
                    sc->total / (traced / kMiB));
        for (auto& c : sc->top) {
            std::printf(" %s %.0f", c.name.c_str(), c.calls / (traced / kMiB));
            if (c.errors) std::printf(" (%.0f failed)", c.errors / (traced / kMiB));
        }
        std::printf("\n");
    }

    // --- resident size
    const int idlePairs = 60;
    std::vector<Fd> pairs;
    for (int i = 0; i < idlePairs; ++i) {
        Fd s = Open(via, echo.Port());
        if (!s) Die("cannot open an idle pair");
        pairs.push_back(std::move(s));
    }
    long rssPairs = RssKiB(proxy.Pid());
    long anonPairs = RssKiB(proxy.Pid(), "RssAnon:");
    pairs.clear();
    long rssHeld = 0, anonHeld = 0;
    {
        // A reader that takes nothing for a while from a destination that
        // would send 256 MiB.
        Fd s = Open(via, source.Port());
        uint64_t n = bytes(256);
        if (!s || !SendAll(s.Get(), &n, sizeof n)) Die("cannot open the held pair");
        auto until = Clock::now() + 2s;
        while (Clock::now() < until) {
            rssHeld = std::max(rssHeld, RssKiB(proxy.Pid()));
            anonHeld = std::max(anonHeld, RssKiB(proxy.Pid(), "RssAnon:"));
            std::this_thread::sleep_for(20ms);
        }
        std::vector<char> buf(256 * 1024);
        if (!Drain(s.Get(), n, buf)) Die("held pair broke off");
    }
    std::printf("\nresident size of the proxy, VmRSS (RssAnon) KiB: idle %ld (%ld); with %d idle pairs %ld (%ld), "
                "%.1f KiB per pair; while a reader holds a pair back %ld (%ld)\n",
                rssIdle, anonIdle, idlePairs, rssPairs, anonPairs,
                static_cast<double>(rssPairs - rssIdle) / idlePairs, rssHeld, anonHeld);
    return 0;
}
