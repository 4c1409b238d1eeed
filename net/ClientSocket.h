#pragma once
// The client component: one connection socket, connect and its completion.

#include "net/Address.h"
#include "net/SockCtrl.h"
#include "net/SockError.h"
#include "net/Socket.h"

#include <functional>
#include <string>
#include <vector>

namespace net {

class TCustomClientSocket : public TSockCtrl {
public:
    explicit TCustomClientSocket(EventLoop& loop) : TSockCtrl(loop) {}

    TAsyncOptions Options = csoRead | csoWrite;

    // On: Open waits for a host name in place, and its caller hears of
    // every failure from Open (a user's own action). Off: the client waits
    // for the name in a resolving state of its own while the loop goes on;
    // what Open would have raised after the lookup comes to OnOpenFailed,
    // and a name's addresses are tried in turn until one accepts.
    bool LookupInPlace = true;
    // On: the destination may be IPv6, a literal or a name's IPv6
    // addresses, tried with its IPv4 ones in the resolver's order.
    bool AnyFamily = false;
    // Asked before each address is connected to, a name's every address in
    // turn: a socket error number refuses that address (the next one is
    // tried), 0 lets it go.
    std::function<int(const TIpAddress& addr, uint16_t port)> CheckDestination;
    // An address literal the connection is made from; empty: the system's
    // choice. Skipped for a destination of the other family.
    std::string LocalAddress;
    // Unset: the failure goes to the central exception handling.
    std::function<void(TSockCtrl* Sender, TSocketBase* Socket, const ESockError& E)> OnOpenFailed;

    // Creates the connection socket of class c (keeping the Tag of the one
    // it replaces) and starts connecting; the outcome arrives later through
    // OnConnect. Raises ESockError when the attempt cannot be started.
    virtual void Open(TSocketClass c);
    // Takes a connection accepted elsewhere as if this client had made it
    // to peer: the completion comes later from the loop, as a connect's.
    void Adopt(TSocketClass c, int fd, const sockaddr* peer, socklen_t len);
    void CloseConnection();
    // Waiting for the answer of its host name's lookup.
    bool Resolving() const { return lookup_ != 0; }

    void SocketClosed(uint64_t serial) override;

protected:
    void Notify(int handle, unsigned event, int error) override;
    void CompleteConnection();
    void LookupDone(uint64_t id, const LookupJob& job) override;
    void CountdownExpired() override;

private:
    // The steps of Open after the address is known.
    void Connect(TSocketBase* s);
    void StopResolving();
    void ResolvedLater(TSocketBase* s, int error, const TIpAddress& a, bool again = false);
    void SetTarget(const TIpAddress& a);

    sockaddr_storage target_{};
    socklen_t targetLen_ = 0;
    // A name's further addresses, tried in turn while connects fail.
    std::vector<TIpAddress> untried_;
    uint64_t lookup_ = 0;
    uint64_t lookupSerial_ = 0;
};

}  // namespace net
