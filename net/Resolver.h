#pragma once
// Name lookups on threads of their own; each answer is posted back to the
// loop. The loop thread never waits on the network for a name.

#include "net/Address.h"
#include "net/EventLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace net {

struct LookupJob {
    bool reverse = false;
    std::string name;  // forward: the host name; reverse: the answer
    in_addr addr{};    // reverse: the address; forward: the first answer
    std::vector<in_addr> addrs;  // forward: every IPv4 address found, in order
    // Forward: IPv6 addresses are asked for too; ips then holds every
    // address of either family in the resolver's order.
    bool anyFamily = false;
    std::vector<TIpAddress> ips;
    int error = 0;     // socket error number
    bool done = false; // read on the loop thread only, after the answer
};

// Starts a lookup; its completion arrives as msg with wparam = id.
// Returns false when no thread could be started.
bool StartLookup(EventLoop& loop, RegId target, unsigned msg, uint64_t id, std::shared_ptr<LookupJob> job);

// What answers a job on the resolver thread: getaddrinfo and getnameinfo,
// or what a test puts in their place (nullptr puts the system's back).
using LookupRunner = std::function<void(LookupJob&)>;
void SetLookupRunner(LookupRunner runner);

// Services from the local database, answered at once.
int ServicePort(const std::string& name, const std::string& protocol);       // host order, 0 if none
std::string ServiceName(uint16_t port, const std::string& protocol);         // empty if none

}  // namespace net
