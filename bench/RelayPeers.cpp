/*
 * Starts relay programs as child processes, waits until they accept connections, measures them
 * through /proc and strace, and stops them. Spawn is the common start. Vantrelo and Dante also
 * enter their process in a fixed table, from which StopStartedPeers or the signal handler can end
 * it when a run breaks off. The normal stop sends SIGTERM, waits with WaitPid and falls back to
 * SIGKILL. The measuring functions take a root pid and work on Tree, a snapshot of that process
 * and its descendants, so processes started later are not in the figures.
 */
#include "RelayPeers.h"

#include "RelayLoad.h"

#include "loopback/Dante.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

using namespace std::chrono_literals;

// Reads to the end of the stream instead of asking for a size, which /proc files give as 0. A file
// that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& outFile, int cpu) {
    // Built before the fork, because allocating in the child could hang on a lock that another
    // thread held. The pointers lead into argv, and argv[0] must be a path, as execv does not
    // search PATH.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu >= 0) CPU_SET(cpu, &set);
    // Both close on exec; the copies that dup2 makes as 0, 1 and 2 do not, so the program gets
    // just those.
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) Die("cannot open " + outFile);
    // Pinned before exec, so whatever the program forks is pinned too. The
    // child of this threaded process makes only async-signal-safe calls.
    // It gets a SIGTERM if this program dies without stopping it (a
    // program that changes its user id drops that, hence the registry).
    const pid_t parent = ::getpid();
    // The death signal belongs to the thread that forks, so call this from one that lives as long
    // as the peer.
    pid_t pid = ::fork();
    if (pid == 0) {
        // A different parent id means that the parent died before prctl took effect, and the
        // signal would not come. The exit codes tell the steps apart: 125 here, 126 for the
        // pinning, 127 for the exec.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(125);
        if (cpu >= 0 && ::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in);
    ::close(out);
    if (pid < 0) Die("cannot start " + argv[0]);
    return pid;
}

namespace {

// Peers started and not yet stopped, for an early end. Written only by the
// main thread; read by a signal handler, hence atomics of fixed places.
constexpr int kMaxPeers = 8;
// 0 marks a free place, and static storage starts out as 0.
std::atomic<pid_t> gPeerPids[kMaxPeers];
std::string gPeerFiles[kMaxPeers], gPeerLogs[kMaxPeers];

// file: removed when the peer is stopped; log: shown then.
void Started(pid_t pid, const std::string& file, const std::string& log) {
    for (int i = 0; i < kMaxPeers; ++i)
        if (gPeerPids[i].load() == 0) {
            // The names go in before the pid, so a thread that finds the pid finds its names
            // ready.
            gPeerFiles[i] = file;
            gPeerLogs[i] = log;
            gPeerPids[i] = pid;
            return;
        }
}

// The destructors call this before they reap the process, so OnSignal cannot signal a number that
// has gone to another one.
void Stopped(pid_t pid) {
    for (auto& p : gPeerPids)
        if (p.load() == pid) p = 0;
}

// Keeps to atomic loads, kill and _exit, which a signal handler may use; it neither waits nor
// removes files. SIGINT ends the program with 130, that is 128 + 2.
void OnSignal(int sig) {
    for (auto& p : gPeerPids)
        if (pid_t pid = p.load(); pid > 0) ::kill(pid, SIGTERM);
    ::_exit(128 + sig);
}

}  // namespace

void StopStartedPeers() {
    for (int i = 0; i < kMaxPeers; ++i) {
        // Taking the pid out in one step means that overlapping calls stop a peer once.
        pid_t pid = gPeerPids[i].exchange(0);
        if (pid <= 0) continue;
        ::kill(pid, SIGTERM);
        if (!WaitPid(pid, 10s)) {
            ::kill(pid, SIGKILL);
            WaitPid(pid, 10s);
        }
        // Read before the removal below, since Dante's log lies inside the directory that is
        // removed.
        std::string log = ReadFile(gPeerLogs[i]);
        size_t from = log.size();
        for (int lines = 0; lines < 12 && from > 0; ++lines) from = log.rfind('\n', from - 1);
        if (!log.empty())
            std::fprintf(stderr, "relay_bench: the end of %s:\n%s\n", gPeerLogs[i].c_str(),
                         log.substr(from == std::string::npos ? 0 : from + 1).c_str());
        std::filesystem::remove_all(gPeerFiles[i]);
    }
}

void StopPeersOnSignals() {
    // Children do not keep this handler: exec sets caught signals back to their default.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, OnSignal);
}

// Polls, because waitpid has no timeout, and checks at least once even when timeout is 0. After
// true the child is reaped and its number may be used again, so it must not be signalled any more.
// A pid that is no child of this process gives false at the deadline.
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

// ---------------------------------------------------------------- /proc

namespace {

struct Stat {
    pid_t ppid = 0;
    unsigned long long ticks = 0;  // utime + stime + cutime + cstime
};

std::optional<Stat> ReadStat(pid_t pid) {
    std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The name before this parenthesis may itself contain spaces and parentheses, so the fields
    // are counted from the last one.
    size_t close = s.rfind(')');
    // A process that has ended meanwhile gives an empty text and ends here.
    if (close == std::string::npos || close + 2 > s.size()) return std::nullopt;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    Stat st;
    // The first word after the name is field 3, the state, so i matches the numbering of the whole
    // line: 4 is the parent, 14 to 17 are the times.
    for (int i = 3; i <= 17 && in >> field; ++i) {
        if (i == 4) st.ppid = static_cast<pid_t>(std::stol(field));
        if (i >= 14) st.ticks += std::stoull(field);
    }
    return st;
}

// Serves for processes, threads and descriptors alike. Names that do not start with a digit, such
// as "..", are skipped, and a directory that is gone gives an empty list.
std::vector<pid_t> Numbers(const std::string& dir) {
    std::vector<pid_t> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
        ::closedir(d);
    }
    return out;
}

// A number field of a "key: value" file in /proc/<pid>/, 0 when missing.
long Field(pid_t pid, const char* file, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
    std::string k;
    // Compares the first word of each line and skips the rest, so key must include its colon, as
    // in "VmRSS:". The unit after the number is not read.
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

}  // namespace

std::vector<pid_t> Tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (pid_t p : Numbers("/proc"))
        if (auto st = ReadStat(p)) children.emplace(st->ppid, p);
    std::vector<pid_t> tree{root};
    // The list grows while it is walked, hence an index: push_back may move the elements. Root 10
    // with children 11 and 12, and 13 under 11, gives 10, 11, 12, 13. The root comes first, which
    // Dante::Stop relies on.
    for (size_t i = 0; i < tree.size(); ++i) {
        auto [lo, hi] = children.equal_range(tree[i]);
        for (auto it = lo; it != hi; ++it) tree.push_back(it->second);
    }
    return tree;
}

double TreeCpuSeconds(pid_t root) {
    unsigned long long ticks = 0;
    // A child's time reaches its parent's cutime only when it has been reaped, so none is counted
    // twice. 250 ticks at 100 per second are 2.5 s, counted since the processes began.
    for (pid_t p : Tree(root))
        if (auto st = ReadStat(p)) ticks += st->ticks;
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Memory TreeMemory(pid_t root) {
    Memory m;
    // A pipe appears at both its ends and in every process that shares it. Its link, such as
    // pipe:[4711], lets it count once. Sockets are counted per descriptor.
    std::set<std::string> seen;
    for (pid_t p : Tree(root)) {
        // VmRSS counts a shared page in full for each process, while Pss splits it among its
        // users, so the two sums differ for forked workers.
        m.rssKiB += Field(p, "status", "VmRSS:");
        m.pssKiB += Field(p, "smaps_rollup", "Pss:");
        m.anonKiB += Field(p, "smaps_rollup", "Pss_Anon:");
        std::string fdDir = "/proc/" + std::to_string(p) + "/fd/";
        for (pid_t fd : Numbers(fdDir)) {
            std::string path = fdDir + std::to_string(fd);
            char link[64];
            ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
            if (n <= 0) continue;
            // readlink adds no terminating zero, so the length comes from n.
            std::string target(link, static_cast<size_t>(n));
            if (target.rfind("socket:[", 0) == 0) ++m.sockets;
            if (target.rfind("pipe:[", 0) != 0 || !seen.insert(target).second) continue;
            ++m.pipes;
            // Opening the pipe through /proc gives its size and what it
            // holds; a reader that reads nothing leaves it as it was.
            int q = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            // The pipe stays counted, only without its size.
            if (q < 0) continue;
            int cap = ::fcntl(q, F_GETPIPE_SZ);
            int queued = 0;
            if (cap > 0) m.pipeCapKiB += cap / 1024;
            // Whole KiB per pipe: 1500 queued bytes add 1.
            if (::ioctl(q, FIONREAD, &queued) == 0) m.pipeQueuedKiB += queued / 1024;
            ::close(q);
        }
    }
    return m;
}

// ---------------------------------------------------------------- strace

namespace {

constexpr const char* kStrace = "/usr/bin/strace";

// strace attaches to threads one by one, so each task is checked; TracerPid is 0 while nobody
// traces it. A process that has ended lists no tasks and does not hold this up.
bool AllTraced(const std::vector<pid_t>& tree) {
    for (pid_t p : tree)
        for (pid_t t : Numbers("/proc/" + std::to_string(p) + "/task"))
            if (Field(t, "status", "TracerPid:") == 0) return false;
    return true;
}

}  // namespace

// Gives nothing when strace is missing, does not attach in time or does not end. In the first two
// cases load has not run; in the last it has.
std::optional<Syscalls> Traced(pid_t root, const std::function<void()>& load) {
    if (::access(kStrace, X_OK) != 0) return std::nullopt;
    std::string out = "/tmp/relay_bench_strace." + std::to_string(::getpid());
    std::vector<pid_t> tree = Tree(root);
    std::vector<std::string> argv = {kStrace, "-f", "-c", "-o", out + ".txt"};
    for (pid_t p : tree) {
        argv.push_back("-p");
        argv.push_back(std::to_string(p));
    }
    pid_t tracer = Spawn(argv, out + ".log");
    auto deadline = Clock::now() + 10s;
    while (!AllTraced(tree) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Calls made before every thread is attached would be missing from the counts, so load waits
    // for this.
    if (!AllTraced(tree)) {
        ::kill(tracer, SIGKILL);
        WaitPid(tracer, 10s);
        return std::nullopt;
    }
    load();
    ::kill(tracer, SIGINT);
    // On SIGINT strace detaches and writes its table, so the file is complete only after this
    // wait.
    if (!WaitPid(tracer, 20s)) {
        ::kill(tracer, SIGKILL);
        WaitPid(tracer, 10s);
        return std::nullopt;
    }
    Syscalls sc;
    std::istringstream in(ReadFile(out + ".txt"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> tok;
        for (std::string w; f >> w;) tok.push_back(w);
        // Rows hold share, seconds, microseconds per call, calls, errors if any, and the name.
        // "45.10 0.001 2 500 12 read" gives 500 calls and 12 errors; without the 12 there are five
        // words and errors is 0. The heading and the dashes have no point in their first word.
        if (tok.size() < 5 || tok[0].find('.') == std::string::npos || tok.back() == "total") continue;
        long calls = std::atol(tok[3].c_str());
        long errors = tok.size() >= 6 ? std::atol(tok[4].c_str()) : 0;
        sc.total += calls;
        sc.top.push_back({calls, errors, tok.back()});
    }
    // Reverse iterators put the largest first. The total was summed before the cut to five.
    std::sort(sc.top.rbegin(), sc.top.rend());
    if (sc.top.size() > 5) sc.top.resize(5);
    ::unlink((out + ".txt").c_str());
    ::unlink((out + ".log").c_str());
    return sc;
}

// ----------------------------------------------------------------- peers

Vantrelo::Vantrelo(const std::string& exe, const std::vector<std::string>& extra, int cpu) {
    // Together with the process id, keeps the output files of several proxies apart.
    static int n = 0;
    out_ = "/tmp/relay_bench_proxy." + std::to_string(::getpid()) + "." + std::to_string(n++) + ".out";
    std::vector<std::string> argv = {exe, "-NOGUI", "-P0", "-GO"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = Spawn(argv, out_, cpu);
    Started(pid_, out_, out_);
    const std::string prefix = " Listening on port: ";
    auto deadline = Clock::now() + 10s;
    while (port_ == 0 && Clock::now() < deadline) {
        std::string text = ReadFile(out_);
        size_t at = text.find(prefix);
        // Waits for the line's end too, as a read may catch it half written: "80" of "8080" would
        // pass for a port.
        if (at != std::string::npos && text.find('\n', at) != std::string::npos)
            port_ = static_cast<uint16_t>(std::stoul(text.substr(at + prefix.size())));
        else
            std::this_thread::sleep_for(5ms);  // bounded by the deadline
    }
    if (port_ == 0) Die("the proxy did not listen: " + ReadFile(out_));
}

Vantrelo::~Vantrelo() {
    Stopped(pid_);
    ::kill(pid_, SIGTERM);
    int st = 0;
    if (!WaitPid(pid_, 20s, &st)) {
        std::fprintf(stderr, "relay_bench: the proxy did not end on SIGTERM; killed\n");
        ::kill(pid_, SIGKILL);
        WaitPid(pid_, 10s);
    } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        // Only reported, and the run goes on. st is the raw wait status, so exit code 1 shows as
        // 256.
        std::fprintf(stderr, "relay_bench: the proxy ended with status %d\n", st);
    }
    ::unlink(out_.c_str());
}

Dante::Dante(int cpu, int mothers) {
    if (::access(kExe, X_OK) != 0) Die(std::string(kExe) + " is missing (scripts/deps.sh test installs it)");
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/relay_bench_dante-XXXXXX";
    if (!::mkdtemp(tmpl)) Die("cannot create a temporary directory");
    dir_ = tmpl;
    std::string why;
    if (!loopback::OnFreePort([&](uint16_t port) { return StartOn(port, cpu, mothers, why); }))
        Die("Dante did not start: " + why);
}

Dante::~Dante() {
    Stop();
    std::filesystem::remove_all(dir_);
}

bool Dante::StartOn(uint16_t port, int cpu, int mothers, std::string& why) {
    port_ = port;
    std::string conf = loopback::WriteDanteConf(dir_, port, "connect");
    pid_ = Spawn(loopback::DanteArgs(dir_, conf, mothers), dir_ + "/danted.out", cpu);
    Started(pid_, dir_, dir_ + "/danted.log");
    switch (loopback::WaitDanteUp(pid_, port)) {
    case loopback::DanteStart::Accepting:
        return true;
    case loopback::DanteStart::Exited:
        // The process is gone, so it is only taken off the table; pid_ = -1 then makes Stop do
        // nothing.
        Stopped(pid_);
        pid_ = -1;
        why = ReadFile(dir_ + "/danted.out") + ReadFile(dir_ + "/danted.log");
        return false;
    case loopback::DanteStart::Late:
        break;
    }
    why = "no connection accepted in time";
    // Still running but not accepting, so it is stopped like a working one.
    Stop();
    return false;
}

// The process started here, by its id; it ends its own workers. One that
// outlives it for long is ended by the id read before the stop.
void Dante::Stop() {
    if (pid_ <= 0) return;
    Stopped(pid_);
    // Read before the signal, because orphaned workers get another parent and Tree would no longer
    // find them.
    std::vector<pid_t> workers = Tree(pid_);
    workers.erase(workers.begin());
    ::kill(pid_, SIGTERM);
    if (!WaitPid(pid_, 10s)) {
        ::kill(pid_, SIGKILL);
        WaitPid(pid_, 10s);
    }
    pid_ = -1;
    // One limit for all the workers together.
    auto until = Clock::now() + 5s;
    for (pid_t w : workers) {
        while (Clock::now() < until && ::kill(w, 0) == 0) std::this_thread::sleep_for(10ms);
        // Signal 0 only tests whether the pid exists. The name is compared because the number may
        // belong to another program by now.
        if (::kill(w, 0) == 0 && ReadFile("/proc/" + std::to_string(w) + "/comm").rfind("danted", 0) == 0) {
            std::fprintf(stderr, "relay_bench: a Dante worker (pid %d) outlived its parent; ended\n", w);
            ::kill(w, SIGKILL);
        }
    }
}

// ------------------------------------------------------------ microsocks

Microsocks::Microsocks() {
    // Process id 1000 tries port 27000 first and 27131 next; the remainder keeps the port between
    // 20000 and 31999.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        // Below the ephemeral range: after the connection rates, tens
        // of thousands of its ports wait in TIME_WAIT.
        uint16_t port = static_cast<uint16_t>(20000 + (::getpid() * 7 + attempt * 131) % 12000);
        out_ = "/tmp/relay_bench_microsocks." + std::to_string(::getpid()) + ".out";
        pid_ = Spawn({kExe, "-i", "127.0.0.1", "-p", std::to_string(port)}, out_, -1);
        auto until = Clock::now() + 3s;
        while (Clock::now() < until) {
            // Connects directly, without a SOCKS handshake, just to see that the port accepts; the
            // temporary Fd closes at once.
            if (Open(Target{0}, port)) {
                port_ = port;
                break;
            }
            std::this_thread::sleep_for(10ms);  // bounded by the deadline
        }
        // Ends and reaps this attempt's process before the next one overwrites pid_.
        if (port_ == 0) Stop();
    }
    if (port_ == 0) Die("microsocks did not listen");
}

Microsocks::~Microsocks() { Stop(); }

void Microsocks::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!WaitPid(pid_, 10s)) {
        ::kill(pid_, SIGKILL);
        WaitPid(pid_, 10s);
    }
    // Lets a later Stop, such as the destructor's, return without signalling a number that may
    // have been reused.
    pid_ = -1;
    ::unlink(out_.c_str());
}

}  // namespace bench
