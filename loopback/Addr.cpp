/*
 * Builds IPv4 socket addresses and probes ports with short-lived TCP sockets, which their Fd
 * closes on return.
 */
#include "loopback/Addr.h"

#include "loopback/Fd.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace loopback {

sockaddr_in Loopback(uint16_t port, const char* ip) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

uint16_t LocalPort(int fd) {
    // Zeroed, so a failed getsockname yields port 0.
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

uint16_t FreePort() {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 makes the kernel pick a free port; LocalPort reads it back, and closing s on return
    // releases it.
    sockaddr_in sa = Loopback(0);
    ::bind(s.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return LocalPort(s.Get());
}

bool Accepts(uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = Loopback(port);
    return ::connect(s.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace loopback
