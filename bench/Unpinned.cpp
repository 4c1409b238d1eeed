/*
 * Raises the descriptor limit, starts the proxies, narrows the load to processors 3 and up where
 * there are more than 4, and then creates the servers the load talks to. The order matters,
 * because a new process or thread takes over the limit and the processor mask in force at its
 * creation. Each path is then measured into its Column, and the Columns are printed as a Markdown
 * table. If held is chosen, a further Vantrelo and microsocks are measured without and with
 * thousands of idle pairs, in a table of their own.
 */
#include "Unpinned.h"

#include "RelayLoad.h"
#include "RelayPeers.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace bench {

namespace {

using namespace std::chrono_literals;

struct Column {
    Column(std::string n, Target t) : name(std::move(n)), target(t) {}
    std::string name;
    Target target;
    double one[2] = {};
    double s8[2] = {}, s32[2] = {};
    Rate c1, c16;
    Latency idle, bulk;
};

// Compares whole entries between commas, so "one" does not match "ones", and a space counts as
// part of an entry. For "streams,conn" the first pass compares characters 0 to 6 and the second 8
// to 11; at then becomes 13, past the size of 12, and the loop ends.
bool Wanted(const std::string& list, const char* word) {
    if (list.empty()) return true;
    const std::string w(word);
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        if (list.compare(at, end - at, w) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Descriptors for the idle pairs: the benchmark holds both ends of each
// (its client and its echo server), and a proxy both of its sockets. The
// peers are forked from here and start with this limit; Vantrelo raises
// its own to the hard limit as well.
void RaiseDescriptorLimit() {
    rlimit lim{};
    // The hard limit is as far as an unprivileged process may raise the soft one, so there is
    // nothing to do once they are equal.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Each pair takes two descriptors here and two in the proxy, so 6000 pairs need about 12000 on
// either side.
constexpr int kIdleHeld = 6000;

// n pairs through t that have each carried one echo, held open; within a
// minute, or the benchmark gives up.
std::vector<Fd> HoldIdle(Target t, uint16_t echo, int n) {
    std::vector<Fd> pairs;
    pairs.reserve(static_cast<size_t>(n));
    char msg[32], back[32];
    std::memset(msg, 'i', sizeof msg);
    const auto deadline = Clock::now() + 60s;
    for (int i = 0; i < n; ++i) {
        if (Clock::now() >= deadline) Die("the idle pairs took more than a minute to open");
        OpenResult r;
        Fd s = Open(t, echo, &r);
        // A refusal has its own message, so it is told apart before the general failure, which
        // reports errno.
        if (r == OpenResult::Refused) Die("an idle pair was refused");
        if (!s || !SendAll(s.Get(), msg, sizeof msg) || !RecvAll(s.Get(), back, sizeof back))
            Die("cannot open idle pair " + std::to_string(i + 1) + ": " + std::strerror(errno));
        pairs.push_back(std::move(s));
    }
    return pairs;
}

struct BesideIdle {
    Rate none, held;
};

// The connection rate with 16 clients alone, then beside kIdleHeld idle
// pairs held through the same proxy; then the pairs end, and the next
// figure waits (up to 10 s) until the proxy, `pid`, has closed them.
BesideIdle MeasureBesideIdle(Target t, uint16_t echo, long total, pid_t pid) {
    BesideIdle b;
    // Runs before the pairs are opened, with the same clients, total and time limit as the second
    // run, so that the two rates compare.
    b.none = ConnRate(t, echo, 16, total, 20s);
    std::vector<Fd> idle = HoldIdle(t, echo, kIdleHeld);
    b.held = ConnRate(t, echo, 16, total, 20s);
    idle.clear();
    const auto until = Clock::now() + 10s;
    // The wait ends at 600 sockets, a tenth of kIdleHeld, so a few that remain do not hold it up.
    // If the time runs out, measuring goes on without an error.
    while (TreeMemory(pid).sockets > kIdleHeld / 10 && Clock::now() < until)
        std::this_thread::sleep_for(20ms);  // bounded by the deadline
    return b;
}

}  // namespace

int RunUnpinned(const std::string& exe, double scale, const std::string& only) {
    auto bytes = [&](double mib) { return static_cast<uint64_t>(mib * scale * kMiB); };
    auto count = [&](long n) { return std::max<long>(1, static_cast<long>(static_cast<double>(n) * scale)); };
    RaiseDescriptorLimit();
    // The proxies start before the load is pinned: they keep every processor.
    Vantrelo one(exe, {"-THREADS1"}, -1);
    Vantrelo all(exe, {"-THREADS0"}, -1);
    Dante dante(-1, 1);
    Microsocks micro;
    // Started here, before the mask is narrowed below, and dereferenced later under the same test
    // of only.
    std::optional<Vantrelo> held;
    if (Wanted(only, "held")) held.emplace(exe, std::vector<std::string>{"-THREADS0", "-SOCKS5", "-MAXCONN8000"}, -1);
    cpu_set_t mine;
    ::sched_getaffinity(0, sizeof mine, &mine);
    const int cpus = CPU_COUNT(&mine);
    // With processors 0 to 7 the load gets 3 to 7; with 4 or fewer it stays on all of them. The 3
    // is a processor number, not a count, and processors outside the caller's own mask are left
    // out.
    if (cpus > 4) {
        cpu_set_t load;
        CPU_ZERO(&load);
        for (int c = 3; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &mine)) CPU_SET(c, &load);
        ::sched_setaffinity(0, sizeof load, &load);
    }
    // The mask set above is the calling thread's: threads it starts from here on inherit it, while
    // the proxies already running keep theirs.
    ThreadServer source(Source), sink(Sink);
    EchoServer echo;
    const Destinations dest{source.Port(), sink.Port(), echo.Port()};
    std::vector<Column> cols = {{"direct", Target{0}},
                                {"Vantrelo -THREADS1", Target{one.Port()}},
                                {"Vantrelo -THREADS0", Target{all.Port()}},
                                {"microsocks", Target{micro.Port(), true}},
                                {"Dante", Target{dante.Port()}}};
    std::printf("relay benchmark, nothing pinned, scale %.2f: %d processors, %s\n\n", scale, cpus,
                cpus > 4 ? "the load on processors 3 and up" : "the load on all of them");
    // One path is finished before the next begins and each figure is taken once, so a disturbance
    // during one path shows in that column alone.
    for (Column& c : cols) {
        for (Way w : {Way::Up, Way::Down}) {
            int i = static_cast<int>(w);
            if (Wanted(only, "one")) c.one[i] = OneStream(c.target, dest, w, bytes(1024));
            if (Wanted(only, "streams")) {
                c.s8[i] = Streams(c.target, dest, w, 8, bytes(128)).aggregate;
                c.s32[i] = Streams(c.target, dest, w, 32, bytes(32)).aggregate;
            }
        }
        if (Wanted(only, "conn")) {
            c.c1 = ConnRate(c.target, dest.echo, 1, count(3000), 20s);
            c.c16 = ConnRate(c.target, dest.echo, 16, count(8000), 20s);
        }
        if (Wanted(only, "rtt")) {
            // The last argument asks for bulk traffic beside the quiet pair; idle is the same
            // measurement without it.
            c.idle = RoundTrips(c.target, dest, static_cast<int>(count(5000)), false);
            c.bulk = RoundTrips(c.target, dest, static_cast<int>(count(5000)), true);
        }
        std::printf("  measured %s\n", c.name.c_str());
    }
    const int up = static_cast<int>(Way::Up), down = static_cast<int>(Way::Down);
    std::printf("\n| figure |");
    for (const Column& c : cols) std::printf(" %s |", c.name.c_str());
    std::printf("\n|---|");
    for (size_t i = 0; i < cols.size(); ++i) std::printf("---|");
    std::printf("\n| 1 stream up / down, MiB/s |");
    for (const Column& c : cols) std::printf(" %.0f / %.0f |", c.one[up], c.one[down]);
    std::printf("\n| 8 streams up / down, MiB/s |");
    for (const Column& c : cols) std::printf(" %.0f / %.0f |", c.s8[up], c.s8[down]);
    std::printf("\n| 32 streams up / down, MiB/s |");
    for (const Column& c : cols) std::printf(" %.0f / %.0f |", c.s32[up], c.s32[down]);
    std::printf("\n| connections/s, 1 / 16 clients |");
    for (const Column& c : cols) std::printf(" %.0f / %.0f |", c.c1.perSec, c.c16.perSec);
    std::printf("\n| retransmitted (listen queue), 16 clients |");
    for (const Column& c : cols) std::printf(" %ld |", c.c16.retransmitted);
    std::printf("\n| quiet pair round trip p99 idle / beside bulk, us |");
    for (const Column& c : cols) std::printf(" %.0f / %.0f |", c.idle.p99, c.bulk.p99);
    std::printf("\n");
    if (Wanted(only, "held")) {
        // The connection rate while thousands of idle pairs are held open:
        // a proxy whose cost per event grows with its connections shows it.
        const Target vt{held->Port(), true};
        // The proxies take turns, so the idle pairs of the first are given up before the second is
        // loaded.
        const BesideIdle v = MeasureBesideIdle(vt, dest.echo, count(8000), held->Pid());
        const BesideIdle m = MeasureBesideIdle(Target{micro.Port(), true}, dest.echo, count(8000), micro.Pid());
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("\n| connections/s, 16 clients, SOCKS5 | none held | %d idle pairs held | held / none |\n", kIdleHeld);
        std::printf("|---|---|---|---|\n");
        std::printf("| Vantrelo -THREADS0 -SOCKS5 -MAXCONN8000 | %.0f | %.0f | %.2f |\n", v.none.perSec, v.held.perSec,
                    ratio(v.held.perSec, v.none.perSec));
        std::printf("| microsocks | %.0f | %.0f | %.2f |\n", m.none.perSec, m.held.perSec,
                    ratio(m.held.perSec, m.none.perSec));
        // The ratio sets the two rates with pairs held against each other; the refused and failed
        // counts add up both runs of each proxy.
        std::printf("\nVantrelo / microsocks, %d held: %.2f; refused / failed: Vantrelo %ld / %ld, microsocks %ld / %ld\n",
                    kIdleHeld, ratio(v.held.perSec, m.held.perSec), v.none.refused + v.held.refused,
                    v.none.failed + v.held.failed, m.none.refused + m.held.refused, m.none.failed + m.held.failed);
    }
    return 0;
}

}  // namespace bench
