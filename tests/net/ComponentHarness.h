#pragma once
// Small helpers for the component tests: a fresh loop per test that records
// escaped exceptions, bounded waits, and raw loopback peers outside the loop.

#include "buffsock/BufferedSocket.h"
#include "net/EventLoop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vtest {

using namespace std::chrono_literals;

// A descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            Reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { Reset(); }
    int Get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

inline sockaddr_in Loopback(uint16_t port, const char* ip = "127.0.0.1") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

inline uint16_t LocalPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A non-blocking connect that the kernel completes without the loop (the
// listener's backlog takes it); invalid Fd when it does not complete in 5 s.
inline Fd RawConnect(uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in sa = Loopback(port);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) return Fd();
    pollfd p{fd.Get(), POLLOUT, 0};
    if (::poll(&p, 1, 5000) != 1) return Fd();
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0 ? std::move(fd) : Fd();
}

// A loopback port bound by nobody's listener: connects to it are refused,
// and no one else can take it while the Fd lives.
inline Fd SilentPort() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = Loopback(0);
    ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return fd;
}

// Kernel-side state of a raw peer, waited for with poll (not the loop).
inline bool WaitReadable(int fd, int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

inline bool PeerSaysEnd(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

inline bool RawSend(int fd, const std::string& data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// A buffered socket class that counts its live objects.
class ProbeSocket : public buffsock::TBufferedSocket {
public:
    explicit ProbeSocket(net::TSockCtrl* owner) : buffsock::TBufferedSocket(owner) { ++Live(); }
    ~ProbeSocket() override { --Live(); }
    static int& Live() {
        static int n = 0;
        return n;
    }
};

// Receives the test's own posted messages.
class Target : public net::MessageTarget {
public:
    std::function<void(unsigned)> OnMessage;
    void HandleMessage(unsigned msg, uintptr_t, intptr_t) override {
        if (OnMessage) OnMessage(msg);
    }
};

class LoopTest : public ::testing::Test {
protected:
    LoopTest() {
        loop.OnException = [this](std::exception_ptr p) {
            try {
                std::rethrow_exception(p);
            } catch (const std::exception& e) {
                errors.emplace_back(e.what());
            } catch (...) {
                errors.emplace_back("unknown exception");
            }
        };
        targetId = loop.RegisterTarget(&target);
    }
    ~LoopTest() override { loop.UnregisterTarget(targetId); }

    void TearDown() override {
        for (const auto& e : errors) ADD_FAILURE() << "escaped a handler: " << e;
    }

    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
        return loop.WaitUntil(pred, std::chrono::steady_clock::now() + limit);
    }

    // Delivers everything the loop has queued or the kernel has reported by
    // now: a marker posted twice goes behind all of it.
    void Settle() {
        int seen = 0;
        target.OnMessage = [&](unsigned msg) {
            if (msg != kSettle) return;
            if (++seen == 1) loop.PostMessage(targetId, kSettle, 0, 0);
        };
        loop.PostMessage(targetId, kSettle, 0, 0);
        EXPECT_TRUE(WaitFor([&] { return seen == 2; }));
        target.OnMessage = nullptr;
    }

    static constexpr unsigned kSettle = 0x7f01;

    net::EventLoop loop;
    std::vector<std::string> errors;
    Target target;
    net::RegId targetId = 0;
};

}  // namespace vtest
