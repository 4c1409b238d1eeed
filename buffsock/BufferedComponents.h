#pragma once
// Client and server components whose sockets are buffered sockets: each
// socket they create gets the component's eight buffer events and its
// three sizes.

#include "buffsock/BufferedSocket.h"
#include "net/ClientSocket.h"
#include "net/ServerSocket.h"

namespace buffsock {

// The buffer settings both bases add, and how a new socket gets them.
struct TBufferedSettings {
    TBufferedSocketNotifyEvent OnWriteBufferEmpty;
    TBufferedSocketNotifyEvent OnReadBufferEmpty;
    TBufferedSocketNotifyEvent OnWriteBufferFull;
    TBufferedSocketNotifyEvent OnReadBufferFull;
    TBufferedSocketNotifyEvent OnWriteBufferChange;
    TBufferedSocketNotifyEvent OnReadBufferChange;
    TBufferedSocketNotifyEvent OnFileSent;
    TBufferedSocketNotifyEvent OnFileReceived;
    uint32_t ReadBufferSize = 1024;
    uint32_t WriteBufferSize = 1024;
    uint32_t RecordSize = 16;

protected:
    // Copies the events, then applies the sizes in their order; a socket
    // that is not buffered raises "Invalid class typecast".
    void Equip(net::TSocketBase* s) const;
};

class TBufferedClientBase : public net::TCustomClientSocket, public TBufferedSettings {
public:
    explicit TBufferedClientBase(net::EventLoop& loop);
    std::unique_ptr<net::TSocketBase> CreateSocket() override;
};

class TBufferedServerBase : public net::TCustomBasicServerSocket, public TBufferedSettings {
public:
    explicit TBufferedServerBase(net::EventLoop& loop);
    std::unique_ptr<net::TSocketBase> CreateSocket() override;
};

class TBinaryClient : public TBufferedClientBase {
public:
    using TBufferedClientBase::TBufferedClientBase;
};

class TBinaryServer : public TBufferedServerBase {
public:
    using TBufferedServerBase::TBufferedServerBase;
};

}  // namespace buffsock
