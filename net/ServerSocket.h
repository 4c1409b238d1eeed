#pragma once
// The listening server component: listen, accept, admission by count,
// reverse name and host list, and the list of accepted sockets it owns.

#include "net/SockCtrl.h"
#include "net/Socket.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>

namespace net {

enum THostRestriction { hrAccept = 0, hrDeny = 1 };

// The host-matching rule: entries compared component by component, "*" for
// one component; an entry with a word in it is compared with the host name,
// which nameOf supplies (empty when it cannot be found).
bool HostListed(const std::vector<std::string>& entries, const std::string& address,
                const std::function<std::string()>& nameOf);

// Takes the header a load balancer puts before a connection's bytes, as
// they come: one per connection.
class THeaderReader {
public:
    enum class TState { More, Invalid, Done };
    virtual ~THeaderReader() = default;
    // Of n bytes that follow those taken so far: how many belong to the
    // header, never one beyond its end (what follows is the client's).
    virtual size_t Take(const uint8_t* p, size_t n) = 0;
    virtual TState State() const = 0;
    // Once Done: the client it names; false when the connection's own peer
    // stays.
    virtual bool Peer(sockaddr_storage& peer, socklen_t& len) const = 0;
};

class TCustomBasicServerSocket : public TSockCtrl {
public:
    explicit TCustomBasicServerSocket(EventLoop& loop) : TSockCtrl(loop) {}
    ~TCustomBasicServerSocket() override;

    int32_t MaxConnections = 16;
    int32_t QueueLength = 5;
    TAsyncOptions ClientOptions = csoRead | csoWrite;
    std::vector<std::string> RestrictedHosts;
    THostRestriction Restriction = hrDeny;
    bool AllowOnlyIfReverseDNS = false;
    // The clients the limit counts, a new one included; unset: every socket
    // in the list, closed ones not yet taken out included. The owner may
    // count only what is really connected.
    std::function<int32_t()> CountConnected;
    // With SharedCount: whether a socket of the list still counts. One that
    // no longer does is given back to the shared count, and never counts
    // again; the owner's rule must be that final.
    // A socket that holds is asked again only after its CountMayChange
    // (its close does that itself), so a count costs nothing for the
    // clients that did not change.
    std::function<bool(const TSocketBase*)> StillHeld;
    // Gives back the sockets that stopped counting since the last time; the
    // owner calls it once a pass, and admission before it counts.
    void GiveBackIdle();
    // The clients of the list that still count by StillHeld (every one
    // with an open handle without it).
    int32_t HeldCount();
    // Whether s is a client in this server's list.
    bool Lists(const TSocketBase* s) const;
    // Several servers on several loops that admit against one limit: each
    // socket counts from the moment it enters a server's list until it
    // leaves it, whichever server holds it. None: the server's own list.
    std::shared_ptr<std::atomic<int32_t>> SharedCount;
    // A connection from a peer HeaderFrom names (a load balancer) starts
    // with a header that names the real client; admission waits for it,
    // read by a NewHeaderReader of its own. One without a valid header, or
    // that ends before it is whole, is refused.
    std::function<bool(const sockaddr* peer, socklen_t len)> HeaderFrom;
    std::function<std::unique_ptr<THeaderReader>()> NewHeaderReader;
    // How long a connection has for its header from its accept (0: for
    // ever); then it is refused. The socket's TimedSince tells the owner
    // when that time began.
    std::chrono::milliseconds HeaderTimeOut{0};
    // With SharedCount: each accepted handle within the limit is offered
    // here first, its place in the count taken; true when it was given to
    // another loop's server, which then owns it and must take it with
    // AdoptCounted (or give its place back), false to take it here.
    std::function<bool(int fd, const sockaddr* peer, socklen_t len, int32_t count)> HandOver;
    // The clients in this server's list and those on their way to it: what
    // an accepting server weighs when it picks the loop for a new one. A
    // client enters it before it is handed over (AdoptCounted does not
    // count it again) and leaves it with the list.
    std::shared_ptr<std::atomic<int32_t>> Held;
    // With HandOver: how long a client beyond the limit waits for a place
    // before it is refused (0: refused at once). The other loops notice
    // their clients' ends only when they next run, so the count can hold,
    // for a moment, clients that have gone.
    std::chrono::milliseconds LimitWait{0};

    void Listen(TSocketClass c);
    void CloseListener();
    void CloseAll();
    int32_t ClientCount() const { return static_cast<int32_t>(clients_.size()); }
    // In the order of entering the list. Going over the list in order
    // costs one step per client.
    TSocketBase* Clients(int32_t index) const;
    virtual bool IsHostListed(const std::string& address);
    // Takes a connected handle as if the listening socket had accepted it:
    // admission, events and ownership are the same. Lets a test hand in
    // one end of a socket pair.
    void Adopt(int fd, const sockaddr_in& peer);
    // The same for a handle of either family another loop accepted.
    void Adopt(int fd, const sockaddr* peer, socklen_t len);
    // One whose place in SharedCount is taken already: count, its number.
    void AdoptCounted(int fd, const sockaddr* peer, socklen_t len, int32_t count);

    void SocketClosed(uint64_t serial) override;
    // Accepted sockets whose admission waits for their reverse lookup.
    size_t Admitting() const { return admitting_.size(); }

protected:
    void Notify(int handle, unsigned event, int error) override;
    void NotifyFrom(TSocketBase* s, int handle, unsigned event, int error) override;
    void CountMayChange(TSocketBase* s) override;
    void LookupDone(uint64_t id, const LookupJob& job) override;
    // The system's accept of one waiting connection: a handle, or -1 with
    // errno set. Tests stand in for it to bring errors that loopback never
    // gives.
    virtual int AcceptHandle(int listener, sockaddr_in& peer);

private:
    struct Client;
    // One admission that needs the client's host name: the socket waits
    // for the answer, everything else goes on. Its notifications are kept
    // and given to it once it is admitted.
    struct Admission {
        uint64_t serial = 0;
        TSocketBase* socket = nullptr;
        THostRestriction mode = hrDeny;
        bool reverseDns = false;
        std::vector<std::string> entries;
        uint64_t lookup = 0;
        bool nameKnown = false;
        bool nameNeeded = false;
        std::string name;
        std::vector<std::pair<unsigned, int>> held;
        // The balancer's header has yet to come; its reader and deadline.
        bool headerPending = false;
        std::unique_ptr<THeaderReader> header;
        TimerId headerTimer = 0;
    };
    enum class Verdict { Admit, Refuse, NeedName };

    void Accept();
    // counted: the client's place in SharedCount, and in Held, taken already.
    void Take(int fd, const sockaddr* peer, socklen_t len, std::optional<int32_t> counted);
    // Accepts from a listener of either family.
    int AcceptAny(int listener, sockaddr_storage& peer, socklen_t& len);
    Verdict Decide(Admission& a);
    void GoOn(std::unique_ptr<Admission> a);
    void Finish(std::unique_ptr<Admission> a, bool admitted);
    std::unique_ptr<Admission> TakeAdmission(uint64_t serial);
    void Retire(std::unique_ptr<TSocketBase> s);
    // A socket leaves the list: the shared count drops if it still
    // counted in it.
    void Leave(Client& c);
    std::string ReverseName(const sockaddr_in& peer);
    // Takes the header of a waiting admission, as far as it has come.
    void ReadHeader(Admission& a);
    void HeaderTimedOut(uint64_t serial);
    void EndHeaderWait(Admission& a);

    // One client of the list. Its count state is final once stopped.
    struct Client {
        std::unique_ptr<TSocketBase> socket;
        bool suspect = false;    // in suspects_: asked at the next count
        bool stopped = false;    // no longer counts for the owner
        bool givenBack = false;  // no longer in SharedCount
    };
    using ClientList = std::list<Client>;
    ClientList::iterator Find(uint64_t serial);
    // Asks the suspects whether they still count; those that stopped wait
    // in toGiveBack_ for GiveBackIdle.
    void SettleSuspects();
    ClientList clients_;
    std::unordered_map<uint64_t, ClientList::iterator> index_;  // by serial
    std::vector<uint64_t> suspects_;    // serials; those gone since are skipped
    std::vector<uint64_t> toGiveBack_;  // serials that stopped, still in SharedCount
    int32_t stopped_ = 0;               // clients in the list that stopped counting
    // Clients(i) walks on from the last place it was asked for.
    mutable ClientList::const_iterator cursor_;
    mutable int32_t cursorAt_ = -1;  // -1: no place kept
    // Accepted clients beyond the limit, waiting for a place, in order.
    struct Waiting {
        int fd = -1;
        sockaddr_storage peer{};
        socklen_t len = 0;
        std::chrono::steady_clock::time_point until;
    };
    std::deque<Waiting> waiting_;
    TimerId waitTimer_ = 0;
    // Counts a client in and hands it over or takes it; beyond the limit
    // it is refused if last, else false and nothing happens.
    bool Place(int fd, const sockaddr* peer, socklen_t len, bool last);
    void RetryWaiting();
    void DropWaiting();
    std::unordered_map<uint64_t, std::unique_ptr<Admission>> admitting_;  // by serial
    std::unordered_map<uint64_t, uint64_t> lookups_;  // lookup id to serial
    void AddAdmission(std::unique_ptr<Admission> a);
    // The admission being decided: its entries and its known name.
    Admission* current_ = nullptr;
    bool listenV6_ = false;
};

}  // namespace net
