#pragma once
// The client component: one connection socket, connect and its completion.

#include "net/SockCtrl.h"
#include "net/Socket.h"

namespace net {

class TCustomClientSocket : public TSockCtrl {
public:
    explicit TCustomClientSocket(EventLoop& loop = EventLoop::Instance()) : TSockCtrl(loop) {}

    TAsyncOptions Options = csoRead | csoWrite;

    // Creates the connection socket of class c (keeping the Tag of the one
    // it replaces) and starts connecting; the outcome arrives later through
    // OnConnect. Raises ESockError when the attempt cannot be started.
    virtual void Open(TSocketClass c);
    void CloseConnection();

protected:
    void Notify(int handle, unsigned event, int error) override;
    void CompleteConnection();

private:
    sockaddr_in target_{};
};

}  // namespace net
