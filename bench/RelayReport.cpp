/*
 * Prints the measured figures as a Markdown table and then holds them against fixed targets. The
 * table is driven by data: a row has a function that formats one path's cell and, where ratios
 * apply, another that gives the bare number, and PrintTable runs both over the paths. Num and
 * Ratio turn a negative figure into a dash. PrintTargets reads the same figures directly, not the
 * table's text, and passes each verdict to Judge, which prints it and counts the misses in a
 * shared counter.
 */
#include "RelayReport.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <vector>

namespace bench {

// The snapshot before the pairs is subtracted, so only their growth is shared out: from 3000 to
// 5000 KiB with 100 pairs gives 20. Without pairs the result is 0 instead of a division by zero.
double Figures::UserKiBPerPair() const {
    return pairs ? static_cast<double>(withPairs.anonKiB - beforePairs.anonKiB) / pairs : 0;
}
double Figures::PipesPerPair() const {
    return pairs ? static_cast<double>(withPairs.pipes - beforePairs.pipes) / pairs : 0;
}
// Counts what the pipes could hold, not what is queued in them.
double Figures::PipeKiBPerPair() const {
    return pairs ? static_cast<double>(withPairs.pipeCapKiB - beforePairs.pipeCapKiB) / pairs : 0;
}

namespace {

// Indexes of the per-direction arrays, in the order of Way. The table shows up first, so part 0 of
// a row maps to kUp, which is index 1.
constexpr int kDown = 0, kUp = 1;
const char* const kNone = "–";

// Declared apart from its definition to carry the attribute, with which the compiler checks the
// arguments against the format.
std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* fmt, ...) {
    // Longer text is cut at 255 bytes and still terminated, so a new target line has to fit.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// A negative a or a b that is not positive gives a dash, so nothing is divided by zero. 900 over
// 1200 gives "0.75", and a zero a still counts as a figure and gives "0.00".
std::string Ratio(double a, double b) { return a >= 0 && b > 0 ? Fmt("%.2f", a / b) : kNone; }

// A row of the table: a cell per path, and a figure pair whose ratios fill
// the last three columns.
struct Row {
    std::string figure;
    std::function<std::string(const Figures&)> cell;
    std::function<double(const Figures&, int)> value;  // part 0 or 1; null: no ratios
    // Rows with a single number set 1; otherwise their one ratio would be printed twice.
    int parts = 2;
};

// Divides a by b part by part: 700 and 900 over 1000 and 1000 become "0.70 / 0.90". Each part can
// turn into a dash separately.
std::string RatioCell(const Row& r, const Figures& a, const Figures& b) {
    if (!r.value) return kNone;
    std::string out = Ratio(r.value(a, 0), r.value(b, 0));
    if (r.parts == 2) out += " / " + Ratio(r.value(a, 1), r.value(b, 1));
    return out;
}

// The format is used as given and must take exactly one double.
std::string Num(double v, const char* fmt = "%.0f") { return v >= 0 ? Fmt(fmt, v) : kNone; }

// The order has to stay that of the row labels: retransmitted, refused, failed.
std::string Problems(const Rate& r) { return Fmt("%ld / %ld / %ld", r.retransmitted, r.refused, r.failed); }

}  // namespace

void PrintTable(const AllFigures& f) {
    // For figures that belong to a relay process. A path without one shows a dash instead of a
    // meaningless zero.
    auto relayOnly = [](std::function<std::string(const Figures&)> c) {
        return [c](const Figures& x) { return x.relay ? c(x) : std::string(kNone); };
    };
    // The counterpart for ratios: -1 makes Ratio print a dash, so a comparison with a path that
    // has no relay stays empty.
    auto relayValue = [](std::function<double(const Figures&, int)> v) {
        return [v](const Figures& x, int i) { return x.relay ? v(x, i) : -1.0; };
    };
    std::vector<Row> rows = {
        {"1 stream up / down, MiB/s",
         [](const Figures& x) { return Fmt("%.0f / %.0f", x.one[kUp], x.one[kDown]); },
         [](const Figures& x, int i) { return x.one[i == 0 ? kUp : kDown]; }},
        {"8 streams up / down, MiB/s",
         [](const Figures& x) { return Fmt("%.0f / %.0f", x.streams8[kUp].aggregate, x.streams8[kDown].aggregate); },
         [](const Figures& x, int i) { return x.streams8[i == 0 ? kUp : kDown].aggregate; }},
        {"32 streams up / down, MiB/s",
         [](const Figures& x) { return Fmt("%.0f / %.0f", x.streams32[kUp].aggregate, x.streams32[kDown].aggregate); },
         [](const Figures& x, int i) { return x.streams32[i == 0 ? kUp : kDown].aggregate; }},
        {"slowest..fastest of 32 up / down, MiB/s",
         [](const Figures& x) {
             // Four numbers do not fit the two parts of a ratio, so this row passes no value
             // function.
             return Fmt("%.0f..%.0f / %.0f..%.0f", x.streams32[kUp].slowest, x.streams32[kUp].fastest,
                        x.streams32[kDown].slowest, x.streams32[kDown].fastest);
         },
         nullptr},
        {"connections/s, 1 client / 16 clients",
         [](const Figures& x) { return Fmt("%.0f / %.0f", x.conn1.perSec, x.conn16.perSec); },
         [](const Figures& x, int i) { return i == 0 ? x.conn1.perSec : x.conn16.perSec; }},
        {"retransmitted / refused / failed, 1 client",
         [](const Figures& x) { return Problems(x.conn1); }, nullptr},
        {"retransmitted / refused / failed, 16 clients",
         [](const Figures& x) { return Problems(x.conn16); }, nullptr},
        {"round trip idle p50 / p99, µs",
         [](const Figures& x) { return Fmt("%.1f / %.1f", x.idle.p50, x.idle.p99); },
         [](const Figures& x, int i) { return i == 0 ? x.idle.p50 : x.idle.p99; }},
        {"round trip beside a bulk stream p50 / p99, µs",
         [](const Figures& x) { return Fmt("%.1f / %.1f", x.bulk.p50, x.bulk.p99); },
         [](const Figures& x, int i) { return i == 0 ? x.bulk.p50 : x.bulk.p99; }},
        {"processor s/GiB up / down",
         relayOnly([](const Figures& x) {
             // Formatted per direction, so one missing figure does not hide the other: "– / 0.45".
             return Num(x.cpuPerGiB[kUp], "%.2f") + " / " + Num(x.cpuPerGiB[kDown], "%.2f");
         }),
         relayValue([](const Figures& x, int i) { return x.cpuPerGiB[i == 0 ? kUp : kDown]; })},
        {"system calls per MiB up / down",
         relayOnly([](const Figures& x) { return Num(x.callsPerMiB[kUp]) + " / " + Num(x.callsPerMiB[kDown]); }),
         relayValue([](const Figures& x, int i) { return x.callsPerMiB[i == 0 ? kUp : kDown]; })},
        {"system calls per connection",
         relayOnly([](const Figures& x) { return Num(x.callsPerConn); }),
         relayValue([](const Figures& x, int) { return x.callsPerConn; }), 1},
        {"resident idle, VmRSS (PSS) KiB",
         relayOnly([](const Figures& x) { return Fmt("%ld (%ld)", x.atStart.rssKiB, x.atStart.pssKiB); }),
         relayValue([](const Figures& x, int) { return static_cast<double>(x.atStart.rssKiB); }), 1},
        {"user-space memory per pair, KiB",
         relayOnly([](const Figures& x) { return Fmt("%.1f", x.UserKiBPerPair()); }),
         relayValue([](const Figures& x, int) { return x.UserKiBPerPair(); }), 1},
        {"pipes per pair / their capacity, KiB",
         relayOnly([](const Figures& x) { return Fmt("%.1f / %.0f", x.PipesPerPair(), x.PipeKiBPerPair()); }),
         nullptr},
        {"resident, reader holding back, VmRSS KiB (pipes hold KiB)",
         relayOnly([](const Figures& x) { return Fmt("%ld (%ld)", x.held.rssKiB, x.held.pipeQueuedKiB); }),
         relayValue([](const Figures& x, int) { return static_cast<double>(x.held.rssKiB); }), 1},
    };
    // The headings pick paths by name, but the cells below follow the order of f. Both agree only
    // while the path indexes run direct, Vantrelo, copy, Dante; a new path needs a heading and a
    // ruler column too.
    std::printf("| figure | %s | %s | %s | %s | Vantrelo ÷ direct | Vantrelo ÷ Dante | -COPY ÷ direct |\n",
                f[kDirect].name.c_str(), f[kVantrelo].name.c_str(), f[kCopy].name.c_str(), f[kDante].name.c_str());
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : rows) {
        std::printf("| %s |", r.figure.c_str());
        for (const Figures& x : f) std::printf(" %s |", r.cell(x).c_str());
        // The three quotients must keep the order of the last three headings.
        std::printf(" %s | %s | %s |\n", RatioCell(r, f[kVantrelo], f[kDirect]).c_str(),
                    RatioCell(r, f[kVantrelo], f[kDante]).c_str(), RatioCell(r, f[kCopy], f[kDirect]).c_str());
    }
}

namespace {

// Reset at the start of PrintTargets, so a repeated call does not add to the earlier count.
int gMissed = 0;

void Judge(bool met, const std::string& what) {
    if (!met) ++gMissed;
    // The width of 6 is that of "MISSED", which keeps the texts aligned.
    std::printf("  %-6s  %s\n", met ? "met" : "MISSED", what.c_str());
}

const char* WayName(int w) { return w == kUp ? "up" : "down"; }

}  // namespace

// Prints and counts only; a missed target does not stop the remaining ones. Each limit stands
// twice, in the condition and in the text, and both must change together.
void PrintTargets(const AllFigures& f) {
    const Figures& v = f[kVantrelo];
    const Figures& c = f[kCopy];
    const Figures& d = f[kDante];
    const Figures& o = f[kDirect];
    gMissed = 0;
    std::printf("targets (Vantrelo is its default path):\n");
    for (int w : {kUp, kDown}) {
        // With direct at 1000 MiB/s the limit is 700, so 720 is met with 0.72 and 690 is missed.
        // The test uses the full values, while the text rounds them.
        Judge(v.one[w] >= 0.7 * o.one[w], Fmt("1 stream %s: Vantrelo %.0f MiB/s = %.2f x direct %.0f (at least 0.70)",
                                               WayName(w), v.one[w], v.one[w] / o.one[w], o.one[w]));
        Judge(v.one[w] >= 1.5 * d.one[w], Fmt("1 stream %s: Vantrelo %.0f MiB/s = %.2f x Dante %.0f (at least 1.50)",
                                               WayName(w), v.one[w], v.one[w] / d.one[w], d.one[w]));
    }
    for (int k : {8, 32}) {
        for (int w : {kUp, kDown}) {
            // Any k other than 8 selects the 32-stream figures, so a further stream count needs
            // its own case here.
            const Multi& m = k == 8 ? v.streams8[w] : v.streams32[w];
            const Multi& md = k == 8 ? d.streams8[w] : d.streams32[w];
            Judge(m.aggregate >= 1.5 * md.aggregate,
                   Fmt("%d streams %s: Vantrelo %.0f MiB/s = %.2f x Dante %.0f (at least 1.50)", k, WayName(w),
                       m.aggregate, m.aggregate / md.aggregate, md.aggregate));
            // Compares the path with itself: several streams together must carry at least as much
            // as one alone.
            Judge(m.aggregate >= v.one[w], Fmt("%d streams %s: Vantrelo %.0f MiB/s, one stream %.0f (at least that)",
                                                k, WayName(w), m.aggregate, v.one[w]));
        }
    }
    for (int w : {kUp, kDown}) {
        const Multi& m = v.streams32[w];
        // Looks at the spread within a single run: 20 MiB/s beside 50 is 0.40 and missed, 30
        // beside 50 is 0.60 and met.
        Judge(m.slowest >= 0.5 * m.fastest,
               Fmt("32 streams %s: slowest %.0f MiB/s = %.2f x fastest %.0f (at least 0.50)", WayName(w), m.slowest,
                   m.slowest / m.fastest, m.fastest));
    }
    for (int w : {kUp, kDown}) {
        // The lower bound matters: a figure of -1 would otherwise pass as "at most 0.60". The
        // system calls below are tested the same way.
        Judge(v.cpuPerGiB[w] >= 0 && v.cpuPerGiB[w] <= 0.6,
               Fmt("processor time %s: %.2f s/GiB (at most 0.60)", WayName(w), v.cpuPerGiB[w]));
        Judge(v.callsPerMiB[w] >= 0 && v.callsPerMiB[w] <= 100,
               Fmt("system calls %s: %.0f per MiB (at most 100)", WayName(w), v.callsPerMiB[w]));
    }
    for (int clients : {1, 16}) {
        // Only the counts 1 and 16 have figures; anything but 1 reads those of 16 clients.
        const Rate& r = clients == 1 ? v.conn1 : v.conn16;
        const Rate& rd = clients == 1 ? d.conn1 : d.conn16;
        Judge(r.perSec >= 1.5 * rd.perSec, Fmt("connections/s, %d client(s): Vantrelo %.0f = %.2f x Dante %.0f (at least 1.50)",
                                                clients, r.perSec, r.perSec / rd.perSec, rd.perSec));
        // A single connection in any of the three counts misses the target, however high the rate
        // is.
        Judge(r.retransmitted == 0 && r.refused == 0 && r.failed == 0,
               Fmt("connections, %d client(s): %ld retransmitted (listen-queue overflows), %ld refused, %ld failed "
                   "(none of each)",
                   clients, r.retransmitted, r.refused, r.failed));
    }
    // The yardstick is the same path when idle, not another path: an idle p99 of 40 µs allows 120
    // beside the bulk stream.
    Judge(v.bulk.p99 <= 3 * v.idle.p99, Fmt("quiet pair beside one bulk stream: p99 %.1f µs = %.2f x idle p99 %.1f "
                                             "(at most 3)",
                                             v.bulk.p99, v.bulk.p99 / v.idle.p99, v.idle.p99));
    // Uses the plain VmRSS sum, not the proportional size that the table puts in parentheses.
    Judge(v.atStart.rssKiB <= 10 * 1024, Fmt("resident idle: %ld KiB (at most 10240)", v.atStart.rssKiB));
    Judge(v.UserKiBPerPair() <= 64,
           Fmt("user-space memory per pair: %.1f KiB (at most 64)", v.UserKiBPerPair()));
    // Passed as met because it only reports: it has no limit and cannot add to the misses.
    Judge(true, Fmt("kernel pipe memory per pair reported: %.1f pipes, %.0f KiB of capacity; %ld KiB held in pipes "
                     "while a reader held a pair back",
                     v.PipesPerPair(), v.PipeKiBPerPair(), v.held.pipeQueuedKiB));
    // The copy path is measured against direct alone and with a lower bar: at 1000 MiB/s direct,
    // 200 is enough.
    for (int w : {kUp, kDown})
        Judge(c.one[w] >= 0.2 * o.one[w], Fmt("-COPY 1 stream %s: %.0f MiB/s = %.2f x direct (at least 0.20)",
                                               WayName(w), c.one[w], c.one[w] / o.one[w]));
    // "About 1 060": within a fifth of it.
    for (int w : {kUp, kDown})
        Judge(c.callsPerMiB[w] >= 848 && c.callsPerMiB[w] <= 1272,
               Fmt("-COPY system calls %s: %.0f per MiB (about 1060, taken as 848..1272)", WayName(w),
                   c.callsPerMiB[w]));
    // The count goes to the output only; the function returns nothing to its caller.
    std::printf("%d target(s) missed\n", gMissed);
}

}  // namespace bench
