#pragma once
// A datagram socket on the loop, in the same async-select style as the
// stream sockets: one read notification, then none until a receive has been
// attempted. Sends never wait: a datagram the system cannot take now is
// dropped, as the network itself may drop it.

#include "net/Address.h"
#include "net/EventLoop.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace net {

class TUdpSocket final : public NotificationSink {
public:
    explicit TUdpSocket(EventLoop& loop);
    ~TUdpSocket();
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;

    // A new socket bound on addr and port (0: any). The unspecified IPv6
    // address takes IPv4 too. Raises "Binding Socket" with the error.
    void Bind(const TIpAddress& addr, uint16_t port = 0);
    bool IsOpen() const { return fd_ >= 0; }
    TIpAddress LocalAddress() const { return localAddr_; }
    uint16_t LocalPort() const { return localPort_; }

    // The next datagram, cut to n bytes; its whole length (more than n when
    // it was cut), or -1 when none waits.
    // Every call re-arms the read notification; after a datagram taken the
    // next one is reported in the next pass, so a handler that takes a few
    // and returns leaves nothing behind.
    long ReceiveFrom(void* buf, size_t n, TIpAddress& from, uint16_t& port);
    // False when the datagram was not sent (the system would block, or
    // refused it).
    bool SendTo(const void* buf, size_t n, const TIpAddress& to, uint16_t port);
    // Closes at once; no notification follows.
    void Close();

    // A datagram may be waiting.
    std::function<void()> OnRead;

private:
    void SocketNotify(int handle, unsigned event, int error) override;

    EventLoop& loop_;
    int fd_ = -1;
    RegId reg_ = 0;
    bool dualStack_ = false;
    TIpAddress localAddr_;
    uint16_t localPort_ = 0;
};

}  // namespace net
