#include "proxy/kinds/BindWait.h"

#include "net/SockError.h"

#include <cerrno>
#include <unistd.h>

namespace proxy {

TBindWait::TBindWait(net::EventLoop& loop, const net::TIpAddress& expected, uint16_t expectedPort)
    : loop_(loop), expected_(expected), expectedPort_(expectedPort) {}

TBindWait::~TBindWait() { End(); }

void TBindWait::Listen(const net::TIpAddress& addr, std::chrono::milliseconds timeOut) {
    int fd = ::socket(addr.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) net::RaiseSockError("Error %d (%s) creating new socket", net::ErrnoToSock(errno));
    sockaddr_storage ss;
    socklen_t len = net::ToSockaddr(addr, 0, ss);
    int err = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) err = errno;
    len = sizeof ss;
    if (err == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) err = errno;
    if (err != 0) {
        ::close(fd);
        net::RaiseSockError("Error %d (%s) Binding Socket", net::ErrnoToSock(err));
    }
    try {
        reg_ = loop_.AddSocket(fd, this, net::FD_ACCEPT, false, true);
    } catch (...) {
        ::close(fd);
        throw;
    }
    fd_ = fd;
    addr_ = addr;
    port_ = net::PortOf(reinterpret_cast<sockaddr*>(&ss), len);
    timer_ = loop_.AddTimer(timeOut, false, [this] {
        timer_ = 0;
        End();
        if (OnTimedOut) OnTimedOut();
    });
}

void TBindWait::End() {
    if (timer_) loop_.CancelTimer(timer_);
    timer_ = 0;
    if (fd_ < 0) return;
    loop_.RemoveSocket(reg_);
    reg_ = 0;
    ::close(fd_);
    fd_ = -1;
}

void TBindWait::SocketNotify(int, unsigned event, int) {
    if (event != net::FD_ACCEPT) return;
    while (fd_ >= 0) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        loop_.ReceiveAttempted(reg_, c < 0 ? -1 : 1, 1);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            return;
        }
        const sockaddr* peer = reinterpret_cast<sockaddr*>(&ss);
        auto from = net::FromSockaddr(peer, len);
        const uint16_t port = net::PortOf(peer, len);
        // A request that named no address takes the first to come.
        static const std::array<uint8_t, 16> zero{};
        const bool anyone = expected_.bytes == zero;
        if (!from || (!anyone && !(*from == expected_)) || (expectedPort_ != 0 && port != expectedPort_) ||
            (Refused && Refused(*from))) {
            ++strangers_;
            ::close(c);
            continue;
        }
        End();
        if (OnConnection) OnConnection(c, peer, len);
        else ::close(c);
        return;
    }
}

std::optional<net::TIpAddress> OutwardAddressFor(const net::TIpAddress& dest) {
    // A datagram socket connected to dest learns its source address from
    // the routing table without sending anything.
    int fd = ::socket(dest.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_storage ss;
    socklen_t len = net::ToSockaddr(dest, 9, ss);
    std::optional<net::TIpAddress> a;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        len = sizeof ss;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
            a = net::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    }
    ::close(fd);
    return a;
}

}  // namespace proxy
