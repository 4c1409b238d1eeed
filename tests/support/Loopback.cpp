#include "support/Loopback.h"

#include "loopback/Io.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vtest {

namespace {

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

int LeftMs(std::chrono::steady_clock::time_point deadline) {
    // Rounds up, so 0.4 ms left becomes a 1 ms poll rather than a zero wait that would end the
    // caller's loop early. A passed deadline gives 0, since a negative value would make poll wait
    // forever.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

LoopbackPair::LoopbackPair() {
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0) Fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so bind picks a free one; getsockname writes it back into addr for
    // the connect below.
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(ls);
        Fail("listen");
    }
    peer_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This blocking connect returns before accept is called, because the kernel completes the
    // handshake into the listen queue.
    if (peer_ < 0 || ::connect(peer_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(ls);
        Fail("connect");
    }
    len = sizeof from_;
    local_ = ::accept4(ls, reinterpret_cast<sockaddr*>(&from_), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::close(ls);
    if (local_ < 0) Fail("accept");
}

LoopbackPair::~LoopbackPair() {
    if (local_ >= 0) ::close(local_);
    ClosePeer();
}

int LoopbackPair::TakeLocal() {
    int fd = local_;
    // Giving up the descriptor here keeps the destructor from closing what the caller now owns; a
    // second call returns -1.
    local_ = -1;
    return fd;
}

void LoopbackPair::ClosePeer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
}

void LoopbackPair::ResetPeer() {
    // Lingering switched on with zero seconds makes close send a reset and discard unsent data.
    linger lg{1, 0};
    ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ClosePeer();
}

std::string Pattern(size_t n, size_t offset) {
    std::string s(n, '\0');
    // The bytes run from 'A' to 'u' and repeat every 53. Pattern(3, 52) gives 'u', 'A', 'B', just
    // as the bytes at 52 to 54 of one long run would.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i + offset) % 53);
    return s;
}

void SendAll(int fd, const std::string& data) {
    if (!loopback::SendAll(fd, data.data(), data.size())) Fail("send");
}

std::string RecvAvailable(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        // End of stream, nothing waiting and an error all end the read alike; the bytes gathered
        // so far are returned.
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

std::string RecvExactly(int fd, size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, LeftMs(deadline)) <= 0) break;
        // Asking for no more than is missing leaves later bytes in the socket for the next read.
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

bool WaitPending(int fd, size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int have = 0;
        // FIONREAD counts the unread bytes without consuming them, so the code under test still
        // receives them all.
        if (::ioctl(fd, FIONREAD, &have) == 0 && have >= 0 && static_cast<size_t>(have) >= n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Segments of one send may still be on their way; look again shortly.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1);
    }
}

bool WaitHangup(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

size_t FillUntilBlocked(int fd, size_t cap) {
    static const std::string chunk(65536, 'f');
    size_t total = 0;
    // The cap is checked before each send, so a descriptor that never blocks ends in the exception
    // below instead of an endless loop.
    while (total < cap) {
        ssize_t r = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return total;
        if (r < 0) Fail("send");
        total += static_cast<size_t>(r);
    }
    throw std::runtime_error("the send buffer never filled");
}

void SetBufferSizes(int fd, int sndbuf, int rcvbuf) {
    // Zero or a negative size leaves that buffer as the system set it.
    if (sndbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
}

}  // namespace vtest
