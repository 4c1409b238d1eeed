#pragma once
// The listening server component: listen, accept, admission by count,
// reverse name and host list, and the list of accepted sockets it owns.

#include "net/SockCtrl.h"
#include "net/Socket.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace net {

enum THostRestriction { hrAccept = 0, hrDeny = 1 };

// The host-matching rule: entries compared component by component, "*" for
// one component; an entry with a word in it is compared with the host name,
// which nameOf supplies (empty when it cannot be found).
bool HostListed(const std::vector<std::string>& entries, const std::string& address,
                const std::function<std::string()>& nameOf);

class TCustomBasicServerSocket : public TSockCtrl {
public:
    explicit TCustomBasicServerSocket(EventLoop& loop = EventLoop::Instance()) : TSockCtrl(loop) {}
    ~TCustomBasicServerSocket() override;

    int32_t MaxConnections = 16;
    int32_t QueueLength = 5;
    TAsyncOptions ClientOptions = csoRead | csoWrite;
    std::vector<std::string> RestrictedHosts;
    THostRestriction Restriction = hrDeny;
    bool AllowOnlyIfReverseDNS = false;

    void Listen(TSocketClass c);
    void CloseListener();
    void CloseAll();
    int32_t ClientCount() const { return static_cast<int32_t>(clients_.size()); }
    TSocketBase* Clients(int32_t index) const { return clients_.at(static_cast<size_t>(index)).get(); }
    virtual bool IsHostListed(const std::string& address);
    // Takes a connected handle as if the listening socket had accepted it:
    // admission, events and ownership are the same. Lets a test hand in
    // one end of a socket pair.
    void Adopt(int fd, const sockaddr_in& peer);

    void SocketClosed(uint64_t serial) override;

protected:
    void Notify(int handle, unsigned event, int error) override;
    // The system's accept of one waiting connection: a handle, or -1 with
    // errno set. Tests stand in for it to bring errors that loopback never
    // gives.
    virtual int AcceptHandle(int listener, sockaddr_in& peer);

private:
    void Accept();
    void Take(std::unique_ptr<TSocketBase> owned, int fd, const sockaddr* peer, socklen_t len);
    // Accepts from a listener of either family.
    int AcceptAny(int listener, sockaddr_storage& peer, socklen_t& len);
    bool Admit(TSocketBase* s);
    void Retire(std::unique_ptr<TSocketBase> s);
    std::string ReverseName(const sockaddr_in& peer);

    std::vector<std::unique_ptr<TSocketBase>> clients_;
    // The host name of the client being admitted, once looked up.
    std::optional<std::pair<in_addr_t, std::string>> knownName_;
    bool admitting_ = false;
    bool listenV6_ = false;
};

}  // namespace net
