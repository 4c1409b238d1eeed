#pragma once
// The relay's socket classes: accepted client sockets (MySBufferedSocket)
// and outbound sockets (MyRBufferedSocket), linked into pairs.

#include "app/Socks4aName.h"
#include "buffsock/BufferedSocket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace app {

class MyBufferedSocket : public buffsock::TBufferedSocket {
public:
    explicit MyBufferedSocket(net::TSockCtrl* owner);
    ~MyBufferedSocket() override;

    // The other socket of the pair. A weak link: destroying either side
    // clears the other's.
    MyBufferedSocket* Partner() const { return partner_; }
    void Link(MyBufferedSocket* other);
    void Unlink();

    // Bytes this socket's Write accepted, 64-bit so the table stays right.
    int64_t BytesWritten = 0;
    uint8_t Closing = 0;
    uint8_t Paused = 0;  // the limiter skipped a read notification
    // Flow control: the partner's write buffer could not take all that this
    // socket read, so reading waits until the partner drains.
    bool FlowPaused = false;
    // The user id of the request still has bytes to come, up to its zero.
    bool UserIdPending = false;
    // A SOCKS4a request still being read: its 8 bytes, then the tail.
    std::unique_ptr<Socks4aTail> NameTail;
    uint8_t RequestHead[8] = {};
    // The host name the client asked for and its port, shown in the log
    // where the destination's address would be (outbound sockets).
    std::string HostName;
    uint16_t HostPort = 0;
    // The pair has been torn down; later paths leave it alone.
    bool TornDown = false;
    // An orderly close arrived while bytes read from the peer still wait
    // for the partner: it is handled once they have been passed on.
    bool CloseDeferred = false;
    // Half-close: the peer ended its sending direction and the pair goes on
    // in the other one.
    bool ReadEnded = false;
    // The sending direction is shut down once the write buffer drains.
    bool ShutdownPending = false;

    int32_t Write(const void* src, uint32_t n) override;
    void DoDisconnect() override;
    // A full read buffer that waits for the partner is no error.
    void DoReadBufferFull() override;

protected:
    bool ReceiveHeld() const override { return FlowPaused; }
    // Its peer's end was passed on and the pair still relays the other way.
    bool StaysOpenAfterDisconnect() const override {
        return buffsock::TBufferedSocket::StaysOpenAfterDisconnect() || (ReadEnded && !TornDown);
    }
    // Receiving while connected is for the pause rules to decide; these
    // tell whether a direction's budget is spent.
    void ReceiveUnlessPaused(bool limitSpent);

private:
    MyBufferedSocket* partner_ = nullptr;
};

// Accepted client sockets: their reads feed the sending direction.
class MySBufferedSocket : public MyBufferedSocket {
public:
    using MyBufferedSocket::MyBufferedSocket;
    void RecvBuffer() override;
};

// Outbound sockets: their reads feed the receiving direction.
class MyRBufferedSocket : public MyBufferedSocket {
public:
    using MyBufferedSocket::MyBufferedSocket;
    void RecvBuffer() override;
};

}  // namespace app
