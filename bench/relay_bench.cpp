// The relay benchmark: starts the real proxy headless, once as it is and
// once with -COPY, and Dante, each on one processor of its own, and
// measures them against direct loopback in one run, with the load on the
// other processors. Only 127.0.0.1; every loop is bounded in count and in
// time.
//
//   relay_bench <vantrelo> [--scale=F] [--best-of=R] [--cpu=N] [--dante-mothers=M]
//   relay_bench <vantrelo> --unpinned [--scale=F]
//
// --unpinned: nothing pinned; Vantrelo -THREADS1 and -THREADS0, microsocks
// and Dante against direct loopback, the load on the processors from 3 on;
// then the connection rate beside 6000 idle pairs held, against microsocks.
//
//   relay_bench <vantrelo> --turn [--base=<another vantrelo>] [--rounds=R] [--scale=F]
//
// --turn: a quiet pair's round trip beside 8 downloads, the downloads' rate
// alone and beside it, and the system calls per SOCKS5 connection, for
// Vantrelo on one loop and -THREADS0 (and the base build, if given) and
// microsocks, R interleaved rounds (default 3), medians; nothing pinned
// apart, so run it under taskset to choose the processors.
// F multiplies every byte and round count (default 1); R rounds give the
// best of each rate and latency (default 1); N is the proxies' processor
// (default the idlest one this program may use); M is Dante's -N.

#include "RelayLoad.h"
#include "RelayPeers.h"
#include "RelayReport.h"
#include "Turn.h"
#include "Unpinned.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <sched.h>
#include <thread>
#include <unistd.h>

using namespace bench;
using namespace std::chrono_literals;

namespace {

struct PathRun {
    Figures* fig;
    Target target;
    pid_t pid;  // the relay's root process; -1 for direct loopback
};

const char* WayName(Way w) { return w == Way::Down ? "destination -> client" : "client -> destination"; }
int Ix(Way w) { return static_cast<int>(w); }

// Idle time of each processor so far, in ticks (/proc/stat).
std::map<int, long long> IdleTicks() {
    std::map<int, long long> idle;
    std::istringstream in(ReadFile("/proc/stat"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream f(line.substr(3));
        int cpu;
        long long user, nice, system, idleTicks, iowait;
        if (f >> cpu >> user >> nice >> system >> idleTicks >> iowait) idle[cpu] = idleTicks + iowait;
    }
    return idle;
}

// On a shared machine the proxies get the processor that was idlest over
// half a second; pinning keeps the load off it, not other programs.
int IdlestCpu(const cpu_set_t& mine) {
    auto before = IdleTicks();
    std::this_thread::sleep_for(500ms);
    auto after = IdleTicks();
    int best = -1;
    long long bestIdle = -1;
    for (auto [cpu, ticks] : after) {
        if (!CPU_ISSET(cpu, &mine)) continue;
        long long idle = ticks - before[cpu];
        if (idle >= bestIdle) {
            best = cpu;
            bestIdle = idle;
        }
    }
    return best;
}

// Keeps this program and its threads off the proxies' processor.
int PinLoad(int wanted) {
    cpu_set_t mine;
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) Die("sched_getaffinity");
    int proxyCpu = wanted >= 0 ? wanted : IdlestCpu(mine);
    if (proxyCpu < 0 || !CPU_ISSET(proxyCpu, &mine)) Die("processor " + std::to_string(proxyCpu) + " is not ours");
    if (CPU_COUNT(&mine) < 2) {
        std::printf("only one processor: the proxies and the load share it\n");
        return proxyCpu;
    }
    CPU_CLR(proxyCpu, &mine);
    if (::sched_setaffinity(0, sizeof mine, &mine) != 0) Die("sched_setaffinity");
    return proxyCpu;
}

// Whether the program lists a switch in its -HELP text.
bool Lists(const std::string& exe, const std::string& sw) {
    std::string out = "/tmp/relay_bench_help." + std::to_string(::getpid());
    pid_t pid = Spawn({exe, "-HELP"}, out);
    if (!WaitPid(pid, 10s)) {
        ::kill(pid, SIGKILL);
        WaitPid(pid, 10s);
    }
    std::string text = ReadFile(out);
    ::unlink(out.c_str());
    return text.find("  " + sw + " ") != std::string::npos || text.find("  " + sw + "\n") != std::string::npos;
}

void PrintCalls(const char* what, const Syscalls& sc, double per) {
    std::printf("    %-24s %7.0f   top:", what, sc.total / per);
    for (auto& c : sc.top) {
        std::printf(" %s %.3g", c.name.c_str(), c.calls / per);
        if (c.errors) std::printf(" (%.3g failed)", c.errors / per);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: relay_bench <vantrelo> [--scale=F] [--best-of=R] [--cpu=N] [--dante-mothers=M] [--unpinned [--only=one,streams,conn,rtt,held]] [--turn [--base=<vantrelo>] [--rounds=R]]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    StopPeersOnSignals();
    AtDie(StopStartedPeers);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    double scale = 1;
    int cpu = -1, mothers = 1, bestOf = 1;
    bool unpinned = false, turn = false;
    int turnRounds = 3;
    std::string only, base;
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], "--scale=", 8) == 0) scale = std::atof(argv[i] + 8);
        else if (std::strcmp(argv[i], "--unpinned") == 0) unpinned = true;
        else if (std::strcmp(argv[i], "--turn") == 0) turn = true;
        else if (std::strncmp(argv[i], "--base=", 7) == 0) base = argv[i] + 7;
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0) turnRounds = std::clamp(std::atoi(argv[i] + 9), 1, 9);
        else if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
        else if (std::strncmp(argv[i], "--cpu=", 6) == 0) cpu = std::atoi(argv[i] + 6);
        else if (std::strncmp(argv[i], "--best-of=", 10) == 0) bestOf = std::clamp(std::atoi(argv[i] + 10), 1, 9);
        else if (std::strncmp(argv[i], "--dante-mothers=", 16) == 0) mothers = std::max(1, std::atoi(argv[i] + 16));
        else Die(std::string("unknown argument ") + argv[i]);
    }
    if (scale <= 0) scale = 1;
    if (unpinned) return RunUnpinned(argv[1], scale, only);
    if (turn) return RunTurn(argv[1], base, scale, turnRounds);
    auto bytes = [&](double mib) { return static_cast<uint64_t>(mib * scale * kMiB); };
    auto count = [&](long n) { return std::max<long>(1, static_cast<long>(static_cast<double>(n) * scale)); };

    // Before any thread: the threads inherit the load's processors.
    const int proxyCpu = PinLoad(cpu);
    ThreadServer source(Source), sink(Sink);
    EchoServer echo;
    const Destinations dest{source.Port(), sink.Port(), echo.Port()};
    Vantrelo fast(argv[1], {}, proxyCpu);
    // Until the switch exists the program ignores the word, and this row
    // measures the same path as the one above.
    Vantrelo copy(argv[1], {"-COPY"}, proxyCpu);
    Dante dante(proxyCpu, mothers);

    AllFigures fig;
    fig[kDirect].name = "direct loopback";
    fig[kVantrelo].name = "Vantrelo";
    fig[kCopy].name = "Vantrelo -COPY";
    fig[kDante].name = "Dante on one core";
    const std::vector<PathRun> paths = {
        {&fig[kDirect], Target{0}, -1},
        {&fig[kVantrelo], Target{fast.Port()}, fast.Pid()},
        {&fig[kCopy], Target{copy.Port()}, copy.Pid()},
        {&fig[kDante], Target{dante.Port()}, dante.Pid()},
    };
    // Dante forks its first workers after it accepts: its idle figure waits
    // until the tree has stopped growing for a while.
    {
        const auto until = Clock::now() + 5s;
        size_t seen = 0;
        for (int stable = 0; stable < 5 && Clock::now() < until;) {
            size_t n = Tree(dante.Pid()).size();
            stable = n == seen ? stable + 1 : 0;
            seen = n;
            std::this_thread::sleep_for(100ms);  // bounded by the deadline
        }
    }
    for (const PathRun& p : paths) {
        p.fig->relay = p.pid > 0;
        if (p.fig->relay) p.fig->atStart = TreeMemory(p.pid);
    }
    std::string load = ReadFile("/proc/loadavg");
    std::printf("relay benchmark, scale %.2f: proxies on processor %d, load on the others; load average before: %s\n",
                scale, proxyCpu, load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1)).c_str());
    std::printf("  Vantrelo pid %d port %u; Vantrelo -COPY pid %d port %u; Dante pid %d port %u (-N %d, %zu processes)\n",
                fast.Pid(), fast.Port(), copy.Pid(), copy.Port(), dante.Pid(), dante.Port(), mothers,
                Tree(dante.Pid()).size());
    if (!Lists(argv[1], "-COPY"))
        std::printf("  -COPY is not in the program's -HELP: it ignores the word, and both Vantrelo rows measure the "
                    "same path\n");
    std::printf("\n");

    // Rates, times and latencies: the best of `bestOf` rounds, each round
    // over all paths in turn, so a disturbance of the shared machine hits
    // one round of one path rather than a whole column. Problems (refused,
    // failed, retransmitted) are summed over the rounds.
    auto roundTag = [&](int r) { return bestOf > 1 ? " [round " + std::to_string(r + 1) + "]" : std::string(); };

    // --- one stream each way, and the processor time of the relay
    const uint64_t one = bytes(1024);
    std::printf("one stream, %.0f MiB: MiB/s (processor s/GiB of the relay's process tree)\n", one / kMiB);
    for (int r = 0; r < bestOf; ++r)
        for (Way w : {Way::Up, Way::Down}) {
            std::printf("  %-22s", (WayName(w) + roundTag(r)).c_str());
            for (const PathRun& p : paths) {
                double cpu0 = p.pid > 0 ? TreeCpuSeconds(p.pid) : 0;
                double rate = OneStream(p.target, dest, w, one);
                double& best = p.fig->one[Ix(w)];
                best = std::max(best, rate);
                std::printf("   %s %.0f", p.fig->name.c_str(), rate);
                if (p.pid > 0) {
                    double cpu = (TreeCpuSeconds(p.pid) - cpu0) / (one / kMiB / 1024.0);
                    double& least = p.fig->cpuPerGiB[Ix(w)];
                    least = least < 0 ? cpu : std::min(least, cpu);
                    std::printf(" (%.2f)", cpu);
                }
            }
            std::printf("\n");
        }

    // --- parallel streams
    std::printf("\nparallel streams: aggregate MiB/s (slowest..fastest stream)\n");
    for (int r = 0; r < bestOf; ++r)
        for (int k : {8, 32}) {
            const uint64_t each = bytes(k == 8 ? 128 : 32);
            for (Way w : {Way::Up, Way::Down}) {
                std::printf("  %2d x %4.0f MiB %-22s", k, each / kMiB, (WayName(w) + roundTag(r)).c_str());
                for (const PathRun& p : paths) {
                    Multi m = Streams(p.target, dest, w, k, each);
                    Multi& best = (k == 8 ? p.fig->streams8 : p.fig->streams32)[Ix(w)];
                    if (m.aggregate > best.aggregate) best = m;
                    std::printf("   %s %.0f (%.0f..%.0f)", p.fig->name.c_str(), m.aggregate, m.slowest, m.fastest);
                }
                std::printf("\n");
            }
        }

    // --- connections per second
    std::printf("\nconnections per second (handshake + 32-byte echo + close): rate, ok, retransmitted, refused, failed\n");
    for (int r = 0; r < bestOf; ++r)
        for (int clients : {1, 16}) {
            const long total = count(clients == 1 ? 3000 : 8000);
            std::printf("  %2d client(s), up to %ld%s:\n", clients, total, roundTag(r).c_str());
            for (const PathRun& p : paths) {
                Rate rate = ConnRate(p.target, dest.echo, clients, total, 20s);
                Rate& best = clients == 1 ? p.fig->conn1 : p.fig->conn16;
                best.perSec = std::max(best.perSec, rate.perSec);
                best.ok += rate.ok;
                best.retransmitted += rate.retransmitted;
                best.refused += rate.refused;
                best.failed += rate.failed;
                std::printf("    %-20s %7.0f/s  ok %ld, retransmitted %ld, refused %ld, failed %ld\n",
                            p.fig->name.c_str(), rate.perSec, rate.ok, rate.retransmitted, rate.refused, rate.failed);
            }
        }

    // --- latency
    const int rounds = static_cast<int>(count(5000));
    std::printf("\n1-byte round trips on one pair, %d of them: p50 / p99 microseconds\n", rounds);
    for (int r = 0; r < bestOf; ++r)
        for (bool bulk : {false, true}) {
            std::printf("  %-22s", ((bulk ? "beside one bulk stream" : "idle") + roundTag(r)).c_str());
            for (const PathRun& p : paths) {
                Latency l = RoundTrips(p.target, dest, rounds, bulk);
                Latency& best = bulk ? p.fig->bulk : p.fig->idle;
                if (r == 0 || l.p99 < best.p99) best = l;
                std::printf("   %s %.1f / %.1f", p.fig->name.c_str(), l.p50, l.p99);
            }
            std::printf("\n");
        }

    // --- system calls, with strace attached (it slows the relay; only the
    // counts are used)
    const uint64_t traced = bytes(64);
    const long tracedConns = count(1000);
    std::printf("\nsystem calls of the relay's process tree under strace -f -c (%.0f MiB each way; %ld connections "
                "from 1 client)\n",
                traced / kMiB, tracedConns);
    for (const PathRun& p : paths) {
        if (p.pid <= 0) continue;
        std::printf("  %s\n", p.fig->name.c_str());
        for (Way w : {Way::Up, Way::Down}) {
            auto sc = Traced(p.pid, [&] { OneStream(p.target, dest, w, traced); });
            if (!sc) {
                std::printf("    strace could not attach\n");
                continue;
            }
            p.fig->callsPerMiB[Ix(w)] = sc->total / (traced / kMiB);
            PrintCalls(w == Way::Up ? "per MiB up" : "per MiB down", *sc, traced / kMiB);
        }
        Rate r;
        auto sc = Traced(p.pid, [&] { r = ConnRate(p.target, dest.echo, 1, tracedConns, 60s); });
        if (sc && r.ok > 0) {
            p.fig->callsPerConn = static_cast<double>(sc->total) / static_cast<double>(r.ok);
            PrintCalls("per connection", *sc, static_cast<double>(r.ok));
        }
    }

    // --- memory
    // Below the proxy's limit of 64 accepted connections, which closed ones
    // still count against until the proxy has handled their closing.
    const int idlePairs = 48;
    const uint64_t heldBytes = bytes(256);
    std::printf("\nmemory of the relay's process tree, KiB: VmRSS, PSS, private user space (Pss_Anon), pipes "
                "(capacity, held)\n");
    auto show = [](const char* when, const Memory& m) {
        std::printf("    %-30s %7ld %7ld %7ld   %d pipes (%ld, %ld)\n", when, m.rssKiB, m.pssKiB, m.anonKiB, m.pipes,
                    m.pipeCapKiB, m.pipeQueuedKiB);
    };
    for (const PathRun& p : paths) {
        if (p.pid <= 0) continue;
        Figures& f = *p.fig;
        f.pairs = idlePairs;
        f.beforePairs = TreeMemory(p.pid);
        {
            std::vector<Fd> pairs = IdlePairs(p.target, dest.echo, idlePairs);
            f.withPairs = TreeMemory(p.pid);
        }
        auto settled = Clock::now() + 5s;
        while (TreeMemory(p.pid).sockets > f.beforePairs.sockets && Clock::now() < settled)
            std::this_thread::sleep_for(10ms);  // bounded by the deadline
        {
            // A reader that takes nothing for a while from a destination
            // that would send a lot.
            HeldPair held(p.target, dest.source, heldBytes);
            auto until = Clock::now() + 2s;
            while (Clock::now() < until) {
                Memory m = TreeMemory(p.pid);
                if (m.rssKiB > f.held.rssKiB) f.held = m;
                std::this_thread::sleep_for(20ms);  // bounded by the deadline
            }
            held.Release();
        }
        std::printf("  %s\n", f.name.c_str());
        show("idle at start", f.atStart);
        show("before the idle pairs", f.beforePairs);
        show(("with " + std::to_string(idlePairs) + " idle pairs").c_str(), f.withPairs);
        show("a reader holding a pair back", f.held);
        std::printf("    per pair: %.1f KiB of user space, %.1f pipes, %.0f KiB of pipe capacity\n", f.UserKiBPerPair(),
                    f.PipesPerPair(), f.PipeKiBPerPair());
    }

    std::printf("\n");
    PrintTable(fig);
    std::printf("\n");
    PrintTargets(fig);
    return 0;
}
