/*
 * Fills lookup jobs on detached threads and answers service queries from a mutex-guarded cache. A
 * job goes from StartLookup to Run, which hands it to the installed runner or to the system
 * resolver; the results are written into the shared job, and the posted message carries only the
 * id. Service queries run on the caller's thread and reach the system database only on a cache
 * miss.
 */
#include "net/Resolver.h"

#include "net/SockError.h"

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <mutex>
#include <netdb.h>
#include <sys/stat.h>
#include <thread>

namespace net {

namespace {

void SystemLookup(LookupJob& j) {
    LookupJob* job = &j;
    if (job->reverse) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = job->addr;
        char host[NI_MAXHOST];
        // NI_NAMEREQD makes an address without a name an error; otherwise its numeric text would
        // come back as if it were a name.
        int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD);
        job->error = ResolverToSock(rc);
        if (rc == 0) job->name = host;
    } else {
        addrinfo hints{};
        hints.ai_family = job->anyFamily ? AF_UNSPEC : AF_INET;
        // One socket type, or getaddrinfo would list each address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(job->name.c_str(), nullptr, &hints, &res);
        job->error = ResolverToSock(rc);
        for (addrinfo* ai = rc == 0 ? res : nullptr; ai; ai = ai->ai_next) {
            // An IPv4 address goes into both lists, an IPv6 one only into ips.
            if (ai->ai_family == AF_INET) job->addrs.push_back(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
            if (auto a = FromSockaddr(ai->ai_addr, ai->ai_addrlen)) job->ips.push_back(*a);
        }
        if (!job->addrs.empty()) job->addr = job->addrs.front();
        // A lookup that succeeds without a usable address still ends as an error.
        if (job->ips.empty() && rc == 0) job->error = kErrNoData;
        if (res) freeaddrinfo(res);
    }
}

std::mutex g_runnerMu;
std::shared_ptr<const LookupRunner> g_runner;

// Returns a shared reference, so a job runs without the lock and its runner stays alive even if
// SetLookupRunner replaces it meanwhile.
std::shared_ptr<const LookupRunner> Runner() {
    std::lock_guard<std::mutex> lock(g_runnerMu);
    return g_runner;
}

void Run(const std::shared_ptr<LookupJob>& job) {
    if (auto r = Runner(); r && *r) (*r)(*job);
    else SystemLookup(*job);
}

}  // namespace

void SetLookupRunner(LookupRunner runner) {
    std::lock_guard<std::mutex> lock(g_runnerMu);
    g_runner = runner ? std::make_shared<const LookupRunner>(std::move(runner)) : nullptr;
}

bool StartLookup(EventLoop& loop, RegId target, unsigned msg, uint64_t id, std::shared_ptr<LookupJob> job) {
    try {
        // The thread holds the inbox, never the loop, which may be gone
        // by the time the answer comes.
        std::thread([inbox = loop.Inbox(), target, msg, id, job] {
            // The job is filled before the post, so its results may be read only once the message
            // has arrived.
            Run(job);
            inbox->Post(target, msg, static_cast<uintptr_t>(id), 0);
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

namespace {

// Every outbound connection sets a port, and each setting asks the services
// database: answers are kept until the database file changes, instead of
// parsing it again per connection.
struct ServiceCache {
    std::mutex mu;
    timespec stamp{};
    std::map<std::pair<std::string, std::string>, int> ports;
    std::map<std::pair<uint16_t, std::string>, std::string> names;

    // Call with mu held.
    void Refresh() {
        struct stat st{};
        timespec now{};
        // If stat fails, the stamp stays zero, which counts as a version of its own.
        if (::stat("/etc/services", &st) == 0) now = st.st_mtim;
        // Names come from user input too: the cache stays small.
        if (now.tv_sec != stamp.tv_sec || now.tv_nsec != stamp.tv_nsec || ports.size() + names.size() > 4096) {
            ports.clear();
            names.clear();
            stamp = now;
        }
    }
};

ServiceCache& Services() {
    static ServiceCache cache;
    return cache;
}

}  // namespace

int ServicePort(const std::string& name, const std::string& protocol) {
    ServiceCache& c = Services();
    std::lock_guard<std::mutex> lock(c.mu);
    c.Refresh();
    auto key = std::make_pair(name, protocol);
    if (auto it = c.ports.find(key); it != c.ports.end()) return it->second;
    servent se{}, *out = nullptr;
    char buf[1024];
    int port = 0;
    if (getservbyname_r(name.c_str(), protocol.c_str(), &se, buf, sizeof buf, &out) == 0 && out)
        port = ntohs(static_cast<uint16_t>(out->s_port));
    // A miss is kept too, as 0, so an unknown name isn't searched for again until the cache is
    // cleared.
    c.ports.emplace(std::move(key), port);
    return port;
}

std::string ServiceName(uint16_t port, const std::string& protocol) {
    ServiceCache& c = Services();
    std::lock_guard<std::mutex> lock(c.mu);
    c.Refresh();
    auto key = std::make_pair(port, protocol);
    if (auto it = c.names.find(key); it != c.names.end()) return it->second;
    servent se{}, *out = nullptr;
    char buf[1024];
    std::string name;
    // The call wants network order: port 80 (0x0050) is passed as 0x5000 on a little-endian
    // machine.
    if (getservbyport_r(htons(port), protocol.c_str(), &se, buf, sizeof buf, &out) == 0 && out) name = out->s_name;
    c.names.emplace(std::move(key), name);
    return name;
}

}  // namespace net
