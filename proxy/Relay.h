#pragma once
// The proxy without a window: requests taken in from the server's sockets,
// outbound connections, both directions of every pair, their ends and
// teardowns, the limiter's resumes and Stop. What happens is reported to
// one observer.

#include "buffsock/BufferedComponents.h"
#include "net/EventLoop.h"
#include "proxy/Limits.h"
#include "proxy/Logins.h"
#include "proxy/Observer.h"
#include "proxy/RelaySockets.h"
#include "socks/SocksClient.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace proxy {

// The deferred free of an outbound client: its message and the tag in its
// first parameter; the second names the client.
constexpr unsigned WM_FREECLIENT = 10237;
constexpr uintptr_t kFreeClientTag = 7212;

// Both sockets of a pair read and write through buffers of this size.
constexpr uint32_t kPairBufferSize = 2048;
// Seconds an outbound client gives its connection and handshake.
constexpr int32_t kOutboundTimeOut = 30;

// The upstream SOCKS server new outbound connections go through.
struct TUpstream {
    bool use = false;
    std::string host;
    std::string port;
};

// What a relay is told before it starts. Worker loops copy it whole from
// the main relay, so a setting added here reaches them too.
struct TRelaySettings {
    // SOCKS5 clients are taken on the same port; with Logins, only with a
    // login, and version 4 requests are refused.
    bool Socks5 = false;
    std::shared_ptr<const TLogins> Logins;
    // How long a surviving socket may take to send what is queued for it.
    std::chrono::milliseconds FlushDeadline{10000};
    // Every pair on the 2 KiB path.
    bool CopyOnly = false;
    // -SOCKS4A: requests may carry a host name for the proxy to resolve.
    bool Socks4A = false;
};

class TRelay : public TFastRelay, public TRelaySettings {
public:
    // server: the listening component whose sockets are the clients;
    // freeTarget: who receives WM_FREECLIENT and passes it to FreeClient.
    TRelay(buffsock::TBinaryServer& server, net::EventLoop& loop, TProxyObserver& observer, net::RegId freeTarget);
    ~TRelay();
    TRelay(const TRelay&) = delete;
    TRelay& operator=(const TRelay&) = delete;

    // --- what the owner provides ---
    // A new outbound client; the default makes a plain one.
    std::function<std::unique_ptr<socks::TBinarySocksClient>()> NewOutbound;
    // Binds an outbound client's events; by default to this relay.
    std::function<void(socks::TBinarySocksClient&)> BindOutbound;
    // The upstream for a connection being made now.
    std::function<TUpstream()> Upstream;
    // Processes what is pending, the owner's events included.
    std::function<void()> ProcessMessages;

    // The fast path's step for a source about to receive.
    bool FastStep(MyBufferedSocket* src) override;
    // On a worker: the bytes of log lines on their way to the main thread,
    // and how many may be before logged directions stop reading.
    const std::atomic<size_t>* LogInFlight = nullptr;
    size_t LogInFlightCap = 0;
    bool Backlogged() const override;
    // Reading goes on where the backlog paused it.
    void ResumeBacklogged();
    // Where this relay counts the directions that are not limited; none:
    // the shared counts.
    TLocalCounts* LocalCounts = nullptr;

    // --- the server's events ---
    void Accepted(net::TSocketBase* socket);
    // A client socket read, or its read buffer filled.
    void ClientData(buffsock::TBufferedSocketBase* socket);
    void ClientClosed(net::TSocketBase* socket);
    // A socket of either side could send again.
    void Writable(net::TSocketBase* socket);

    // --- an outbound client's events ---
    void OutboundConnected(net::TSockCtrl* sender, net::TSocketBase* socket);
    void OutboundData(buffsock::TBufferedSocketBase* socket);
    void OutboundClosed(net::TSockCtrl* sender, net::TSocketBase* socket);
    void OutboundFailed(net::TSockCtrl* sender, net::TSocketBase* socket);
    void FreeClient(uintptr_t wparam, intptr_t lparam);

    // The limiter's tick: resets the spent counts and resumes the sockets
    // it paused. switchingOff: the limit being switched off, if any.
    void Tick(const TLimitFlag* switchingOff = nullptr);
    // The resumes of a tick whose counts were reset already (by the main
    // thread, for a worker's relay).
    void ResumePaused(bool send, bool recv);
    // Pair ids start here: a worker's number in the top bits keeps the ids
    // of several relays apart.
    void SetFirstPairId(uint64_t id) { nextClientId_ = id; }
    // Ends every pair at once and closes the listener. Every socket is
    // closed even when one close raises; the first error is raised after.
    void Stop();

    // Clients still connected, other than `leaving`: sockets closed but not
    // yet taken out of the server's list, and survivors of a torn-down pair
    // that are only flushing, do not count.
    int32_t ClientsConnected(const net::TSocketBase* leaving) const;
    // The outbound clients the relay owns.
    size_t OutboundCount() const { return outbound_.size(); }

private:
    struct Outbound {
        std::unique_ptr<socks::TBinarySocksClient> client;
        bool freeRequested = false;
        uint8_t portAndAddr[6] = {};  // the request's, for a refusal's reply
    };

    // Takes the request, if it is all there; true once the pair is linked.
    bool Intake(MySBufferedSocket* s);
    // The SOCKS5 handshake, as far as the bytes waiting go; true once the
    // pair is linked.
    bool Intake5(MySBufferedSocket* s);
    // Answers a client whose request is refused, and closes it.
    void Refuse(MySBufferedSocket* s, const uint8_t* reply, size_t n);
    // A SOCKS4a request's user id and name, as far as they have come.
    bool IntakeName(MySBufferedSocket* s);
    // Creates and opens the outbound client of a request; host is the name
    // of a SOCKS4a request, or empty. True once the pair is linked.
    bool OpenOutbound(MySBufferedSocket* s, const std::string& port, const std::string& address,
                      const uint8_t* portAndAddr, const std::string& host);
    // Reply 91 with the request's port and address, and close: the request
    // could not even be tried.
    void RefuseRequest(MySBufferedSocket* s, const uint8_t* portAndAddr);
    // A name's lookup failed, or the connect could not start after it.
    void OpenFailed(uint64_t id, net::TSocketBase* socket, int error);
    // One relay step for the direction whose source is src.
    void Relay(MyBufferedSocket* src);
    void ResumeFlow(MyBufferedSocket* sink);
    std::vector<uint64_t> ClientSerials() const;
    // The limiter's resumes of one direction over the listed client sockets.
    void ResumeDirection(const std::vector<uint64_t>& serials, bool sending, TPause why = TPause::Limiter);
    // The direction may move inside the kernel now.
    bool FastEligible(const MyBufferedSocket* src) const;
    // The pipe's bytes to the sink; false when they could not all go
    // (the direction then waits for the sink, or the pair failed).
    bool DrainPipe(MyBufferedSocket* src);
    void SinkFailed(MyBufferedSocket* sink, int err);
    void ReportMoved(MyBufferedSocket* src);
    // The source's peer ended its direction in order; true when the pair
    // stays up for the other one.
    bool EndDirection(MyBufferedSocket* src);
    // The source's peer closed: the pair ends.
    void CloseDirection(MyBufferedSocket* src, socks::TBinarySocksClient* c);
    void ErrorTeardown(MyBufferedSocket* src);
    void ConnectFailed(socks::TBinarySocksClient* c, MyBufferedSocket* out);
    void ShutdownWhenDrained(MyBufferedSocket* sink);
    void CloseSurvivor(MyBufferedSocket* s);
    void PostFree(net::TSockCtrl* client);
    uint64_t ClientId(net::TSockCtrl* c) const;
    static socks::TBinarySocksClient* ClientOf(net::TSocketBase* s);
    TPairInfo Info(MyBufferedSocket* client, MyBufferedSocket* out) const;
    void Log(const std::string& text);
    void ShowCount(const net::TSocketBase* leaving);

    buffsock::TBinaryServer& server_;
    net::EventLoop& loop_;
    TProxyObserver& observer_;
    net::RegId freeTarget_;
    std::map<uint64_t, Outbound> outbound_;
    uint64_t nextClientId_ = 1;
    bool freeing_ = false;
    bool stopping_ = false;  // Stop ends every pair at once
    std::vector<char> relayBuf_;
};

// "address:port" of a socket's peer, as the log shows it.
std::string Endpoint(net::TSocketBase* s);

}  // namespace proxy
