// What one scrape of -METRICS costs while 32 streams run through the proxy:
// the proxy's CPU time per scrape (CPU with back-to-back scrapes minus CPU
// without, over the same time), a scrape's latency, and the streams' rate
// with and without scrapes. Starts the real program; everything stays on
// 127.0.0.1 and every loop is bounded in count and time.
//
//   build/release/bench/metrics_scrape build/release/vantrelo
#include "loopback/Addr.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The number of connections opened and the number the sink accepts; they must agree, or joining
// the acceptor would wait for ever.
constexpr int kStreams = 32;
constexpr auto kPhase = 4s;
// Bounds a phase by count, besides its time.
constexpr int kMaxScrapes = 100000;
// Each stream is paced to this, so the proxy is not saturated and the
// CPU a scrape adds shows (an unpaced run measures displacement instead).
constexpr double kStreamMiBs = 2;

using loopback::FreePort;
using loopback::Loopback;

// Returns a connected blocking socket, which the caller closes, or -1.
int ConnectTo(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Five seconds for each receive and send, so a silent peer ends a read loop instead of hanging
    // the benchmark.
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a = Loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// The processor time a process has used so far, user and kernel together, in clock ticks; -1 when
// the line cannot be read. Callers subtract two readings.
long CpuTicks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    // The program's name stands in parentheses and may itself hold spaces or parentheses, so
    // fields are counted from the last one.
    size_t at = line.rfind(')');
    if (at == std::string::npos) return -1;
    std::vector<std::string> fields;
    // Skips the parenthesis and the space. fields[0] is then the state, the third field of the
    // line, which puts the 14th and 15th, utime and stime, at 11 and 12.
    size_t p = at + 2;
    while (p < line.size()) {
        size_t e = line.find(' ', p);
        fields.push_back(line.substr(p, e - p));
        // The last field has no space after it: substr clips the huge length, and without the
        // break p would wrap to 0 and the line be read again.
        if (e == std::string::npos) break;
        p = e + 1;
    }
    return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;  // utime + stime
}

// Opens a connection of its own and returns the whole answer, header included. Empty means no
// connection or no answer, which main takes as "not up yet".
std::string Scrape(uint16_t port) {
    int s = ConnectTo(port);
    if (s < 0) return {};
    const char req[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(s, req, sizeof req - 1, MSG_NOSIGNAL);
    std::string all;
    char buf[16384];
    // Reads until the server closes, as the request asked; an error or timeout also ends it, with
    // whatever has arrived.
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(s);
    return all;
}

// One scrape on a kept connection, as Prometheus makes them; false when
// the answer did not come whole.
bool ScrapeOn(int s) {
    // No "Connection: close" here: the connection stays open for the next scrape, so the end of
    // the answer has to come from its length.
    const char req[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(s, req, sizeof req - 1, MSG_NOSIGNAL) != sizeof req - 1) return false;
    std::string all;
    char buf[16384];
    // Larger than any size, so reading goes on until the header has told the real total.
    size_t want = std::string::npos;
    while (all.size() < want) {
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) return false;
        all.append(buf, static_cast<size_t>(n));
        size_t head = all.find("\r\n\r\n");
        size_t len = all.find("Content-Length: ");
        // The 4 is the blank line's "\\r\\n\\r\\n" and the 16 the length of "Content-Length: ". A
        // header ending at 120 with a length of 5000 gives 120 + 4 + 5000 = 5124 bytes.
        if (head != std::string::npos && len != std::string::npos)
            want = head + 4 + std::stoul(all.substr(len + 16));
    }
    return true;
}

// A sink on 127.0.0.1 that discards what each connection sends.
struct Sink {
    int fd = -1;
    uint16_t port = 0;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    Sink() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel choose; getsockname then tells which it was.
        sockaddr_in a = Loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Blocks until n connections have come or an accept fails. Each gets a thread that owns its
    // descriptor and ends when the sender closes.
    void AcceptAll(int n) {
        for (int i = 0; i < n; ++i) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            threads.emplace_back([c] {
                char buf[65536];
                while (::recv(c, buf, sizeof buf, 0) > 0) {
                }
                ::close(c);
            });
        }
    }
    ~Sink() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        // Returns only once each connection has ended, so the streams and the proxy must be closed
        // before the sink goes out of scope.
        for (auto& t : threads) t.join();
    }
};

}  // namespace

// Waits for the metrics listener, opens the streams, then runs four phases: quiet, a connection
// per scrape, quiet again, and scrapes on one kept connection. Returns 2 for a missing argument
// and 1 when the setup fails.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s path/to/vantrelo\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const uint16_t port = FreePort(), mport = FreePort();
    std::vector<std::string> args = {argv[1], "-NOGUI", "-P" + std::to_string(port), "-GO",
                                     "-METRICS127.0.0.1:" + std::to_string(mport)};
    // Points into the strings of args, which must stay unchanged until the spawn; the null pointer
    // ends the list.
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, argv[1], &fa, nullptr, av.data(), environ) != 0) return 1;
    auto stopProxy = [&] {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    };
    std::string first;
    // Any answer at all proves the listener is up; an empty one is retried every 50 ms for up to
    // 10 s.
    for (auto end = Clock::now() + 10s; Clock::now() < end && first.empty(); std::this_thread::sleep_for(50ms))
        first = Scrape(mport);
    if (first.empty()) {
        std::fprintf(stderr, "the metrics listener did not answer\n");
        stopProxy();
        return 1;
    }

    Sink sink;
    std::vector<int> streams;
    // Accepts in its own thread, since main waits for the grant of each stream in turn.
    std::thread acceptor([&] { sink.AcceptAll(kStreams); });
    for (int i = 0; i < kStreams; ++i) {
        int s = ConnectTo(port);
        // A SOCKS4 connect request: version, command, port with the high byte first, address, and
        // an empty user id ended by 0. Port 40000 goes out as 156, 64.
        uint8_t req[9] = {4, 1, static_cast<uint8_t>(sink.port >> 8), static_cast<uint8_t>(sink.port), 127, 0, 0, 1, 0};
        uint8_t reply[8];
        // The second byte of a SOCKS4 reply is 90 when the request is granted; MSG_WAITALL gathers
        // all 8 bytes, within the socket's timeout.
        if (s < 0 || ::send(s, req, sizeof req, MSG_NOSIGNAL) != 9 || ::recv(s, reply, 8, MSG_WAITALL) != 8 ||
            reply[1] != 90) {
            std::fprintf(stderr, "stream %d was not granted\n", i);
            stopProxy();
            return 1;
        }
        streams.push_back(s);
    }
    // From here on only main touches the sink's list of threads.
    acceptor.join();
    std::atomic<bool> stop{false};
    // Shared by all senders; counts what their sockets accepted, and each phase takes the
    // difference.
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> senders;
    for (int s : streams)
        senders.emplace_back([&, s] {
            std::vector<char> chunk(65536, 'x');
            // The time one chunk may take: 65536 bytes at 2 MiB/s is 31.25 ms, so 32 chunks a
            // second on each stream and 64 MiB/s over all 32.
            const auto each = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(chunk.size() / (kStreamMiBs * 1048576)));
            auto next = Clock::now();
            // 4 * 4 s + 5 s is 21 s, enough for the second of warm-up and the four phases, which
            // take about 17 s.
            for (auto end = Clock::now() + 4 * kPhase + 5s; !stop && Clock::now() < end;) {
                ssize_t n = ::send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<uint64_t>(n);
                // Steps from the planned time, not from now, so a send that was late is made up
                // for and the average rate holds.
                next += each;
                std::this_thread::sleep_until(next);  // the pace, not a wait for an event
            }
        });

    std::this_thread::sleep_for(1s);  // the streams get going
    // Selects how the phase below scrapes: while negative, each scrape connects anew; once set,
    // all go over this connection.
    int kept = -1;
    // Runs for kPhase and returns the proxy's CPU seconds, the streams' rate and the number of
    // scrapes. latencies may be null only without scrapes.
    auto phase = [&](bool scrapes, std::vector<double>* latencies) {
        const long cpu0 = CpuTicks(pid);
        const uint64_t bytes0 = sent;
        const auto start = Clock::now();
        int count = 0;
        while (Clock::now() - start < kPhase) {
            if (!scrapes) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            if (count >= kMaxScrapes) break;
            auto t0 = Clock::now();
            // A failed scrape ends the phase and is not counted. On a fresh connection the
            // metric's name shows that the answer held the figures.
            if (kept >= 0 ? !ScrapeOn(kept) : Scrape(mport).find("vantrelo_relayed_bytes_total") == std::string::npos)
                break;
            latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            ++count;
        }
        // The time really taken, since the last scrape can run past kPhase.
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        struct R {
            double cpuSeconds, mibPerSecond;
            int scrapes;
        };
        // At 100 ticks a second, 150 ticks are 1.5 s. One tick is far longer than a scrape, so the
        // cost is taken over a whole phase.
        return R{static_cast<double>(CpuTicks(pid) - cpu0) / static_cast<double>(::sysconf(_SC_CLK_TCK)),
                 static_cast<double>(sent - bytes0) / secs / 1048576.0, count};
    };
    std::vector<double> lat;
    auto quiet = phase(false, nullptr);
    auto busy = phase(true, &lat);
    auto quiet2 = phase(false, nullptr);
    // Opened only now, so that the earlier phases run without it.
    kept = ConnectTo(mport);
    std::vector<double> keptLat;
    auto keep = phase(true, &keptLat);
    ::close(kept);
    stop = true;
    // The senders must have ended before their sockets are closed, or one could write to a
    // descriptor already given up.
    for (auto& t : senders) t.join();
    for (int s : streams) ::close(s);
    // Needs the proxy still running, so it comes before the stop.
    const std::string body = Scrape(mport);
    stopProxy();

    std::sort(lat.begin(), lat.end());
    // The mean of the quiet phases on both sides of the scrapes evens out a steady drift.
    const double base = (quiet.cpuSeconds + quiet2.cpuSeconds) / 2;
    std::printf("streams: %d through the proxy to a sink, %.0f MiB/s each, %lld s a phase\n", kStreams, kStreamMiBs,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kPhase).count()));
    std::printf("without scrapes: proxy CPU %.2f s, %.2f s (again after), streams %.0f MiB/s, %.0f MiB/s\n",
                quiet.cpuSeconds, quiet2.cpuSeconds, quiet.mibPerSecond, quiet2.mibPerSecond);
    std::printf("a connection per scrape: proxy CPU %.2f s, streams %.0f MiB/s, %d scrapes back to back\n", busy.cpuSeconds,
                busy.mibPerSecond, busy.scrapes);
    // Keeps the division and lat.back() away from an empty phase.
    if (busy.scrapes > 0 && !lat.empty()) {
        // With a base of 1.1 s, 1.5 s of CPU and 2000 scrapes: 0.4 s / 2000 is 200 us each.
        std::printf("proxy CPU per scrape: %.1f us\n", (busy.cpuSeconds - base) / busy.scrapes * 1e6);
        // Indexes into the sorted times: of 200, the median is at 100 and the p99 at 198; the
        // index stays below the size for any count above zero.
        std::printf("scrape latency: median %.0f us, p99 %.0f us, max %.0f us\n", lat[lat.size() / 2],
                    lat[lat.size() * 99 / 100], lat.back());
    }
    std::sort(keptLat.begin(), keptLat.end());
    std::printf("on one kept connection: proxy CPU %.2f s, streams %.0f MiB/s, %d scrapes\n", keep.cpuSeconds,
                keep.mibPerSecond, keep.scrapes);
    if (keep.scrapes > 0 && !keptLat.empty()) {
        std::printf("proxy CPU per scrape: %.1f us\n", (keep.cpuSeconds - base) / keep.scrapes * 1e6);
        std::printf("scrape latency: median %.0f us, p99 %.0f us, max %.0f us\n", keptLat[keptLat.size() / 2],
                    keptLat[keptLat.size() * 99 / 100], keptLat.back());
    }
    // Counts the HTTP header too, as Scrape returns the answer whole.
    std::printf("scrape size: %zu bytes\n", body.size());
    return 0;
}
