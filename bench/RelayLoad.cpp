/*
 * Moves counted bytes over loopback TCP and times them, with small servers at one end and client
 * functions at the other that connect directly or through a SOCKS proxy. Open makes the connection
 * and any handshake; Transfer or an echo loop then carries the data, and the callers divide bytes
 * or connections by steady-clock time. A bulk stream starts with its length as a raw uint64_t,
 * which works because both ends run on one machine. The servers' threads are woken for their end
 * through a pipe. Errors that would spoil a result go to Die.
 */
#include "RelayLoad.h"

#include "loopback/Addr.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

using namespace std::chrono_literals;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

namespace {
std::mutex gDieMu;
std::vector<std::function<void()>> gAtDie;
}  // namespace

void AtDie(std::function<void()> f) {
    std::lock_guard<std::mutex> l(gDieMu);
    gAtDie.push_back(std::move(f));
}

void Die(const std::string& what) {
    // The first caller cleans up and ends the program; any other waits here.
    static std::mutex once;
    // Held until the process ends, so a hook must not call Die: its thread would lock a mutex it
    // already holds.
    once.lock();
    std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
    std::vector<std::function<void()>> todo;
    {
        std::lock_guard<std::mutex> l(gDieMu);
        // Taken out under the lock and run without it, so a hook that calls AtDie does not block.
        todo.swap(gAtDie);
    }
    for (auto it = todo.rbegin(); it != todo.rend(); ++it) (*it)();
    // _Exit runs no static destructors, which other threads could still be using the objects of.
    std::_Exit(1);
}

namespace {

using loopback::Loopback;

// Bounds each blocking recv and send. When the time is up the call returns -1 with EAGAIN, which
// Drain takes as a failure.
void SetTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Turns off Nagle's algorithm, so a small message does not wait for the ACK of the one before it.
void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Binds to port 0, so the system picks a free port, and hands its number back through port.
Fd ListenOn(uint16_t& port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(0);
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.Get(), 4096) != 0)
        Die("cannot listen on 127.0.0.1");
    port = loopback::LocalPort(s.Get());
    return s;
}

Fd ConnectTo(uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before connect, because on Linux the send timeout bounds the connect as well.
    SetTimeouts(s.Get(), 20);
    sockaddr_in a = Loopback(port);
    if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    return s;
}

// Receives and drops n bytes.
bool Drain(int fd, uint64_t n, std::vector<char>& buf) {
    while (n > 0) {
        // Asks for no more than is left, so bytes after the n-th stay in the socket. With a 256
        // KiB buffer and 300 KiB due, a full first read leaves 44 KiB to ask for.
        ssize_t r = ::recv(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), n)), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        n -= static_cast<uint64_t>(r);
    }
    return true;
}

// Returns when the peer closes, on an error, or when the receive timeout passes with no data. What
// still arrives is dropped.
void WaitEof(int fd) {
    char b[4096];
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
}

// Filled once, by the thread-safe start of a local static, then shared by all sending threads, so
// it must not be changed.
std::vector<char>& Block() {
    static std::vector<char> b(256 * 1024, 'x');
    return b;
}

bool SendCount(int fd, uint64_t n) {
    auto& b = Block();
    while (n > 0) {
        // 600 KiB goes out as 256, 256 and 88 KiB.
        size_t k = static_cast<size_t>(std::min<uint64_t>(b.size(), n));
        if (!SendAll(fd, b.data(), k)) return false;
        n -= k;
    }
    return true;
}

// Ends the endless source of the bulk stream: after its client has gone,
// the peer would take and drop its bytes for a while.
std::atomic<bool> gStopSources{false};

// One stream on an open pair: the request, then the bytes.
bool Transfer(int fd, Way way, uint64_t n, std::vector<char>& buf) {
    if (!SendAll(fd, &n, sizeof n)) return false;
    if (way == Way::Down) return Drain(fd, n, buf);
    // An upload is done only when the sink's byte is back; until then data may still sit in socket
    // buffers or in a proxy.
    char ack;
    return SendCount(fd, n) && RecvAll(fd, &ack, 1);
}

uint16_t PortFor(const Destinations& d, Way way) { return way == Way::Down ? d.source : d.sink; }

}  // namespace

// ----------------------------------------------------------------- servers

ThreadServer::ThreadServer(std::function<void(int)> handle) : handle_(std::move(handle)) {
    listen_ = ListenOn(port_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) Die("pipe");
    // Started last, because Loop uses the listener and the pipe at once.
    thread_ = std::thread([this] { Loop(); });
}

// The order matters. Joining the accept thread first means open_ and conns_ no longer grow; the
// shutdowns then make handlers blocked in recv or send return, so that the joins can finish.
ThreadServer::~ThreadServer() {
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
    thread_.join();
    {
        std::lock_guard<std::mutex> l(mu_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without mu_, which every connection thread needs on its way out.
    for (auto& t : conns_) t.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void ThreadServer::Loop() {
    for (;;) {
        pollfd p[2] = {{listen_.Get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
        // Tested before accept4: the listener is blocking, so accepting when only the pipe had
        // woken the poll would hang the loop.
        if (p[1].revents) return;
        int fd = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        SetTimeouts(fd, 30);
        std::lock_guard<std::mutex> l(mu_);
        // Entered before the thread starts, so the erase at the thread's end finds it.
        open_.push_back(fd);
        conns_.emplace_back([this, fd] {
            handle_(fd);
            // Erase and close share one lock, so the destructor cannot shut down a number that was
            // closed and given to another socket.
            std::lock_guard<std::mutex> l2(mu_);
            std::erase(open_, fd);
            ::close(fd);
        });
    }
}

// Leaves fd open on every path; a ThreadServer closes it once its handler has returned.
void Source(int fd) {
    uint64_t n;
    if (!RecvAll(fd, &n, sizeof n)) return;
    auto& b = Block();
    while (n > 0 && !gStopSources.load()) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(b.size(), n));
        if (!SendAll(fd, b.data(), k)) return;
        n -= k;
    }
    // Also reached with bytes unsent, when gStopSources ended the loop.
    WaitEof(fd);
}

void Sink(int fd) {
    uint64_t n;
    if (!RecvAll(fd, &n, sizeof n)) return;
    std::vector<char> buf(256 * 1024);
    // A short upload gets no acknowledgement, so Transfer fails at the client's end.
    if (!Drain(fd, n, buf)) return;
    char ack = 1;
    SendAll(fd, &ack, 1);
    WaitEof(fd);
}

EchoServer::EchoServer() {
    listen_ = ListenOn(port_);
    ep_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    ::fcntl(listen_.Get(), F_SETFL, O_NONBLOCK);
    if (::pipe2(wake_, O_CLOEXEC) != 0) Die("pipe");
    Add(listen_.Get());
    Add(wake_[0]);
    thread_ = std::thread([this] { Loop(); });
}

// conns_ needs no lock: the loop thread alone changes it, and after the join this thread closes
// what is left.
EchoServer::~EchoServer() {
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// Level-triggered, so data beyond one 64 KiB read is reported again by the next epoll_wait, and
// Loop can read each ready socket just once per event.
void EchoServer::Add(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(ep_.Get(), EPOLL_CTL_ADD, fd, &e);
}

void EchoServer::Loop() {
    std::vector<char> buf(64 * 1024);
    epoll_event evs[256];
    for (;;) {
        int n = ::epoll_wait(ep_.Get(), evs, 256, -1);
        // An interrupted wait gives n = -1, which skips this loop and waits again.
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            if (fd == wake_[0]) return;
            if (fd == listen_.Get()) {
                int c;
                // Accepts until the non-blocking listener has nobody left, so one event takes in a
                // whole burst.
                while ((c = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
                    NoDelay(c);
                    conns_.push_back(c);
                    Add(c);
                }
                continue;
            }
            ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
            if (r > 0) {
                // Small requests: the reply fits the system's buffer; a
                // peer that stops reading loses the rest.
                ssize_t w = ::send(fd, buf.data(), static_cast<size_t>(r), MSG_NOSIGNAL);
                // Only a complete echo keeps the connection here. A short or failed send, the
                // peer's end (r = 0) and other receive errors go on to the removal below.
                if (w == r) continue;
            } else if (r < 0 && errno == EAGAIN) {
                continue;
            }
            ::epoll_ctl(ep_.Get(), EPOLL_CTL_DEL, fd, nullptr);
            // epoll_wait lists a descriptor at most once per batch, so no later entry of evs means
            // the one closed here.
            std::erase(conns_, fd);
            ::close(fd);
        }
    }
}

// ----------------------------------------------------------------- clients

Fd Open(Target t, uint16_t dest, OpenResult* result) {
    // Both kinds of failure return an empty Fd; only result tells them apart. Failed means that
    // the connection or the exchange broke, Refused that the peer answered with something other
    // than a grant.
    auto fail = [&](OpenResult r) {
        if (result) *result = r;
        return Fd();
    };
    Fd s = ConnectTo(t.proxy ? t.proxy : dest);
    if (!s) return fail(OpenResult::Failed);
    if (t.proxy && t.socks5) {
        // Version 5, one method offered, and that is 0, no authentication. The peer has to choose
        // it.
        const uint8_t hello[3] = {5, 1, 0};
        uint8_t choice[2];
        if (!SendAll(s.Get(), hello, sizeof hello) || !RecvAll(s.Get(), choice, sizeof choice))
            return fail(OpenResult::Failed);
        if (choice[0] != 5 || choice[1] != 0) return fail(OpenResult::Refused);
        // A CONNECT to an IPv4 address, with the port's high byte first: 8080 is sent as 31, 144.
        const uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(dest >> 8), static_cast<uint8_t>(dest)};
        // The length of a reply with an IPv4 address: 4 bytes of header, 4 of address, 2 of port.
        // Unread bytes would turn up in the stream.
        uint8_t rep[10];
        if (!SendAll(s.Get(), req, sizeof req) || !RecvAll(s.Get(), rep, sizeof rep)) return fail(OpenResult::Failed);
        if (rep[0] != 5 || rep[1] != 0) return fail(OpenResult::Refused);
    } else if (t.proxy) {
        // The last 0 ends an empty user id.
        uint8_t req[9] = {4, 1, static_cast<uint8_t>(dest >> 8), static_cast<uint8_t>(dest), 127, 0, 0, 1, 0};
        uint8_t rep[8];
        if (!SendAll(s.Get(), req, sizeof req)) return fail(OpenResult::Failed);
        if (!RecvAll(s.Get(), rep, sizeof rep)) return fail(OpenResult::Failed);
        // A SOCKS4 reply starts with 0, and 0x5A means granted.
        if (rep[0] != 0 || rep[1] != 0x5A) return fail(OpenResult::Refused);
    }
    if (result) *result = OpenResult::Ok;
    return s;
}

double OneStream(Target t, const Destinations& d, Way way, uint64_t n) {
    Fd s = Open(t, PortFor(d, way));
    if (!s) Die("cannot open a stream");
    std::vector<char> buf(256 * 1024);
    // Taken after Open, so the connect and the handshake are not timed. 64 MiB in half a second
    // gives 128.
    auto t0 = Clock::now();
    if (!Transfer(s.Get(), way, n, buf)) Die("a stream broke off");
    return static_cast<double>(n) / kMiB / Secs(Clock::now() - t0);
}

Multi Streams(Target t, const Destinations& d, Way way, int k, uint64_t each) {
    std::vector<Fd> socks(static_cast<size_t>(k));
    for (auto& s : socks) {
        s = Open(t, PortFor(d, way));
        if (!s) Die("cannot open parallel streams");
    }
    std::vector<double> secs(static_cast<size_t>(k));
    // Each thread reports once its buffer exists, then spins on go, so that all streams start
    // together.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < socks.size(); ++i)
        threads.emplace_back([&, i] {
            std::vector<char> buf(256 * 1024);
            ++ready;
            while (!go.load()) std::this_thread::yield();
            auto t0 = Clock::now();
            if (!Transfer(socks[i].Get(), way, each, buf)) Die("a parallel stream broke off");
            secs[i] = Secs(Clock::now() - t0);
        });
    while (ready.load() < k) std::this_thread::yield();
    auto t0 = Clock::now();
    go = true;
    for (auto& th : threads) th.join();
    double wall = Secs(Clock::now() - t0);
    Multi m;
    m.aggregate = static_cast<double>(each) * k / kMiB / wall;
    // The longest time gives the slowest rate. Two streams of 100 MiB that take 1 s and 2 s give
    // fastest 100, slowest 50 and an aggregate of about 100. k must be at least 1, or there is no
    // element to read.
    auto [lo, hi] = std::minmax_element(secs.begin(), secs.end());
    m.slowest = static_cast<double>(each) / kMiB / *hi;
    m.fastest = static_cast<double>(each) / kMiB / *lo;
    return m;
}

Rate ConnRate(Target t, uint16_t echo, int clients, long total, std::chrono::seconds cap) {
    std::atomic<long> issued{0}, ok{0}, refused{0}, failed{0}, retransmitted{0};
    auto deadline = Clock::now() + cap;
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            char msg[32], back[32];
            std::memset(msg, 'e', sizeof msg);
            // Each attempt draws a number; with total = 1000, numbers 0 to 999 are used and a
            // thread stops at its first one beyond. The deadline is tested between connections, so
            // one under way is finished first.
            while (issued.fetch_add(1) < total && Clock::now() < deadline) {
                OpenResult r;
                Fd s = Open(t, echo, &r);
                if (r == OpenResult::Refused) {
                    ++refused;
                    continue;
                }
                bool good = s && SendAll(s.Get(), msg, sizeof msg) && RecvAll(s.Get(), back, sizeof back) &&
                            std::memcmp(msg, back, sizeof msg) == 0;
                if (s) {
                    // Read while the socket is still open. A connection counts once, however many
                    // segments it sent again.
                    tcp_info info{};
                    socklen_t len = sizeof info;
                    if (::getsockopt(s.Get(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_total_retrans > 0)
                        ++retransmitted;
                }
                ++(good ? ok : failed);
            }
        });
    for (auto& th : threads) th.join();
    Rate r;
    r.ok = ok;
    r.refused = refused;
    r.failed = failed;
    r.retransmitted = retransmitted;
    // Only good connections count, over the time of all attempts: 90 good ones of 100 in 3 s give
    // 30.
    r.perSec = static_cast<double>(r.ok) / Secs(Clock::now() - t0);
    return r;
}

Latency RoundTrips(Target t, const Destinations& d, int rounds, bool besideBulk) {
    return RoundTripsBeside(t, d, rounds, besideBulk ? 1 : 0).rtt;
}

Beside RoundTripsBeside(Target t, const Destinations& d, int rounds, int bulkStreams) {
    std::atomic<bool> stop{false};
    std::atomic<int> flowing{0};
    std::atomic<uint64_t> bulkBytes{0};
    std::vector<std::thread> bulk;
    for (int k = 0; k < bulkStreams; ++k)
        bulk.emplace_back([&] {
            Fd s = Open(t, d.source);
            if (!s) Die("cannot open the bulk stream");
            uint64_t huge = 1ull << 40;  // ended by closing
            std::vector<char> buf(256 * 1024);
            SendAll(s.Get(), &huge, sizeof huge);
            auto deadline = Clock::now() + 120s;
            bool counted = false;
            while (!stop.load() && Clock::now() < deadline) {
                ssize_t n = ::recv(s.Get(), buf.data(), buf.size(), 0);
                if (n <= 0) break;
                bulkBytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
                // Set by the first data, not by the connect, so the main thread knows that bytes
                // really flow.
                if (!counted) {
                    counted = true;
                    ++flowing;
                }
            }
        });
    if (bulkStreams > 0) {
        auto until = Clock::now() + 10s;
        while (flowing.load() < bulkStreams && Clock::now() < until) std::this_thread::yield();
        if (flowing.load() < bulkStreams) Die("the bulk streams did not start");
    }
    Fd s = Open(t, d.echo);
    if (!s) Die("cannot open the echo pair");
    NoDelay(s.Get());
    std::vector<double> us;
    us.reserve(static_cast<size_t>(rounds));
    char b = 'p';
    auto deadline = Clock::now() + 60s;
    uint64_t bytesAtStart = 0;
    Clock::time_point timedFrom{};
    // 200 rounds go untimed: rounds = 1000 makes 1200 passes and 1000 samples. If the deadline
    // ends the loop early there are fewer, and with none the results stay 0.
    for (int i = 0; i < rounds + 200 && Clock::now() < deadline; ++i) {
        // The byte count starts with the first sample, so both figures cover the same span.
        if (i == 200) {
            bytesAtStart = bulkBytes.load();
            timedFrom = Clock::now();
        }
        auto t0 = Clock::now();
        if (!SendAll(s.Get(), &b, 1) || !RecvAll(s.Get(), &b, 1)) Die("a round trip broke off");
        if (i >= 200) us.push_back(Secs(Clock::now() - t0) * 1e6);  // after a warm-up
    }
    Beside out;
    if (!us.empty() && bulkStreams > 0)
        out.bulkMiBs = static_cast<double>(bulkBytes.load() - bytesAtStart) / kMiB / Secs(Clock::now() - timedFrom);
    stop = true;
    if (!bulk.empty()) {
        // Shared by the whole process: while it is set each Source ends early, so no other
        // download may run meanwhile.
        gStopSources = true;
        for (auto& th : bulk) th.join();
        // The source sees the flag within one block; then it waits for its
        // connection to end, which stops its thread.
        std::this_thread::sleep_for(100ms);
        gStopSources = false;
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        // 1000 sorted samples give us[500] and us[990]; a single one serves as both.
        out.rtt.p50 = us[us.size() / 2];
        out.rtt.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    return out;
}

std::vector<Fd> IdlePairs(Target t, uint16_t echo, int n) {
    std::vector<Fd> pairs;
    char msg[32], back[32];
    std::memset(msg, 'i', sizeof msg);
    for (int i = 0; i < n; ++i) {
        Fd s = Open(t, echo);
        // The echo shows that the pair works along its whole path, not merely that a proxy
        // accepted it.
        if (!s || !SendAll(s.Get(), msg, sizeof msg) || !RecvAll(s.Get(), back, sizeof back))
            Die(std::string("cannot open an idle pair: ") + std::strerror(errno));
        pairs.push_back(std::move(s));
    }
    return pairs;
}

HeldPair::HeldPair(Target t, uint16_t source, uint64_t n) : n_(n) {
    OpenResult r;
    s_ = Open(t, source, &r);
    if (r == OpenResult::Refused) Die("the held pair was refused");
    if (!s_) Die(std::string("cannot open the held pair: ") + std::strerror(errno));
    // Only the count is sent. As nothing is read, the source can send until the buffers on the way
    // are full, and then blocks.
    if (!SendAll(s_.Get(), &n_, sizeof n_)) Die(std::string("the held pair broke off: ") + std::strerror(errno));
}

// Call it once: it takes all n bytes and then closes the socket, which lets the source's WaitEof
// return.
void HeldPair::Release() {
    std::vector<char> buf(256 * 1024);
    if (!Drain(s_.Get(), n_, buf)) Die("the held pair broke off");
    s_.Reset();
}

}  // namespace bench
