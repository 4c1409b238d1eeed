/*
 * Exchanges datagrams through a non-blocking socket registered with the event loop. Bind creates
 * the socket, learns its port and registers it; a read notification then reaches OnRead, whose
 * handler calls ReceiveFrom to take a datagram and re-arm. SendTo uses the same handle and drops
 * what cannot go out. Bind starts with Close, so an object can be bound again.
 */
#include "net/UdpSocket.h"

#include "net/SockError.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

namespace {

// An IPv4 address as an IPv6 socket sends to it.
TIpAddress Mapped(const TIpAddress& a) {
    if (a.IsV6()) return a;
    TIpAddress m;
    m.family = AF_INET6;
    // The IPv4-mapped form: 0xff in bytes 10 and 11, then the four IPv4 bytes in 12 to 15.
    m.bytes[10] = m.bytes[11] = 0xff;
    std::memcpy(m.bytes.data() + 12, a.bytes.data(), 4);
    return m;
}

}  // namespace

TUdpSocket::TUdpSocket(EventLoop& loop) : loop_(loop) {}

TUdpSocket::~TUdpSocket() { Close(); }

void TUdpSocket::Bind(const TIpAddress& addr, uint16_t port) {
    Close();
    int fd = ::socket(addr.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) RaiseSockError("Error %d (%s) creating new socket", ErrnoToSock(errno));
    dualStack_ = IsDualStack(addr);
    if (addr.IsV6()) {
        // Set both ways because the system default is configurable, and before bind, which fixes
        // the choice.
        int only = dualStack_ ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    sockaddr_storage ss;
    socklen_t len = ToSockaddr(addr, port, ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // Saved first, since close may overwrite errno.
        int code = ErrnoToSock(errno);
        ::close(fd);
        RaiseSockError("Error %d (%s) Binding Socket", code);
    }
    len = sizeof ss;
    // With port 0 the system picks one, and only this call tells which.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        int code = ErrnoToSock(errno);
        ::close(fd);
        RaiseSockError("Error %d (%s) calling getsockname", code);
    }
    localAddr_ = addr;
    localPort_ = PortOf(reinterpret_cast<sockaddr*>(&ss), len);
    try {
        reg_ = loop_.AddSocket(fd, this, FD_READ, false, false);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Set only once registration has succeeded, so a failed Bind leaves the object closed.
    fd_ = fd;
}

long TUdpSocket::ReceiveFrom(void* buf, size_t n, TIpAddress& from, uint16_t& port) {
    if (fd_ < 0) return -1;
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ssize_t got;
    do {
        // recvfrom overwrites len, so each retry needs the full size again.
        len = sizeof ss;
        // MSG_TRUNC returns the whole length: 1400 for a 1400-byte datagram in a 512-byte buffer,
        // of which only 512 bytes are filled. Callers must limit their reading to n.
        got = ::recvfrom(fd_, buf, n, MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
    } while (got < 0 && errno == EINTR);
    // A datagram taken says nothing about the next: asked again next pass.
    // An empty datagram is no end of stream here.
    loop_.ReceiveAttempted(reg_, got < 0 ? -1 : 1, 1);
    if (got < 0) return -1;
    auto a = FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (a) from = *a;
    port = PortOf(reinterpret_cast<sockaddr*>(&ss), len);
    return static_cast<long>(got);
}

bool TUdpSocket::SendTo(const void* buf, size_t n, const TIpAddress& to, uint16_t port) {
    if (fd_ < 0) return false;
    // Without dual stack, a socket reaches only its own family.
    if (to.IsV6() != localAddr_.IsV6() && !dualStack_) return false;
    sockaddr_storage ss;
    socklen_t len = ToSockaddr(dualStack_ ? Mapped(to) : to, port, ss);
    ssize_t sent;
    do {
        sent = ::sendto(fd_, buf, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
    } while (sent < 0 && errno == EINTR);
    // An empty datagram counts as sent, as 0 equals n.
    return sent == static_cast<ssize_t>(n);
}

void TUdpSocket::Close() {
    if (fd_ < 0) return;
    loop_.RemoveSocket(reg_);
    int fd = fd_;
    fd_ = -1;
    reg_ = 0;
    ::close(fd);
}

void TUdpSocket::SocketNotify(int, unsigned event, int) {
    // Errors of a datagram socket (an ICMP answer) end nothing.
    if (event == FD_READ && OnRead) OnRead();
}

}  // namespace net
