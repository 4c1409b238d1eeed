#pragma once
// The component base: settings, events, the notification window (a message
// target on the loop), the time-out countdown and the closed-socket
// notification.

#include "net/EventLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace net {

struct LookupJob;
class TSocketBase;
class TSockCtrl;

using TSocketEvent = std::function<void(TSockCtrl* Sender, TSocketBase* Socket)>;
using TSockInfoEvent = std::function<void(TSockCtrl* Sender, int icode, TSocketBase* Socket)>;

enum TAsyncOptionsType : unsigned { csoRead = 1, csoWrite = 2, csoOOB = 4 };
using TAsyncOptions = unsigned;

// The socket class a component creates: a factory whose address tells
// classes apart.
using TSocketClass = std::unique_ptr<TSocketBase> (*)(TSockCtrl* owner);
template <class T>
std::unique_ptr<TSocketBase> MakeSocket(TSockCtrl* owner) {
    return std::make_unique<T>(owner);
}
template <class T>
TSocketClass SocketClassOf() {
    return &MakeSocket<T>;
}

class TSockCtrl : public NotificationSink, public MessageTarget, public Deferred {
public:
    explicit TSockCtrl(EventLoop& loop);
    ~TSockCtrl() override;
    TSockCtrl(const TSockCtrl&) = delete;
    TSockCtrl& operator=(const TSockCtrl&) = delete;

    EventLoop& Loop() const { return loop_; }

    // --- settings ---
    const std::string& Address() const { return address_; }
    void SetAddress(const std::string& text);
    const std::string& Port() const { return port_; }
    void SetPort(const std::string& text);
    const std::string& Protocol() const { return protocol_; }
    void SetProtocol(const std::string& text) { protocol_ = text.substr(0, 255); }
    int32_t TimeOut() const { return timeOut_; }
    void SetTimeOut(int32_t v) { timeOut_ = v < 0 ? 0 : v; }
    // What the port setter derived.
    uint16_t PortNumber() const { return portNo_; }
    const std::string& ServiceName() const;

    // --- events ---
    TSockInfoEvent OnInfo;
    TSocketEvent OnDisconnect;
    TSocketEvent OnRead;
    TSocketEvent OnWrite;
    TSocketEvent OnTimeOut;
    TSocketEvent OnConnect;  // clients
    TSocketEvent OnAccept;   // servers
    TSocketEvent OnReject;   // servers

    // --- time-out countdown ---
    void StartTimeOut();
    void StopTimeOut();
    bool TimeOutExpired() const { return expired_; }

    // --- the socket side ---
    // Posted by a socket's Close; handled by SocketClosed from the loop.
    void PostClosed(TSocketBase* s);
    virtual void SocketClosed(uint64_t serial) { (void)serial; }

    // The component's own socket (a client's connection, a server's
    // listening socket); created through CreateSocket on first use.
    TSocketBase* Socket();
    virtual std::unique_ptr<TSocketBase> CreateSocket();
    void SetSocketClass(TSocketClass c) { socketClass_ = c; }
    TSocketClass SocketClass() const { return socketClass_; }

    // Resolution when a socket connects or listens: the address in network
    // order with the port. A host name is waited for in place.
    sockaddr_in Resolve();
    // The port alone, from its number or its service's name.
    uint16_t ResolvePort();
    // The address is a host name that resolution would look up.
    bool AddressIsName() const { return addressIsName_; }
    // Resolution with the name's address already found elsewhere.
    sockaddr_in ResolvedTo(in_addr a);

    // Lookups through the resolver thread, waited for in place. Each
    // returns the socket error number (0 on success).
    int LookupHost(const std::string& name, in_addr& out);
    int LookupAddr(in_addr addr, std::string& name);

    // Lookups beside the loop: nothing waits; the answer comes to
    // LookupDone from the loop unless CancelLookup dropped it first. Both
    // raise the "calling" message when no lookup can be started.
    // anyFamily: IPv6 addresses of the name are wanted too.
    uint64_t LookupHostAside(const std::string& name, bool anyFamily = false);
    uint64_t LookupAddrAside(in_addr addr);
    void CancelLookup(uint64_t id);

    void SocketNotify(int handle, unsigned event, int error) override;
    // A notification of one of its sockets, from the socket itself.
    virtual void NotifyFrom(TSocketBase* s, int handle, unsigned event, int error) {
        (void)s;
        Notify(handle, event, error);
    }
    // A socket's state that decides whether it counts changed.
    virtual void CountMayChange(TSocketBase* s) { (void)s; }
    void HandleMessage(unsigned msg, uintptr_t wparam, intptr_t lparam) override;

    // Counts of live components (the shared timer runs only while one counts).
    static constexpr unsigned kClosedMsg = 0x8001;
    static constexpr unsigned kLookupMsg = 0x8002;

protected:
    // Dispatch of one notification for a handle; clients and servers differ.
    virtual void Notify(int handle, unsigned event, int error) { (void)handle, (void)event, (void)error; }
    // The answer of a lookup started aside; job.error is 0 on success.
    virtual void LookupDone(uint64_t id, const LookupJob& job) { (void)id, (void)job; }
    // The countdown reached zero (after OnTimeOut).
    virtual void CountdownExpired() {}
    std::unique_ptr<TSocketBase> socket_;
    TSocketClass socketClass_;

private:
    int WaitLookup(uint64_t id);
    uint64_t StartAside(std::shared_ptr<LookupJob> job, const char* calling);
    std::vector<uint64_t> aside_;
    friend struct CountdownTimer;

    EventLoop& loop_;
    RegId target_;
    std::string address_;
    bool addressSet_ = false;
    bool addressIsName_ = false;
    in_addr addr_{};
    std::string resolvedName_;
    std::string port_;
    std::string protocol_ = "tcp";
    uint16_t portNo_ = 0;
    // For a number, the name is looked up when first asked for: a
    // connection never needs it, and the lookup costs system calls.
    mutable std::string service_;
    mutable bool serviceDue_ = false;
    std::string serviceProtocol_;
    bool portIsNumber_ = false;
    int32_t timeOut_ = 0;
    int32_t countdown_ = 0;
    bool counting_ = false;
    bool expired_ = false;
};

}  // namespace net
