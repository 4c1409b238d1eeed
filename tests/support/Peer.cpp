/*
 * Gives a test non-blocking TCP ends on loopback, made by ConnectTo or by Listener::Accept and
 * owned by Peer objects. Peer sends directly but receives through Pump, which gathers bytes in In
 * and records how the stream ended, so a test can alternate it with passes of the code under test.
 * Failed setup calls mostly throw, while a refused or broken connection is kept as state on the
 * Peer.
 */
#include "support/Peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vtest {

namespace {

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

sockaddr_in Addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) throw std::runtime_error("bad address");
    return a;
}

uint16_t BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) Fail("getsockname");
    return ntohs(a.sin_port);
}

// Small pieces go out at once, each in its own segment.
void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// ------------------------------------------------------------------ Peer

Peer::~Peer() { Close(); }

uint16_t Peer::LocalPort() const { return BoundPort(fd_); }

void Peer::Send(const std::string& data) {
    // A short count means a full buffer or a broken connection; both throw, though the first n
    // bytes have already been queued.
    size_t n = SendSome(data.data(), data.size());
    if (n != data.size()) throw std::runtime_error("test peer: send would block");
}

size_t Peer::SendSome(const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would end the test process.
        ssize_t r = ::send(fd_, data + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r < 0) {
            Broken = true;
            break;
        }
        done += static_cast<size_t>(r);
    }
    return done;
}

void Peer::Pump(size_t cap) {
    char buf[65536];
    // The cap limits In as a whole, not this call: with 60 bytes held and a cap of 100, at most 40
    // more are read. Reaching it leaves the rest in the system, which lets a test hold back the
    // sender.
    while (fd_ >= 0 && !Closed() && In.size() < cap) {
        ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, cap - In.size()), MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r < 0) {
            Broken = true;
            break;
        }
        if (r == 0) {
            // Bytes that came before the end are already in In, so Eof and data can both be
            // present.
            Eof = true;
            break;
        }
        In.append(buf, static_cast<size_t>(r));
    }
}

void Peer::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close harmless and stops Pump from reading a number the system may have
    // reused.
    fd_ = -1;
}

void Peer::Reset() {
    // With zero linger, close sends a reset and drops unsent data.
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    Close();
}

// -------------------------------------------------------------- Listener

Listener::Listener(const char* ip, int backlog, int rcvbuf) : ip_(ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Fail("socket");
    // Set before listen because accepted sockets inherit it, and the window scale they offer is
    // settled during the handshake.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a = Addr(ip, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0) Fail("listen");
    // Binding to port 0 lets the system choose, so the real number has to be read back.
    port_ = BoundPort(fd_);
}

Listener::~Listener() { ::close(fd_); }

std::unique_ptr<Peer> Listener::Accept() {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // An empty queue and a failed accept both come back as nullptr.
    if (fd < 0) return nullptr;
    NoDelay(fd);
    return std::make_unique<Peer>(fd);
}

bool Listener::HasWaiting(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

FullListener::FullListener() {
    // A backlog of 0 holds one connection; with it queued, the rest wait.
    filler_ = ConnectTo(listener_.Port());
    // HasWaiting only polls and does not accept, so the filler keeps its place in the queue while
    // both members live.
    if (!listener_.HasWaiting(5000ms)) throw std::runtime_error("the filler never queued");
}

std::unique_ptr<Peer> ConnectTo(uint16_t port, const char* from, int rcvbuf) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    // Has to precede connect, since the window scale goes out with the first segment.
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from) {
        // Port 0 fixes only the source address; the system still picks the port.
        sockaddr_in src = Addr(from, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            ::close(fd);
            Fail("bind");
        }
    }
    sockaddr_in a = Addr("127.0.0.1", port);
    // EINPROGRESS is the normal answer of a non-blocking connect; the poll below waits for its
    // outcome.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        // Refused at once: the peer reports it as broken.
        auto p = std::make_unique<Peer>(fd);
        p->Broken = true;
        return p;
    }
    // Loopback connects complete in the kernel, before anyone accepts.
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, 5000);
    NoDelay(fd);
    return std::make_unique<Peer>(fd);
}

int ReserveClosedPort(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Addr("127.0.0.1", 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("bind");
    // The bind keeps the port from being given to others, and without a listen the system refuses
    // connects to it. The caller owns the descriptor and closes it to release the port.
    port = BoundPort(fd);
    return fd;
}

int Pending(int fd) {
    // Stays 0 if the ioctl fails, so an invalid descriptor reads as having nothing pending.
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

bool Established(int fd) {
    // A peer name exists only once connected; SO_ERROR reads only once.
    pollfd pfd{fd, POLLOUT, 0};
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // A refused connect also polls as writable, so getpeername decides: it fails unless the socket
    // is connected. The zero timeout makes this a look, not a wait.
    return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT) &&
           ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
}

}  // namespace vtest
