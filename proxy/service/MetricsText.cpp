/*
 * Turns a snapshot of the relay's figures, and what the system tells about this process, into one
 * metrics text. MetricsText writes the proxy's own metrics in a fixed order and appends
 * ProcessMetricsText. Both build on Head, which opens a metric, and Sample, which adds one line to
 * it, so the samples of a metric must follow its Head before the next one is opened. Apart from
 * the process start time, which is kept after the first call, the figures are taken afresh on each
 * call.
 */
#include "proxy/service/MetricsText.h"

#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

namespace proxy {

namespace {

// To be called once for each metric name. The help text goes out as it is, so it must hold no line
// break or backslash.
void Head(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// The shortest text that reads back as the same value.
std::string Number(double v) {
    // 64 bytes are more than the shortest form of any double takes, so the result's error code is
    // not looked at. No terminator is written; r.ptr marks the end.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Label values must come already escaped, since nothing is changed here.
void Sample(std::string& out, const std::string& nameAndLabels, const std::string& value) {
    out += nameAndLabels;
    out += ' ';
    out += value;
    out += '\n';
}

// The format wants each bucket to include those below it, while h.buckets counts each range by
// itself. Buckets of 2 and 3 with a count of 6 come out as 2, 5 and, for +Inf, 6: one value lay
// above the last bound.
void Histogram(std::string& out, const char* name, const char* help, const THistogram& h) {
    Head(out, name, "histogram", help);
    uint64_t cumulative = 0;
    const std::string n = name;
    for (size_t i = 0; i < h.boundCount; ++i) {
        cumulative += h.buckets[i];
        Sample(out, n + "_bucket{le=\"" + Number(h.bounds[i]) + "\"}", std::to_string(cumulative));
    }
    Sample(out, n + "_bucket{le=\"+Inf\"}", std::to_string(h.count));
    Sample(out, n + "_sum", Number(h.sum));
    Sample(out, n + "_count", std::to_string(h.count));
}

// Label values as the format escapes them.
std::string Escaped(const std::string& v) {
    std::string e;
    for (char c : v) {
        if (c == '\\' || c == '"') e += '\\';
        // The line break becomes a backslash and an n; a raw one would end the sample in the
        // middle of its label.
        if (c == '\n') {
            e += "\\n";
            continue;
        }
        e += c;
    }
    return e;
}

// The start in clock ticks after boot (field 22 of stat) plus the boot
// time from /proc/stat.
double StartTime() {
    double start = 0;
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (std::getline(stat, line)) {
        // Field 2 is the program's name in parentheses, which may itself hold spaces or
        // parentheses. Reading on from two past the last ')' makes the first field read number 3.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 22 && rest >> field; ++i)
            if (i == 22) start = std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::ifstream sys("/proc/stat");
    // The boot time is in seconds since the epoch. With "btime 1700000000" and a start at 12345
    // ticks, 100 to the second, the sum is 1700000123.45. A file that cannot be read adds nothing.
    while (std::getline(sys, line))
        if (line.rfind("btime ", 0) == 0) start += std::stod(line.substr(6));
    return start;
}

// The same requests split by the client's protocol and, for those refused
// or failed, by why; a request refused before its first byte has no
// protocol. Request time-outs are counted here only.
void RequestsByProtocol(std::string& out, const TRelayCounters& c) {
    // Writes no Head, so it must run while vantrelo_requests_total is the open metric. In each
    // row, index 0 counts the granted requests and the others are indexed by TRefusal.
    for (size_t p = 0; p < c.requests.size(); ++p) {
        const auto protocol = static_cast<TClientProtocol>(p);
        // The label brings its own leading comma, so that an empty one leaves the label list well
        // formed.
        const std::string label =
            protocol == TClientProtocol::Unknown ? "" : std::string(",protocol=\"") + ProtocolName(protocol) + "\"";
        if (protocol != TClientProtocol::Unknown)
            Sample(out, "vantrelo_requests_total{result=\"granted\"" + label + "}", std::to_string(c.requests[p][0]));
        for (size_t r = 1; r < c.requests[p].size(); ++r) {
            // A reason appears only once it has been counted, which keeps a long list of zeros
            // out; the granted line is written even at 0.
            if (c.requests[p][r] == 0) continue;
            const auto why = static_cast<TRefusal>(r);
            const char* result = why == TRefusal::Connect ? "failed" : "refused";
            Sample(out,
                   std::string("vantrelo_requests_total{result=\"") + result + "\"" + label + ",reason=\"" +
                       RefusalName(why) + "\"}",
                   std::to_string(c.requests[p][r]));
        }
    }
}

// The upstreams are walked twice because the samples of one metric must stand together under its
// Head.
void UpstreamMetrics(std::string& out, const route::TRules& r) {
    Head(out, "vantrelo_upstream_requests_total", "counter", "Connections through each upstream, by result.");
    for (uint32_t u = 0; u < r.UpstreamCount(); ++u) {
        const std::string name = "upstream=\"" + Escaped(r.Upstream(u).hop.name) + "\"";
        Sample(out, "vantrelo_upstream_requests_total{" + name + ",result=\"ok\"}", std::to_string(r.Requests(u, true)));
        Sample(out, "vantrelo_upstream_requests_total{" + name + ",result=\"failed\"}",
               std::to_string(r.Requests(u, false)));
    }
    Head(out, "vantrelo_upstream_up", "gauge", "0 while an upstream is marked down after a failure.");
    // Taken once, so that all upstreams are judged at the same moment.
    const auto now = route::TRules::TClock::now();
    for (uint32_t u = 0; u < r.UpstreamCount(); ++u)
        Sample(out, "vantrelo_upstream_up{upstream=\"" + Escaped(r.Upstream(u).hop.name) + "\"}", r.Up(u, now) ? "1" : "0");
}

}  // namespace

std::string MetricsText(const TMetricsSnapshot& s) {
    const TRelayCounters& c = s.counters;
    std::string out;
    out.reserve(4096);
    Head(out, "vantrelo_relayed_bytes_total", "counter", "Bytes the relay moved, by direction.");
    Sample(out, "vantrelo_relayed_bytes_total{direction=\"to_destination\"}", std::to_string(c.toDestination));
    Sample(out, "vantrelo_relayed_bytes_total{direction=\"to_client\"}", std::to_string(c.toClient));
    Head(out, "vantrelo_requests_total", "counter", "Requests by result.");
    Sample(out, "vantrelo_requests_total{result=\"granted\"}", std::to_string(c.granted));
    Sample(out, "vantrelo_requests_total{result=\"failed\"}", std::to_string(c.failed));
    Sample(out, "vantrelo_requests_total{result=\"refused\"}", std::to_string(c.refused));
    // Placed before the next Head, as these lines belong to the metric opened above.
    RequestsByProtocol(out, c);
    Head(out, "vantrelo_connections_active", "gauge", "Pairs now relaying.");
    Sample(out, "vantrelo_connections_active", std::to_string(c.active));
    Head(out, "vantrelo_clients", "gauge", "Clients connected, as the status line counts them.");
    Sample(out, "vantrelo_clients", std::to_string(s.clients));
    Head(out, "vantrelo_connection_limit", "gauge", "Clients the server takes at once.");
    Sample(out, "vantrelo_connection_limit", std::to_string(s.connectionLimit));
    Histogram(out, "vantrelo_connect_seconds", "Time from a complete request to its reply.", c.connectSeconds);
    Histogram(out, "vantrelo_pair_seconds", "How long pairs lived.", c.pairSeconds);
    Head(out, "vantrelo_limit_paused", "gauge", "1 while that direction's limit holds sockets back.");
    Sample(out, "vantrelo_limit_paused{direction=\"to_destination\"}", s.sendPaused ? "1" : "0");
    Sample(out, "vantrelo_limit_paused{direction=\"to_client\"}", s.recvPaused ? "1" : "0");
    Head(out, "vantrelo_relay_path_total", "counter", "Pairs by relay path.");
    Sample(out, "vantrelo_relay_path_total{path=\"splice\"}", std::to_string(c.splicePairs));
    Sample(out, "vantrelo_relay_path_total{path=\"copy\"}", std::to_string(c.copyPairs));
    Head(out, "vantrelo_build_info", "gauge", "The program's version.");
    // The value is a constant 1; the version is carried by the label.
    Sample(out, "vantrelo_build_info{version=\"" + Escaped(s.version) + "\"}", "1");
    // Without rules, or with rules that name no upstream, these metrics are left out altogether,
    // Head lines included.
    if (s.rules && s.rules->UpstreamCount() > 0) UpstreamMetrics(out, *s.rules);
    out += ProcessMetricsText();
    return out;
}

std::string ProcessMetricsText() {
    std::string out;
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // User and system time are added, whole seconds and microseconds apart: 1 s and 700000 us with
    // 0 s and 600000 us give 1 + 1.3 = 2.3.
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    Head(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    Sample(out, "process_cpu_seconds_total", Number(cpu));

    long page = ::sysconf(_SC_PAGESIZE);
    unsigned long size = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        // statm counts in pages, and its second field is the resident size; the first is read only
        // to get past it. 5000 pages of 4096 bytes are reported as 20480000. A failed read reports
        // 0.
        if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    Head(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    Sample(out, "process_resident_memory_bytes", std::to_string(resident * static_cast<unsigned long>(page)));

    long fds = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++fds;
        ::closedir(d);
        // Inside the branch, so a directory that cannot be opened gives 0 and not -1. The entries
        // "." and ".." were passed over by their first character.
        --fds;  // the listing's own descriptor
    }
    Head(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    Sample(out, "process_open_fds", std::to_string(fds));
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    Head(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    // The soft limit, which is the one the kernel enforces; rl starts zeroed, so a failed call
    // reports 0.
    Sample(out, "process_max_fds", std::to_string(rl.rlim_cur));

    // It never changes: read once.
    static const double start = StartTime();
    Head(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    Sample(out, "process_start_time_seconds", Number(start));
    return out;
}

}  // namespace proxy
