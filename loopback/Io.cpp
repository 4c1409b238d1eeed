/*
 * Transfers exactly n bytes over a socket, continuing after partial sends and receives; n of 0
 * succeeds without a call.
 */
#include "loopback/Io.h"

#include <cerrno>
#include <sys/socket.h>

namespace loopback {

bool SendAll(int fd, const void* p, size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool RecvAll(int fd, void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        ssize_t r = ::recv(fd, c, n, 0);
        if (r < 0 && errno == EINTR) continue;
        // 0 is the peer's end of stream; bytes received before it stay in p, but their number is
        // not reported.
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace loopback
