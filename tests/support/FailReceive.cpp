/*
 * Stands in for recv and splice and makes one chosen receive fail. Each wrapper asks FailNow
 * before the real call and passes the result to Count after it, which lowers the bytes still to
 * let through. FailOneReceive sets the atomics they share, and ReceiveFailedAndDisarm reads the
 * outcome.
 */
#include "support/FailReceive.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

extern "C" {
ssize_t __real_recv(int fd, void* buf, size_t n, int flags);
ssize_t __real_splice(int in, loff_t* inOff, int out, loff_t* outOff, size_t n, unsigned flags);
ssize_t __wrap_recv(int fd, void* buf, size_t n, int flags);
ssize_t __wrap_splice(int in, loff_t* inOff, int out, loff_t* outOff, size_t n, unsigned flags);
}

namespace {

std::atomic<bool> armed{false};
std::atomic<bool> failed{false};
std::atomic<uint16_t> port{0};
std::atomic<uint64_t> left{0};
std::atomic<int> error{0};

bool Watched(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // A descriptor without a connected peer, such as a pipe given to splice, is never watched.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    uint16_t p = ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port;
    return ntohs(p) == port.load();
}

// True when this receive is the one to fail.
bool FailNow(int fd) {
    // With after = 10, receives of 4 and 6 bytes bring left to 0 and the next one fails; after = 0
    // fails the first.
    if (!armed.load() || !Watched(fd) || left.load() > 0) return false;
    armed = false;
    failed = true;
    errno = error.load();
    return true;
}

void Count(int fd, ssize_t got) {
    // Testing got first leaves errno from a failed real call untouched by getpeername.
    if (got <= 0 || !armed.load() || !Watched(fd)) return;
    uint64_t l = left.load();
    // Stops at zero: with 10 left, a receive of 16 is delivered whole and gives 0, not a wrapped
    // huge number.
    left = l > static_cast<uint64_t>(got) ? l - static_cast<uint64_t>(got) : 0;
}

}  // namespace

ssize_t __wrap_recv(int fd, void* buf, size_t n, int flags) {
    if (flags & MSG_PEEK) return __real_recv(fd, buf, n, flags);
    if (FailNow(fd)) return -1;
    ssize_t r = __real_recv(fd, buf, n, flags);
    Count(fd, r);
    return r;
}

ssize_t __wrap_splice(int in, loff_t* inOff, int out, loff_t* outOff, size_t n, unsigned flags) {
    if (FailNow(in)) return -1;
    ssize_t r = __real_splice(in, inOff, out, outOff, n, flags);
    Count(in, r);
    return r;
}

namespace vtest {

void FailOneReceive(uint16_t peerPort, uint64_t after, int err) {
    port = peerPort;
    left = after;
    error = err;
    failed = false;
    // Set last, so a thread that sees armed also sees the new port, count and error.
    armed = true;
}

bool ReceiveFailedAndDisarm() {
    armed = false;
    return failed.load();
}

}  // namespace vtest
