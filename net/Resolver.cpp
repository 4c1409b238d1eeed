#include "net/Resolver.h"

#include "net/SockError.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <thread>

namespace net {

namespace {

void Run(std::shared_ptr<LookupJob> job) {
    if (job->reverse) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = job->addr;
        char host[NI_MAXHOST];
        int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD);
        job->error = ResolverToSock(rc);
        if (rc == 0) job->name = host;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(job->name.c_str(), nullptr, &hints, &res);
        job->error = ResolverToSock(rc);
        if (rc == 0 && res) job->addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        else if (rc == 0) job->error = 11004;
        if (res) freeaddrinfo(res);
    }
}

}  // namespace

bool StartLookup(EventLoop& loop, RegId target, unsigned msg, uint64_t id, std::shared_ptr<LookupJob> job) {
    try {
        std::thread([&loop, target, msg, id, job] {
            Run(job);
            loop.PostFromThread(target, msg, static_cast<uintptr_t>(id), 0);
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

int ServicePort(const std::string& name, const std::string& protocol) {
    servent se{}, *out = nullptr;
    char buf[1024];
    if (getservbyname_r(name.c_str(), protocol.c_str(), &se, buf, sizeof buf, &out) != 0 || !out) return 0;
    return ntohs(static_cast<uint16_t>(out->s_port));
}

std::string ServiceName(uint16_t port, const std::string& protocol) {
    servent se{}, *out = nullptr;
    char buf[1024];
    if (getservbyport_r(htons(port), protocol.c_str(), &se, buf, sizeof buf, &out) != 0 || !out) return {};
    return out->s_name;
}

}  // namespace net
