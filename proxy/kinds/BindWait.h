#pragma once
// The listening half of a BIND: a fresh port on the outward address that
// takes exactly one connection, from the address the request named (and
// its port, where that is not 0). Anyone else is closed at once. If nobody
// comes in time, the wait ends with a failure.

#include "net/Address.h"
#include "net/EventLoop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <sys/socket.h>

namespace proxy {

class TBindWait : public net::Deferred, private net::NotificationSink {
public:
    TBindWait(net::EventLoop& loop, const net::TIpAddress& expected, uint16_t expectedPort);
    ~TBindWait() override;

    // Listens on a fresh port of addr; raises what the system said.
    void Listen(const net::TIpAddress& addr, std::chrono::milliseconds timeOut);
    net::TIpAddress Address() const { return addr_; }
    uint16_t Port() const { return port_; }
    // Closes the listener and stops the clock; nothing is reported after.
    void End();
    // Connections from others closed so far.
    uint32_t Strangers() const { return strangers_; }

    // The one connection: the handle is the callee's from then on. The wait
    // has ended before the call.
    std::function<void(int fd, const sockaddr* peer, socklen_t len)> OnConnection;
    // Nobody came in time; the wait has ended before the call.
    std::function<void()> OnTimedOut;
    // A peer no connection is taken from (-DENY), closed as a stranger.
    std::function<bool(const net::TIpAddress&)> Refused;

private:
    void SocketNotify(int handle, unsigned event, int error) override;

    net::EventLoop& loop_;
    net::TIpAddress expected_;
    uint16_t expectedPort_;
    int fd_ = -1;
    net::RegId reg_ = 0;
    net::TimerId timer_ = 0;
    net::TIpAddress addr_;
    uint16_t port_ = 0;
    uint32_t strangers_ = 0;
};

// The address this host sends from towards dest: where a BIND listens.
// nullopt when no route leads there.
std::optional<net::TIpAddress> OutwardAddressFor(const net::TIpAddress& dest);

}  // namespace proxy
