#pragma once
// Test peers on 127.0.0.1 driven by the same loop as the component under
// test, and small helpers for waiting on that loop.

#include "net/EventLoop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace sockstest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline std::chrono::steady_clock::time_point In(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
}

// A listening socket that takes one connection at a time and records what
// arrives; in echo mode it sends everything back.
class LoopbackPeer {
public:
    explicit LoopbackPeer(net::EventLoop& loop, bool echo = false) : loop_(loop), echo_(echo) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 8) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(sa.sin_port);
        listenReader_ = loop_.AddReader(listen_, [this] { Accept(); });
    }
    ~LoopbackPeer() {
        DropConnection();
        loop_.RemoveReader(listenReader_);
        ::close(listen_);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    int Accepted() const { return accepted_; }
    bool HasConnection() const { return conn_ >= 0; }
    // What arrived on the latest connection.
    const Bytes& Received() const { return received_; }
    // Where the latest connection came from.
    const std::string& PeerAddress() const { return peerAddress_; }
    // The component's side closed the latest connection.
    bool PeerClosed() const { return peerClosed_; }

    void Send(const Bytes& data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(conn_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n < 0) throw std::runtime_error("peer send failed");
            off += static_cast<size_t>(n);
        }
    }
    void Close() { DropConnection(); }
    // Closes with a reset instead of a FIN.
    void Reset() {
        linger l{1, 0};
        ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        DropConnection();
    }

private:
    void Accept() {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        peerAddress_ = text;
        DropConnection();
        conn_ = fd;
        ++accepted_;
        received_.clear();
        peerClosed_ = false;
        connReader_ = loop_.AddReader(conn_, [this] { Drain(); });
    }
    void Drain() {
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
            if (n > 0) {
                received_.insert(received_.end(), buf, buf + n);
                if (echo_) Send(Bytes(buf, buf + n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                peerClosed_ = true;
                loop_.RemoveReader(connReader_);
                connReader_ = 0;
            }
            return;
        }
    }
    void DropConnection() {
        if (conn_ < 0) return;
        loop_.RemoveReader(connReader_);
        connReader_ = 0;
        ::close(conn_);
        conn_ = -1;
    }

    net::EventLoop& loop_;
    bool echo_;
    int listen_ = -1;
    uint16_t port_ = 0;
    net::RegId listenReader_ = 0;
    int conn_ = -1;
    net::RegId connReader_ = 0;
    int accepted_ = 0;
    Bytes received_;
    std::string peerAddress_;
    bool peerClosed_ = false;
};

// A loopback port where nobody listens: bound, so no one else takes it.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            throw std::runtime_error("cannot bind on loopback");
        port_ = ntohs(sa.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::string PortText() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Runs the loop until everything queued before the call has been delivered,
// including what those handlers queued in turn.
class Settler : public net::MessageTarget {
public:
    explicit Settler(net::EventLoop& loop) : loop_(loop), id_(loop.RegisterTarget(this)) {}
    ~Settler() { loop_.UnregisterTarget(id_); }
    Settler(const Settler&) = delete;
    Settler& operator=(const Settler&) = delete;

    bool Settle() {
        for (int round = 0; round < 3; ++round) {
            bool seen = false;
            seenFlag_ = &seen;
            loop_.PostMessage(id_, 1, 0, 0);
            bool ok = loop_.WaitUntil([&] { return seen; }, In(5000ms));
            seenFlag_ = nullptr;
            if (!ok) return false;
        }
        return true;
    }
    void HandleMessage(unsigned, uintptr_t, intptr_t) override {
        if (seenFlag_) *seenFlag_ = true;
    }

private:
    net::EventLoop& loop_;
    net::RegId id_;
    bool* seenFlag_ = nullptr;
};

// Runs the loop until a timer of ms added now has fired: every timer due
// earlier has fired before it.
inline bool RunPast(net::EventLoop& loop, std::chrono::milliseconds ms) {
    bool fired = false;
    net::TimerId id = loop.AddTimer(ms, false, [&] { fired = true; });
    bool ok = loop.WaitUntil([&] { return fired; }, In(ms + 5000ms));
    if (!ok) loop.CancelTimer(id);
    return ok;
}

}  // namespace sockstest
