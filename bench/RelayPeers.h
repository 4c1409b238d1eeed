#pragma once
// The relay benchmark's peers: the proxy and Dante, started by the
// benchmark on the proxy's own processor, and what /proc and strace tell
// about their process trees.

#include "loopback/Dante.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

// Starts argv[0] (an absolute path) with its output in outFile; on
// processor `cpu` unless it is negative, else on the caller's processors.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& outFile, int cpu = -1);
bool WaitPid(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr);

// The peers still running, stopped by their ids, and their files removed:
// for a benchmark that ends early. A signal that ends it stops them too.
void StopStartedPeers();
void StopPeersOnSignals();
std::string ReadFile(const std::string& path);

// The root and every process below it (Dante forks its workers).
std::vector<pid_t> Tree(pid_t root);

// User plus system time of the tree: each process's own time and that of
// its children it has already reaped, so a worker that ended meanwhile
// still counts and nothing counts twice.
double TreeCpuSeconds(pid_t root);

struct Memory {
    long rssKiB = 0;      // VmRSS summed over the tree
    long pssKiB = 0;      // proportional set size: shared pages divided among the sharers
    long anonKiB = 0;     // private memory of user space (Pss_Anon)
    int sockets = 0;      // open socket descriptors
    int pipes = 0;        // distinct pipes among the open descriptors
    long pipeCapKiB = 0;  // their capacity
    long pipeQueuedKiB = 0;
};
Memory TreeMemory(pid_t root);

struct Syscalls {
    long total = 0;
    struct Call {
        long calls, errors;
        std::string name;
        bool operator<(const Call& o) const { return calls < o.calls; }
    };
    std::vector<Call> top;  // the five most frequent
};

// The tree's system calls over `load`, with strace attached to every
// process and thread of it, and following new ones.
std::optional<Syscalls> Traced(pid_t root, const std::function<void()>& load);

class Vantrelo {
public:
    Vantrelo(const std::string& exe, const std::vector<std::string>& extra, int cpu);
    ~Vantrelo();
    Vantrelo(const Vantrelo&) = delete;
    Vantrelo& operator=(const Vantrelo&) = delete;
    pid_t Pid() const { return pid_; }
    uint16_t Port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string out_;
};

// Debian's microsocks (a thread per connection) on a port of its own.
class Microsocks {
public:
    static constexpr const char* kExe = "/usr/bin/microsocks";
    Microsocks();
    ~Microsocks();
    Microsocks(const Microsocks&) = delete;
    Microsocks& operator=(const Microsocks&) = delete;
    uint16_t Port() const { return port_; }
    pid_t Pid() const { return pid_; }

private:
    void Stop();
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string out_;
};

// Debian's danted in the foreground with a configuration of its own:
// SOCKS v4 only, from and to 127.0.0.0/8, no authentication, no logging
// of sessions.
class Dante {
public:
    static constexpr const char* kExe = loopback::kDanted;
    Dante(int cpu, int mothers);
    ~Dante();
    Dante(const Dante&) = delete;
    Dante& operator=(const Dante&) = delete;
    pid_t Pid() const { return pid_; }
    uint16_t Port() const { return port_; }

private:
    bool StartOn(uint16_t port, int cpu, int mothers, std::string& why);
    void Stop();
    std::string dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace bench
