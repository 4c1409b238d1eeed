#pragma once
// The proxy without a window: requests taken in from the server's sockets,
// outbound connections, both directions of every pair, their ends and
// teardowns, the limiter's resumes and Stop. What happens is reported to
// one observer.

#include "buffsock/BufferedComponents.h"
#include "net/AddressBlocks.h"
#include "net/EventLoop.h"
#include "proxy/report/Limits.h"
#include "proxy/login/Logins.h"
#include "proxy/report/AccessLine.h"
#include "proxy/report/Observer.h"
#include "proxy/relay/RelaySockets.h"
#include "proxy/report/RelayStats.h"
#include "proxy/route/Rules.h"
#include "socks/SocksClient.h"

#include <atomic>
#include <string_view>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace proxy {

class TBindWait;
class TUdpAssociation;

// The deferred free of an outbound client: its message and the tag in its
// first parameter; the second names the client.
constexpr unsigned WM_FREECLIENT = 10237;
constexpr uintptr_t kFreeClientTag = 7212;

// Both sockets of a pair read and write through buffers of this size.
constexpr uint32_t kPairBufferSize = 2048;
// Bytes a spliced direction moves at most per read notification. Then the
// loop turns to the other ready sockets, and the direction's next turn
// comes behind theirs: a quiet pair waits for a bulk pair's turn, never
// for its whole backlog. The pipe stays larger, so a turn is one splice
// each way.
constexpr uint32_t kTurnBudget = 131072;
// Seconds an outbound client gives its connection and handshake.
constexpr int32_t kOutboundTimeOut = 30;

// The upstream SOCKS server new outbound connections go through.
struct TUpstream {
    bool use = false;
    std::string host;
    std::string port;
};

// A login check's answer, from the login pool to the relay's own target.
constexpr unsigned WM_LOGINCHECKED = 10238;

class TLoginPool;

// What a relay is told before it starts. It travels whole in a run's
// settings to the main loop's relay and to every worker's, so a setting
// added here reaches them all.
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
    // A client that has not completed its request this long after accept
    // is closed; zero: never. Time the limiter holds the request back does
    // not count. Any state before the pair is linked is covered.
    std::chrono::milliseconds RequestTimeOut{30000};
    // -DENY: destinations refused, on the direct and the chained path.
    std::shared_ptr<const net::TAddressBlocks> Deny;
    // -UDP: SOCKS5 clients may ask for a UDP association.
    bool Udp = false;
    // -BIND: BIND requests, SOCKS4 and SOCKS5.
    bool Bind = false;
    // How long a BIND waits for its peer.
    std::chrono::milliseconds BindTimeOut{120000};
    // A relaying pair, or an association, that moves no byte either way
    // this long is closed; zero: never.
    std::chrono::milliseconds IdleTimeOut{0};
    // -HTTP: a client whose first byte is a letter speaks HTTP/1.x.
    bool Http = false;
    // -METRICS: that listener's bound address, no destination either.
    sockaddr_storage MetricsBound{};
    socklen_t MetricsBoundLen = 0;
    // -RULES: the routes and upstreams each connection is decided by;
    // none: every connection as before, direct or through the upstream.
    std::shared_ptr<const route::TRules> Rules;
    // -OUTADDR: the source address of direct connections; "same": the
    // address the client connected to. A rule's direct from overrides it.
    std::string OutAddress;
    // -ACCESSLOG: each ended pair, association and refusal is reported as
    // one line to the observer's AccessLogged.
    bool AccessLog = false;
};

class TRelay : public TRelayEngine, public net::MessageTarget {
public:
    TRelaySettings Settings;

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

    // One step of a relaying direction per read notification, on the path
    // it may take now.
    bool Step(MyBufferedSocket* src) override;
    // A relaying sink's write notification: what it queues goes, and the
    // direction that feeds it resumes.
    bool WriteStep(MyBufferedSocket* sink) override;
    void ReceiveFailed(MyBufferedSocket* src) override;
    // On a worker: the bytes of log lines on their way to the main thread,
    // and how many may be before logged directions stop reading.
    const std::atomic<size_t>* LogInFlight = nullptr;
    size_t LogInFlightCap = 0;
    bool Backlogged() const override;
    TLimiterHolds* BacklogHeld(bool sending) override { return sending ? &backlogSendHeld_ : &backlogRecvHeld_; }
    // Reading goes on where the backlog paused it, in the clients' order,
    // the sending direction first; only what it paused is looked at.
    void ResumeBacklogged();
    // The limits this relay counts against and holds reads by: its
    // owner's, shared by every relay it runs. Until one is handed over,
    // the relay's own, which limit nothing.
    void SetLimits(TLimits& limits) { limiter_.limits = &limits; }
    TLimits& Limits() const { return *limiter_.limits; }
    // Where this relay counts the directions that are not limited; none:
    // the shared counts.
    TLocalCounts* LocalCounts = nullptr;
    // The run's listener's bound address (this loop's own, or that of the
    // loop that hands it its clients), for the rule that no pair goes back
    // to it; none: the relay asks its server's listener each time.
    sockaddr_storage HandedFrom{};
    socklen_t HandedFromLen = 0;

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
    // The relay's own messages: login answers.
    void HandleMessage(unsigned msg, uintptr_t wparam, intptr_t lparam) override;

    // The limiter's tick: resets the spent counts and resumes the sockets
    // it paused. switchingOff: the limit being switched off, if any.
    void Tick(const TLimitFlag* switchingOff = nullptr);
    // The resumes of a tick whose counts were reset already (by the main
    // thread, for a worker's relay).
    void ResumePaused(bool send, bool recv);
    // A rate for every pair of that client address: those up now at once,
    // those accepted later from their accept. None removes it.
    void LimitClient(const net::TIpAddress& address, std::shared_ptr<TRateShare> share);
    // Pair ids start here: a worker's number in the top bits keeps the ids
    // of several relays apart.
    void SetFirstPairId(uint64_t id) { nextClientId_ = id; }
    // Ends every pair at once and closes the listener. Every socket is
    // closed even when one close raises; the first error is raised after.
    void Stop();
    // Ends one pair as Stop ends each, with its log lines; false when no
    // client of this relay has that pair id.
    bool Disconnect(uint64_t pairId);

    // Clients still connected, other than `leaving`: sockets closed but not
    // yet taken out of the server's list, and survivors of a torn-down pair
    // that are only flushing, do not count.
    int32_t ClientsConnected(const net::TSocketBase* leaving) const;
    // Clients the connection limit counts: every open client socket, but
    // not one whose client has ended its side once its last bytes have gone
    // on, nor the survivor of a torn-down pair once it has sent what it
    // held. A socket that stops counting never counts again, so admission
    // against it is exact.
    int32_t ClientsHeld() const;
    // Whether one client socket still counts against the limit; once not,
    // never again.
    static bool Holds(const net::TSocketBase* s);
    // The outbound clients the relay owns.
    size_t OutboundCount() const { return outbound_.size(); }
    // The client connections it holds the sessions of.
    const TSessions& Sessions() const { return sessions_; }

    // What this relay has done, for monitoring; written only by its loop.
    const TRelayStats& Stats() const { return stats_; }
    // A client the server's admission turned away.
    // s: the refused client, for the access log.
    void NoteRefused(const net::TSocketBase* s = nullptr);
    // Whether a limit holds sockets of that direction back now.
    bool LimitHolding(TDirection d) const;

private:
    // The route a connection took, kept with its outbound client: a
    // failure before the first relayed byte tries the next upstream.
    struct TRouted {
        std::shared_ptr<const route::TRules> rules;  // those it was decided by
        uint32_t rule = route::TRules::kNone;         // none: the path without rules
        int alt = -1;                                 // the via alternative taken
        uint64_t tried = 0;                           // alternatives tried, a mask
        std::string source;                           // the source address, if any
        std::string port, address, host;              // the request, for a retry
    };
    struct Outbound {
        std::unique_ptr<socks::TBinarySocksClient> client;
        bool freeRequested = false;
        bool bind = false;            // the pair of a BIND
        TRouted route;
    };

    // The client's session: its own, or one made now.
    TSession& SessionOf(MySBufferedSocket* s) { return sessions_.Open(s); }
    // The kinds a session may be, each calling back into the relay.
    struct TPairKind final : TSessionKind {
        explicit TPairKind(TRelay& r) : relay(r) {}
        void ClientData(MySBufferedSocket& c) override { relay.PairData(&c); }
        void ClientClosed(MySBufferedSocket& c) override { relay.PairClosed(&c); }
        void IdleDue(TIdleMark& m, std::chrono::steady_clock::time_point now) override { relay.PairIdleDue(m, now); }
        TRelay& relay;
    };
    struct TUdpKind final : TSessionKind {
        explicit TUdpKind(TRelay& r) : relay(r) {}
        // The control connection of an association carries nothing.
        void ClientData(MySBufferedSocket& c) override { c.PullUpReadBuffer(c.ReadCount()); }
        void ClientClosed(MySBufferedSocket& c) override { relay.UdpClosed(&c); }
        void IdleDue(TIdleMark& m, std::chrono::steady_clock::time_point now) override { relay.UdpIdleDue(m, now); }
        TRelay& relay;
    };
    struct TBindKind final : TSessionKind {
        explicit TBindKind(TRelay& r) : relay(r) {}
        // The client waits for the peer; what it sends waits with it.
        void ClientData(MySBufferedSocket&) override {}
        void ClientClosed(MySBufferedSocket& c) override { relay.BindClosed(&c); }
        // A wait has its own time-out, not the idle one.
        void IdleDue(TIdleMark&, std::chrono::steady_clock::time_point) override {}
        TRelay& relay;
    };
    TPairKind pairKind_{*this};
    TUdpKind udpKind_{*this};
    TBindKind bindKind_{*this};
    // The pair kind's events: the request taken, then the relay step; a
    // close, ending a direction or the pair; the idle time-out.
    void PairData(MySBufferedSocket* s);
    void PairClosed(MySBufferedSocket* s);
    void PairIdleDue(TIdleMark& m, std::chrono::steady_clock::time_point now);
    // An association's control connection closed; its idle time-out.
    void UdpClosed(MySBufferedSocket* s);
    void UdpIdleDue(TIdleMark& m, std::chrono::steady_clock::time_point now);
    // The client of a BIND still waiting closed.
    void BindClosed(MySBufferedSocket* s);

    // The request's time-out: armed for what is left of it, and its end.
    void ArmRequestClock(MySBufferedSocket* s, std::chrono::steady_clock::duration left);
    void RequestClockRanOut(uint64_t serial);
    // A request the limiter held back past its time: the clock goes on.
    void ResumeRequestClock(MySBufferedSocket* s);
    // Takes the request, if it is all there; true once the pair is linked.
    // The client's intake, chosen by its first byte, reads it; this carries
    // out what it decides.
    bool Intake(MySBufferedSocket* s);
    enum class TCarried { Wait, Again, Linked };
    TCarried Carry(MySBufferedSocket* s, intake::TDecision& d, TRefusal why = TRefusal::None);
    intake::TSettings IntakeSettings();
    // The proxy's own HTTP answer, and the close.
    void AnswerHttp(MySBufferedSocket* s, int status, std::string_view text = {});
    // The outbound connection of an HTTP client is up: the tunnel's answer
    // before the counts start, the forwarded head after.
    void HttpConnected(MySBufferedSocket* client);
    void HttpForward(MySBufferedSocket* client, MyBufferedSocket* out);
    // The HTTP side of one relay step, before n bytes pass as they are:
    // the response's head is rewritten, a request body followed to its end.
    enum class THttpStep { Pass, Again, Stop };
    THttpStep HttpStep(MyBufferedSocket* src, MyBufferedSocket* dst, uint32_t& n);
    // A response is whole: its client's connection reads its next request.
    void HttpResponseWhole(MyBufferedSocket* out, MyBufferedSocket* client);
    void KeepClockRanOut(uint64_t serial, unsigned served);
    // Answers a client whose request is refused, and closes it.
    void Refuse(MySBufferedSocket* s, const uint8_t* reply, size_t n);
    // Hands a SOCKS5 login to the pool; the client waits in Checking.
    void StartLoginCheck(MySBufferedSocket* s, const std::string& name, std::string& password);
    // The pool's answer for the client socket of that serial, if still there.
    void LoginChecked(uint64_t serial, bool ok);
    // A UDP ASSOCIATE request taken; host and port as the request named them.
    void StartUdp(MySBufferedSocket* s, const std::string& host, uint16_t port);
    // The control connection of an association ended.
    void EndUdp(MySBufferedSocket* s, TCloseReason how = TCloseReason::ByClient);
    // -IDLETIMEOUT: a pair that relays, or an association, starts to be
    // watched; the wheel's tick; one that came due.
    void WatchIdle(MySBufferedSocket* s);
    void IdleTick();
    void IdleDue(TIdleMark& m, std::chrono::steady_clock::time_point now);
    // Whether what last moved at `last` has been idle for the time-out;
    // if not, it is looked at again when it would be.
    bool IdleFor(TIdleMark& m, std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now);
    // Both sides of a pair that moved nothing for the time-out end in order.
    void CloseIdle(MySBufferedSocket* client);
    // The pair's quota is spent: it ends in order, as an idle one does.
    void EndOverQuota(MyBufferedSocket* src);
    // The first spent quota of a request's login or client; none: -1.
    int SpentQuota(const MySBufferedSocket* s, const net::TIpAddress* client) const;
    // The sessions lines' slots for a request, taken in its session; the
    // line it is over (none taken then), or -1.
    int TakeSlots(MySBufferedSocket* s, const net::TIpAddress* client);
    // A BIND request taken: the proxy listens (or the upstream does).
    void StartBind(MySBufferedSocket* s, const std::string& host, uint16_t port);
    // The client of a BIND still waiting went away.
    void EndBind(MySBufferedSocket* s);
    // The wait's end, for the client socket of that serial if it still waits.
    void BindConnected(uint64_t waitId, uint64_t serial, int fd, const sockaddr* peer, socklen_t len);
    void BindTimedOut(uint64_t waitId, uint64_t serial);
    // The second reply of a BIND, in place of a CONNECT's grant; false for
    // any other pair.
    bool BindReply(socks::TBinarySocksClient* c, MyBufferedSocket* client);
    // The upstream's first reply to a BIND, passed on to the client.
    void BindListening(socks::TBinarySocksClient* c, const uint8_t* reply);
    // Opens an outbound client, or for a BIND hands it the peer that
    // connected, or asks the upstream for a BIND.
    void OpenOrAdopt(socks::TBinarySocksClient& c);
    // Refuses a BIND in the client's own version.
    void RefuseBind(MySBufferedSocket* s, uint8_t code5);
    // Creates and opens the outbound client of a request; host is the name
    // a request asked for, or empty. True once the pair is linked.
    bool OpenOutbound(MySBufferedSocket* s, const std::string& port, const std::string& address,
                      const std::string& host);
    // The same along a route already decided.
    bool OpenRouted(MySBufferedSocket* s, TRouted routed);
    // Route.cpp: the rules' decision for a request; false when it is
    // refused (block), the client told so.
    bool DecideRoute(MySBufferedSocket* s, TRouted& r);
    // The route's way for a new outbound client: its chain or source
    // address. True when it goes through upstreams.
    bool ApplyRoute(socks::TBinarySocksClient& c, const TRouted& r, MySBufferedSocket* s);
    // " (via office)" for a connect's log line; empty without a rule.
    std::string RouteNote(uint64_t id) const;
    // The access log's line and the labelled request counts of a pair or
    // a request that ended; client or out may be gone. Every refusal comes
    // here with its reason (a quota's with TRefusal::Quota).
    // asked: the request's route when it never got an outbound client.
    void Account(MyBufferedSocket* client, MyBufferedSocket* out, TEnd how, TRefusal why,
                 const TRouted* asked = nullptr);
    void AccountUdp(MySBufferedSocket* s, const TPairInfo& info, TEnd how);
    void CountGranted(const MyBufferedSocket* client);
    static void NoteAccepted(TSession& session, const net::TSocketBase* client);
    std::string RouteName(const TRouted& r) const;
    // A routed outbound client failed before relaying: its upstream is
    // marked down and the next one tried. True when a retry took over.
    bool Failover(socks::TBinarySocksClient* c, MyBufferedSocket* out, MyBufferedSocket* client);
    // A routed connection granted: its upstreams counted.
    void RouteGranted(uint64_t id);
    // The request could not even be tried: the client's refusal, and the close.
    void RefuseRequest(MySBufferedSocket* s, int sockError);
    // kErrAccess for a destination the rules refuse (-DENY, the proxy's
    // own listener), 0 otherwise.
    int DestinationRefusal(const net::TIpAddress& addr, uint16_t port) const;
    // What a chained request passes on, checked before it goes upstream:
    // 0, or the socket error number it is refused with. shown: the address
    // a numeric name is read as.
    int ChainedRefusal(const std::string& address, const std::string& host, uint16_t port, std::string& shown) const;
    // A name's lookup failed, or the connect could not start after it.
    void OpenFailed(uint64_t id, net::TSocketBase* socket, int error);
    // One relay step for the direction whose source is src.
    void Relay(MyBufferedSocket* src);
    void ResumeFlow(MyBufferedSocket* sink);
    // The sink could send again (its write buffer was sent as far as it goes).
    void SinkWritable(MyBufferedSocket* sink);
    // The limiter's resumes of one direction: only the sockets it paused.
    void ResumeHeld(bool sending);
    // The share of a client socket's address, if one is set.
    std::shared_ptr<TRateShare> ShareOf(const MyBufferedSocket& client) const;
    // As the pair is linked: its login's share, and the client's for both.
    void TakeShares(MyBufferedSocket& client, MyBufferedSocket& out);
    // The rates per client address (few: a linear search at each accept).
    std::vector<std::pair<net::TIpAddress, std::shared_ptr<TRateShare>>> clientShares_;
    void CountRelayed(bool sending, int64_t n, TLocalCounts* local) { Limits().Count(sending, n, local); }
    // The backlog's resumes of one direction: only the sockets it paused.
    void ResumeBackloggedDirection(bool sending);
    // The direction may move inside the kernel now.
    bool FastEligible(const MyBufferedSocket* src) const;
    // The path a direction takes at this step: chosen anew each time, as
    // what decides it (the log, a limit, its end, the bytes so far) can
    // change between two notifications. Leaving the pipe spills it (Relay).
    TRelayPath& PathOf(const MyBufferedSocket* src);
    // The paths' moves: 2 KiB chunks through the buffers, up to the
    // buffered socket's quantum; or the pipe, up to its own.
    void MoveChunks(MyBufferedSocket* src);
    void MoveSpliced(MyBufferedSocket* src);
    struct TChunkPath final : TRelayPath {
        explicit TChunkPath(TRelay& r) : relay(r) {}
        void Move(MyBufferedSocket* src) override { relay.MoveChunks(src); }
        TRelay& relay;
    };
    struct TSplicePath final : TRelayPath {
        explicit TSplicePath(TRelay& r) : relay(r) {}
        void Move(MyBufferedSocket* src) override { relay.MoveSpliced(src); }
        TRelay& relay;
    };
    TChunkPath chunkPath_{*this};
    TSplicePath splicePath_{*this};
    // The pipe's bytes to the sink; false when they could not all go
    // (the direction then waits for the sink, or the pair failed).
    bool DrainPipe(MyBufferedSocket* src);
    void ReportMoved(MyBufferedSocket* src);
    // The source's peer ended its direction in order; true when the pair
    // stays up for the other one.
    bool EndDirection(MyBufferedSocket* src);
    // The source's peer closed: the pair ends.
    void CloseDirection(MyBufferedSocket* src, socks::TBinarySocksClient* c);
    // An error on failed (src, or its sink) ends the pair: what was read
    // from failed goes to the other socket, which is then reset.
    void ErrorTeardown(MyBufferedSocket* src, MyBufferedSocket* failed);
    void ConnectFailed(socks::TBinarySocksClient* c, MyBufferedSocket* out);
    void ShutdownWhenDrained(MyBufferedSocket* sink);
    // Closes once what is queued is sent; with reset, by a reset once the
    // peer has it all.
    void CloseSurvivor(MyBufferedSocket* s, bool reset = false);
    // src's peer broke the stream (a reset, or the system's error) rather
    // than ending it; a reset after its orderly end is only cleanup.
    bool Broken(const MyBufferedSocket* src) const;
    // A broken src whose bytes wait for a full sink: true when its end
    // waits for them (bounded by FlushDeadline).
    bool DeferBroken(MyBufferedSocket* src);
    // Ends a deferred broken src once nothing of it waits any more.
    void FinishBroken(MyBufferedSocket* src);
    void PostFree(net::TSockCtrl* client);
    uint64_t ClientId(net::TSockCtrl* c) const;
    static socks::TBinarySocksClient* ClientOf(net::TSocketBase* s);
    TPairInfo Info(MyBufferedSocket* client, MyBufferedSocket* out) const;
    void Log(const std::string& text);
    void ShowCount(const net::TSocketBase* leaving);

    TLimits ownLimits_;
    TLoopLimiter limiter_{&ownLimits_, {}, {}};
    // What the backlog paused, one list per direction.
    TLimiterHolds backlogSendHeld_;
    TLimiterHolds backlogRecvHeld_;
    buffsock::TBinaryServer& server_;
    net::EventLoop& loop_;
    TProxyObserver& observer_;
    net::RegId freeTarget_;
    // One per client socket; outlives the outbound clients below.
    TSessions sessions_{pairKind_};
    std::map<uint64_t, Outbound> outbound_;
    std::map<uint64_t, std::unique_ptr<TUdpAssociation>> udp_;
    std::shared_ptr<std::vector<uint8_t>> udpBuffer_;  // made for the first association
    std::map<uint64_t, std::unique_ptr<TBindWait>> binds_;
    // For OpenOutbound: a BIND's connection to take in place of a connect,
    // or, with an upstream, a BIND to ask it for.
    struct TAdopt {
        int fd;
        const sockaddr* peer;
        socklen_t len;
    };
    const TAdopt* adopting_ = nullptr;
    bool binding_ = false;
    uint64_t nextClientId_ = 1;
    bool freeing_ = false;
    bool stopping_ = false;  // Stop ends every pair at once
    std::vector<char> relayBuf_;
    TRelayStats stats_;
    net::RegId ownTarget_ = 0;
    std::unique_ptr<TLoginPool> loginPool_;  // made at the first login
    std::unique_ptr<TIdleWheel> idle_;        // made at the first pair watched
    net::TimerId idleTimer_ = 0;              // while the wheel holds any
};

// "address:port" of a socket's peer, as the log shows it.
std::string Endpoint(net::TSocketBase* s);
// "address:port" of a connected socket's peer, an IPv6 address in
// brackets; empty without a peer.
std::string PeerText(const net::TSocketBase* s);

}  // namespace proxy
