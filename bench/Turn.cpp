/*
 * Starts the proxies and microsocks, then measures each path through them, and the direct one, in
 * two passes. The first takes throughput and round trips round by round, adding one sample per
 * round to each path's Column; the second runs a connection load under strace for the calls per
 * connection. Medians of the samples then fill a Markdown table and the ratio lines below it.
 * Those lines find their columns by position: direct first, the proxies of exe next, those of base
 * after them if given, microsocks last.
 */
#include "Turn.h"

#include "RelayLoad.h"
#include "RelayPeers.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sched.h>
#include <utility>
#include <vector>

namespace bench {

namespace {

using namespace std::chrono_literals;

// The row titles and the round lines spell this 8 out, so a change here needs them changed too.
constexpr int kBulk = 8;

struct Column {
    Column(std::string n, Target t, pid_t p = -1) : name(std::move(n)), target(t), pid(p) {}
    std::string name;
    Target target;
    // -1 for the direct path, which has no process; tracing and the ratios against microsocks skip
    // such a column.
    pid_t pid;
    // One sample per round in each: alone and beside in MiB/s, the others in microseconds.
    std::vector<double> alone, idleP99, p50, p99, beside;
    double callsPerConn = 0;
};

// Sorts a copy, so the samples stay in round order. An even number gives the upper of the two
// middle values: 1, 2, 3, 4 give 3.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A zero divisor, such as the median of no samples, gives 0 rather than infinity or NaN.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int RunTurn(const std::string& exe, const std::string& base, double scale, int rounds) {
    auto bytes = [&](double mib) { return static_cast<uint64_t>(mib * scale * kMiB); };
    // At least 1 however small the scale: 5000 at 0.0001 is 0.5, cut to 0 and raised to 1.
    auto count = [&](long n) { return std::max<long>(1, static_cast<long>(static_cast<double>(n) * scale)); };
    // SOCKS5 everywhere: microsocks speaks nothing else.
    std::vector<std::unique_ptr<Vantrelo>> proxies;
    auto vantrelo = [&](const std::string& path, std::vector<std::string> extra) {
        extra.push_back("-SOCKS5");
        // The vector holds pointers, so a Vantrelo keeps its address when the vector grows and the
        // pointer returned stays valid.
        proxies.push_back(std::make_unique<Vantrelo>(path, extra, -1));
        return proxies.back().get();
    };
    std::vector<Column> cols;
    cols.emplace_back("direct", Target{0});
    auto add = [&](const std::string& name, Vantrelo* v) { cols.emplace_back(name, Target{v->Port(), true}, v->Pid()); };
    add("Vantrelo one loop", vantrelo(exe, {}));
    add("Vantrelo -THREADS0", vantrelo(exe, {"-THREADS0"}));
    if (!base.empty()) {
        add("base one loop", vantrelo(base, {}));
        add("base -THREADS0", vantrelo(base, {"-THREADS0"}));
    }
    Microsocks micro;
    cols.emplace_back("microsocks", Target{micro.Port(), true}, micro.Pid());
    ThreadServer source(Source), sink(Sink);
    EchoServer echo;
    const Destinations dest{source.Port(), sink.Port(), echo.Port()};
    cpu_set_t mine;
    ::sched_getaffinity(0, sizeof mine, &mine);
    const int trips = static_cast<int>(count(5000));
    std::printf("quiet pair beside %d downloads, scale %.2f, %d rounds, %d processors shared by everything\n\n", kBulk,
                scale, rounds, CPU_COUNT(&mine));
    for (int r = 0; r < rounds; ++r) {
        // Visiting every column within a round spreads a slow drift of the machine over them
        // instead of charging it to one.
        for (Column& c : cols) {
            c.alone.push_back(Streams(c.target, dest, Way::Down, kBulk, bytes(256)).aggregate);
            c.idleP99.push_back(RoundTripsBeside(c.target, dest, trips, 0).rtt.p99);
            const Beside b = RoundTripsBeside(c.target, dest, trips, kBulk);
            c.p50.push_back(b.rtt.p50);
            c.p99.push_back(b.rtt.p99);
            c.beside.push_back(b.bulkMiBs);
            std::printf("  round %d %-20s 8 down %6.0f MiB/s; quiet p99 idle %5.0f us; beside: p50 %5.0f p99 %6.0f us, "
                        "bulk %6.0f MiB/s\n",
                        r + 1, c.name.c_str(), c.alone.back(), c.idleP99.back(), b.rtt.p50, b.rtt.p99, b.bulkMiBs);
        }
    }
    // strace slows every call; only the counts are used.
    const long conns = count(2000);
    std::printf("\nsystem calls per SOCKS5 connection (strace -f -c over %ld connections from 16 clients)\n", conns);
    for (Column& c : cols) {
        if (c.pid <= 0) continue;
        Rate rate;
        // The load runs while strace is attached and leaves its result in rate, whose ok is the
        // divisor below and so must not be 0.
        auto sc = Traced(c.pid, [&] { rate = ConnRate(c.target, dest.echo, 16, conns, 60s); });
        if (!sc || rate.ok == 0) {
            std::printf("  %-20s strace could not attach\n", c.name.c_str());
            continue;
        }
        // 30000 calls over 2000 successful connections give 15.0; calls spent on connections that
        // failed are counted in too.
        c.callsPerConn = static_cast<double>(sc->total) / static_cast<double>(rate.ok);
        std::printf("  %-20s %6.1f   top:", c.name.c_str(), c.callsPerConn);
        for (const auto& call : sc->top) std::printf(" %s %.2f", call.name.c_str(), call.calls / static_cast<double>(rate.ok));
        std::printf("\n");
    }

    std::printf("\n| figure (medians of %d rounds) |", rounds);
    for (const Column& c : cols) std::printf(" %s |", c.name.c_str());
    std::printf("\n|---|");
    for (size_t i = 0; i < cols.size(); ++i) std::printf("---|");
    auto row = [&](const char* what, auto value) {
        std::printf("\n| %s |", what);
        for (const Column& c : cols) std::printf(" %s |", value(c).c_str());
    };
    auto num = [](double v, const char* fmt = "%.0f") {
        char b[32];
        std::snprintf(b, sizeof b, fmt, v);
        return std::string(b);
    };
    row("8 downloads alone, MiB/s", [&](const Column& c) { return num(Median(c.alone)); });
    row("quiet round trip p99 idle, us", [&](const Column& c) { return num(Median(c.idleP99)); });
    row("quiet round trip p50 / p99 beside 8 downloads, us",
        [&](const Column& c) { return num(Median(c.p50)) + " / " + num(Median(c.p99)); });
    row("8 downloads beside the quiet pair, MiB/s", [&](const Column& c) { return num(Median(c.beside)); });
    row("system calls per SOCKS5 connection", [&](const Column& c) {
        return c.pid > 0 ? num(c.callsPerConn, "%.1f") : std::string("-");
    });
    std::printf("\n\n");
    const Column* ms = &cols.back();
    for (const Column& c : cols) {
        if (c.pid <= 0 || &c == ms) continue;
        std::printf("%s: p99 beside bulk %.2f x microsocks's (target at most 2); system calls per connection %.2f x\n",
                    c.name.c_str(), Ratio(Median(c.p99), Median(ms->p99)), Ratio(c.callsPerConn, ms->callsPerConn));
    }
    if (!base.empty())
        for (size_t i = 1; i <= 2; ++i) {
            // Columns 1 and 2 are this build's one loop and -THREADS0, 3 and 4 those of base in
            // the same order, so i + 2 is the same mode.
            const Column& now = cols[i];
            const Column& was = cols[i + 2];
            std::printf("%s against %s: 8 downloads alone %.3f x, beside the quiet pair %.3f x (target at least "
                        "0.95); p99 beside bulk %.2f x\n",
                        now.name.c_str(), was.name.c_str(), Ratio(Median(now.alone), Median(was.alone)),
                        Ratio(Median(now.beside), Median(was.beside)), Ratio(Median(now.p99), Median(was.p99)));
        }
    return 0;
}

}  // namespace bench
