#pragma once
// One UDP association: a socket facing its client, bound on the address
// the client's control connection came in on, and outward sockets, one per
// family and per kind of destination (this host's loopback, or any other),
// bound on that address too where it can reach the destination.
// Datagrams go out without their header and come back with the header of
// their source, from no one but where the client has sent to. It lives as
// long as its control connection; whoever owns it ends it then.

#include "net/Address.h"
#include "net/EventLoop.h"
#include "net/Resolver.h"
#include "net/UdpSocket.h"
#include "proxy/report/Observer.h"
#include "proxy/report/RelayStats.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace proxy {

// The answer of a destination name's lookup: its message to the
// association, and the lookup's serial in the first parameter.
constexpr unsigned WM_UDPLOOKUP = 10241;

// A datagram's largest size, and with room for a header in front of it.
constexpr size_t kUdpDatagramMax = 65535;
constexpr size_t kUdpBufferSize = 22 + kUdpDatagramMax;

class TUdpAssociation : public net::Deferred, private net::MessageTarget {
public:
    // client: the control connection's peer; named/namedPort: what the
    // request gave (zeros: not known yet); local: where the control
    // connection came in; buffer: room for the largest datagram and a
    // header in front of it (kUdpBufferSize), shared by the associations of
    // a loop, as each takes its datagrams in and sends them on within one
    // handler.
    TUdpAssociation(net::EventLoop& loop, TProxyObserver& observer, uint64_t id, const net::TIpAddress& client,
                    const net::TIpAddress& named, uint16_t namedPort,
                    const net::TIpAddress& local, std::shared_ptr<std::vector<uint8_t>> buffer);
    ~TUdpAssociation() override;

    // Binds both sockets; raises what the system said.
    void Open();
    // The client's socket, for the reply.
    net::TIpAddress BoundAddress() const { return toClient_.LocalAddress(); }
    uint16_t BoundPort() const { return toClient_.LocalPort(); }
    // Closes both sockets at once; nothing is sent or reported after.
    void End();

    // A destination no datagram may go to; by default the bad-address rule.
    std::function<bool(const net::TIpAddress&)> Refused;
    // The relay's counters: datagram bytes are relayed bytes too.
    TRelayCounters* Counters = nullptr;

    uint64_t Id() const { return id_; }
    int64_t Sent() const { return sent_; }
    int64_t Received() const { return received_; }
    // Datagrams dropped: from strangers, fragments, malformed, refused.
    uint64_t Dropped() const { return dropped_; }
    // When a datagram last went out or came back (the loop's pass time).
    std::chrono::steady_clock::time_point LastMoved() const { return moved_; }
    TPairInfo Info() const;

private:
    struct Waiting {
        std::string name;
        uint16_t port;
        std::vector<uint8_t> data;
    };

    void FromClient();
    void FromOutside(net::TUdpSocket& outward);
    // The outward socket for to's family and kind, bound at its first use;
    // none when it cannot be.
    net::TUdpSocket* OutwardFor(const net::TIpAddress& to);
    // An address and port the client sent to, as the replies are matched.
    using Peer = std::array<uint8_t, 19>;
    static Peer PeerOf(const net::TIpAddress& a, uint16_t port);
    bool IsClient(const net::TIpAddress& from, uint16_t port);
    void SendOut(const uint8_t* data, size_t n, const net::TIpAddress& to, uint16_t port);
    void ToName(const std::string& name, uint16_t port, const uint8_t* data, size_t n);
    void HandleMessage(unsigned msg, uintptr_t wparam, intptr_t lparam) override;
    void Drop() { ++dropped_; }

    net::EventLoop& loop_;
    TProxyObserver& observer_;
    uint64_t id_;
    net::TIpAddress client_;
    uint16_t clientPort_;  // 0 until the first datagram names it
    net::TIpAddress local_;
    net::TUdpSocket toClient_;
    // IPv4 loopback, IPv4 other, IPv6 loopback, IPv6 other.
    std::unique_ptr<net::TUdpSocket> outward_[4];
    // Where the client's datagrams went: only these are answered.
    std::set<Peer> peers_;
    net::RegId target_ = 0;
    bool ended_ = false;
    int64_t sent_ = 0;
    int64_t received_ = 0;
    uint64_t dropped_ = 0;
    std::shared_ptr<std::vector<uint8_t>> buf_;
    std::chrono::steady_clock::time_point moved_;
    // Names already looked up, and datagrams waiting for a lookup.
    std::map<std::string, net::TIpAddress> names_;
    std::map<uint64_t, std::string> lookups_;
    std::map<uint64_t, std::shared_ptr<net::LookupJob>> jobs_;
    std::deque<Waiting> waiting_;
    uint64_t nextLookup_ = 1;
};

}  // namespace proxy
