/*
 * Makes loopback TCP descriptors straight from system calls and probes them with poll or a peek,
 * so a test can hold an end that no event loop watches.
 */
#include "support/Raw.h"

#include <arpa/inet.h>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vtest {

Fd RawConnect(uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in sa = Loopback(port);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) return Fd();
    pollfd p{fd.Get(), POLLOUT, 0};
    if (::poll(&p, 1, 5000) != 1) return Fd();
    int err = 0;
    socklen_t len = sizeof err;
    // Writable does not yet mean connected: a refused connect ends the poll too, and SO_ERROR
    // tells the two apart.
    getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0 ? std::move(fd) : Fd();
}

Fd SilentPort() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = Loopback(0);
    ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return fd;
}

bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

bool PeerSaysEnd(int fd) {
    char c;
    // The peek leaves the byte for the next reader; an open but idle connection gives -1, not 0.
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool RawSend(int fd, const std::string& data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

}  // namespace vtest
