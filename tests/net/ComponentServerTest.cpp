// The listening server on loopback: listening, admission, its list of
// accepted sockets and the buffer settings it hands them.
#include "ComponentHarness.h"

#include "buffsock/BufferedComponents.h"
#include "net/SockError.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <memory>
#include <set>

namespace {

using vtest::Fd;
using vtest::ProbeSocket;

// Both the listener and the sockets it accepts are made from this class, so ProbeSocket::Live()
// counts them together; the tests take a base count first and compare differences.
const net::TSocketClass kProbe = net::SocketClassOf<ProbeSocket>();

class ServerTest : public vtest::LoopTest {
protected:
    // Port 0 lets the system choose a free port, and PortNumber() read after Listen gives the one
    // it chose. When Listen throws, no port is returned and the ESockError reaches the caller.
    uint16_t Start(buffsock::TBinaryServer& server, uint16_t port = 0) {
        server.SetAddress("127.0.0.1");
        server.SetPort(std::to_string(port));
        server.Listen(kProbe);
        return server.PortNumber();
    }
    // Connects a raw peer and waits until the server has admitted or
    // refused it.
    Fd Arrive(uint16_t port, const int& decided) {
        // The counter comes by reference and is raised by the caller's own OnAccept or OnReject
        // handler while WaitFor runs the loop. A test whose handlers leave it alone would wait out
        // the whole 5 seconds and fail here.
        int before = decided;
        Fd fd = vtest::RawConnect(port);
        EXPECT_GE(fd.Get(), 0);
        EXPECT_TRUE(WaitFor([&] { return decided > before; }));
        return fd;
    }
};

TEST_F(ServerTest, ListeningOnPortZeroReportsTheBoundPortAtCode4) {
    buffsock::TBinaryServer server(loop);
    std::vector<std::string> portAt4;
    server.OnInfo = [&](net::TSockCtrl* sender, int code, net::TSocketBase* s) {
        if (code != 4) return;
        EXPECT_EQ(sender, &server);
        EXPECT_EQ(s, server.Socket());
        portAt4.push_back(server.Port());
    };
    server.SetAddress("localhost");  // a name, looked up by Listen
    server.SetPort("0");
    server.Listen(kProbe);
    // No wait stands between Listen and this check, so code 4 must have been given by the time
    // Listen returns, with Port() already changed from "0" to the bound port.
    ASSERT_EQ(portAt4.size(), 1u);
    std::string bound = std::to_string(vtest::LocalPort(server.Socket()->Handle()));
    EXPECT_NE(bound, "0");
    EXPECT_EQ(portAt4[0], bound);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(server.Socket()->Handle(), reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(net::AddrText(local.sin_addr), "127.0.0.1");
    EXPECT_EQ(server.Socket()->State(), net::TSocketState::Listening);

    int accepted = 0;
    server.OnAccept = [&](net::TSockCtrl*, net::TSocketBase*) { ++accepted; };
    Fd peer = Arrive(server.PortNumber(), accepted);
    EXPECT_EQ(accepted, 1);
}

// The failed Listen has to leave the second server without a handle, but with a Socket() object
// that can still be asked for its state, and must not disturb the first listener.
TEST_F(ServerTest, PortInUseRaisesBindingErrorAndNoCode4) {
    buffsock::TBinaryServer first(loop);
    uint16_t port = Start(first);
    buffsock::TBinaryServer second(loop);
    int code4 = 0;
    second.OnInfo = [&](net::TSockCtrl*, int code, net::TSocketBase*) { code4 += code == 4; };
    try {
        Start(second, port);
        ADD_FAILURE() << "a second listener on the same port";
    } catch (const net::ESockError& e) {
        // The number in the text is the Winsock code for an address in use, not the errno Linux
        // gives; the comparison covers the whole message, so number and wording both have to stay.
        EXPECT_STREQ(e.what(), "Error 10048 (Address already in use) Binding Socket");
    }
    EXPECT_EQ(code4, 0);
    EXPECT_NE(second.Socket()->State(), net::TSocketState::Listening);
    EXPECT_LT(second.Socket()->Handle(), 0);
    EXPECT_EQ(first.Socket()->State(), net::TSocketState::Listening);
}

TEST_F(ServerTest, ListensAgainOnTheSamePortWhileOldConnectionsLinger) {
    buffsock::TBinaryServer server(loop);
    int accepted = 0;
    server.OnAccept = [&](net::TSockCtrl*, net::TSocketBase*) { ++accepted; };
    uint16_t port = Start(server);
    Fd old = Arrive(port, accepted);

    // The accepted connection is still established.
    server.CloseListener();
    // CloseListener stops the listening alone; the accepted client stays in the list and keeps the
    // local port occupied while the next Start binds it. On Linux that bind succeeds only if the
    // listener asked for address reuse.
    EXPECT_EQ(server.ClientCount(), 1);
    EXPECT_NO_THROW(Start(server, port));
    Fd second = Arrive(port, accepted);
    EXPECT_EQ(accepted, 2);

    // Stop: the server closes first, so its side lingers in TIME_WAIT.
    server.CloseAll();
    EXPECT_EQ(server.ClientCount(), 0);
    // The old peer must see the server's end before it closes its own side. Were the peer to close
    // first, TIME_WAIT would fall on the peer and the next Start would no longer test what it is
    // meant to.
    ASSERT_TRUE(vtest::WaitReadable(old.Get()));
    old.Reset();
    second.Reset();
    int code4 = 0;
    server.OnInfo = [&](net::TSockCtrl*, int code, net::TSocketBase*) { code4 += code == 4; };
    EXPECT_NO_THROW(Start(server, port));
    EXPECT_EQ(code4, 1);
    Fd third = Arrive(port, accepted);
    EXPECT_EQ(accepted, 3);
}

TEST_F(ServerTest, ClientBeyondMaxConnectionsIsRefusedAndOthersStay) {
    buffsock::TBinaryServer server(loop);
    server.MaxConnections = 64;
    // The socket pointers serve as keys here. The refused one is freed before the end of the test,
    // so it may be compared and looked up but not dereferenced after that.
    std::map<net::TSocketBase*, std::vector<int>> codes;
    int decided = 0;
    std::vector<net::TSocketBase*> rejected;
    int countAtReject = -1, countAtClose = -1;
    server.OnInfo = [&](net::TSockCtrl*, int code, net::TSocketBase* s) {
        if (code == 9 || code == 11 || code == 7) codes[s].push_back(code);
        // OnReject puts the socket into rejected before its code 7 arrives, which is how this line
        // tells the refused socket's close from others.
        if (code == 7 && !rejected.empty() && s == rejected[0]) countAtClose = server.ClientCount();
    };
    server.OnAccept = [&](net::TSockCtrl*, net::TSocketBase* s) {
        EXPECT_TRUE(s->Connected());
        ++decided;
    };
    server.OnReject = [&](net::TSockCtrl*, net::TSocketBase* s) {
        rejected.push_back(s);
        countAtReject = server.ClientCount();
        ++decided;
    };
    // Taken before Start, so the difference later includes the listener: 64 admitted clients and 1
    // listener make 65.
    int base = ProbeSocket::Live();
    uint16_t port = Start(server);

    std::vector<Fd> peers;
    for (int i = 0; i < 64; ++i) {
        peers.push_back(Arrive(port, decided));
        ASSERT_EQ(server.ClientCount(), i + 1);
    }
    ASSERT_TRUE(rejected.empty());

    Fd extra = Arrive(port, decided);
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(codes[rejected[0]], (std::vector<int>{11, 7}));
    // The newcomer is already in the list when it is refused, so the count seen in OnReject is 64
    // + 1 = 65, one above the limit.
    EXPECT_EQ(countAtReject, 65);
    EXPECT_EQ(countAtClose, 65) << "still listed until its closed-socket notification";
    ASSERT_TRUE(vtest::WaitReadable(extra.Get()));
    EXPECT_TRUE(vtest::PeerSaysEnd(extra.Get()));

    // Leaving the list and being freed happen in a later pass of the loop, not inside the refusal,
    // so both have to be waited for.
    ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == 64; }));
    EXPECT_EQ(ProbeSocket::Live() - base, 65) << "the refused socket is freed; 64 and the listener remain";
    for (int i = 0; i < 64; ++i) {
        net::TSocketBase* s = server.Clients(i);
        EXPECT_TRUE(s->Connected()) << i;
        EXPECT_EQ(codes[s], std::vector<int>{9}) << i;
        // A zero wait finds neither data nor an end of stream, which shows that refusing the extra
        // client did not close an admitted one.
        EXPECT_FALSE(vtest::WaitReadable(peers[static_cast<size_t>(i)].Get(), 0)) << i;
    }
}

// The owner can say which clients the limit counts: one it no longer
// counts leaves room while it is still in the list.
TEST_F(ServerTest, OwnersCountDecidesTheLimit) {
    buffsock::TBinaryServer server(loop);
    server.MaxConnections = 2;
    int decided = 0, rejected = 0;
    int notCounted = 0;
    // With a limit of 2, two admitted clients count as 2 and the third is refused. Once notCounted
    // is 1 the same two count as 1, so the fourth arrival fits; then three are listed, 3 - 1 = 2
    // count, and the fifth is refused.
    server.CountConnected = [&] { return server.ClientCount() - notCounted; };
    server.OnAccept = [&](net::TSockCtrl*, net::TSocketBase*) { ++decided; };
    server.OnReject = [&](net::TSockCtrl*, net::TSocketBase*) {
        ++rejected;
        ++decided;
    };
    uint16_t port = Start(server);
    std::vector<Fd> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(Arrive(port, decided));
    EXPECT_EQ(rejected, 1);
    // The refused client must have left the list first. While it is still there, ClientCount() is
    // 3 and 3 - 1 = 2 would fill the limit, so the next arrival would be refused for the wrong
    // reason.
    ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == 2; }));
    notCounted = 1;
    peers.push_back(Arrive(port, decided));
    EXPECT_EQ(rejected, 1) << "refused while only one client counted";
    EXPECT_EQ(server.ClientCount(), 3);
    peers.push_back(Arrive(port, decided));
    EXPECT_EQ(rejected, 2);
}

// With a count shared between servers, a client that stops counting gives
// its place back once, when it has said that its state changed; leaving
// the list later does not give it back again.
TEST_F(ServerTest, AClientGivesItsSharedPlaceBackOnceAfterItsChange) {
    buffsock::TBinaryServer server(loop);
    server.MaxConnections = 2;
    auto shared = std::make_shared<std::atomic<int32_t>>(0);
    server.SharedCount = shared;
    std::set<const net::TSocketBase*> idle;
    // A client holds its place while it has a handle and the test has not put it into idle, so an
    // open connection can stop counting without being closed.
    server.StillHeld = [&](const net::TSocketBase* s) { return s->Handle() >= 0 && !idle.count(s); };
    int decided = 0, rejected = 0;
    server.OnAccept = [&](net::TSockCtrl*, net::TSocketBase*) { ++decided; };
    server.OnReject = [&](net::TSockCtrl*, net::TSocketBase*) {
        ++rejected;
        ++decided;
    };
    uint16_t port = Start(server);
    std::vector<Fd> peers;
    for (int i = 0; i < 2; ++i) peers.push_back(Arrive(port, decided));
    ASSERT_EQ(shared->load(), 2);
    net::TSocketBase* first = server.Clients(0);
    net::TSocketBase* second = server.Clients(1);

    // The set is changed before the server is told: when GiveBackIdle asks StillHeld about this
    // client, the answer must already be no.
    idle.insert(first);
    first->CountMayChange();
    first->CountMayChange();  // told twice, given back once
    server.GiveBackIdle();
    server.GiveBackIdle();
    // Two notices and two calls take the shared count from 2 to 1, not to 0. The client is still
    // listed, so from here on HeldCount() and ClientCount() differ.
    EXPECT_EQ(shared->load(), 1);
    EXPECT_EQ(server.HeldCount(), 1);
    peers.push_back(Arrive(port, decided));
    EXPECT_EQ(rejected, 0) << "the place given back was taken";
    EXPECT_EQ(shared->load(), 2);
    EXPECT_EQ(server.ClientCount(), 3);

    // The one that gave its place back leaves: the count stays.
    first->Close();
    ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == 2; }));
    // The first client's place was given back earlier and has been taken by the third arrival.
    // Subtracting again on its removal would leave 1 while two clients still hold places, and
    // would let one too many in.
    EXPECT_EQ(shared->load(), 2);
    EXPECT_EQ(server.HeldCount(), 2);
    EXPECT_EQ(server.Clients(0), second);
    EXPECT_TRUE(server.Lists(second));
    // One that counted leaves: its place goes back with it.
    second->Close();
    ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == 1; }));
    EXPECT_EQ(shared->load(), 1);
    EXPECT_EQ(server.HeldCount(), 1);
    server.CloseAll();
    // CloseAll has to return the place of the third client, the last one that counted; otherwise
    // servers sharing the count would lose that place for good.
    EXPECT_EQ(shared->load(), 0);
}

TEST_F(ServerTest, FreesAcceptedSocketsOnceTheyAreClosed) {
    buffsock::TBinaryServer server(loop);
    int accepted = 0, disconnects = 0;
    // These pointers are kept to compare identity and order; once the list drops a socket it is
    // freed and its entry here must not be dereferenced.
    std::vector<net::TSocketBase*> order;
    server.OnAccept = [&](net::TSockCtrl*, net::TSocketBase* s) {
        order.push_back(s);
        ++accepted;
    };
    server.OnDisconnect = [&](net::TSockCtrl*, net::TSocketBase*) { ++disconnects; };
    int base = ProbeSocket::Live();
    uint16_t port = Start(server);
    std::vector<Fd> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(Arrive(port, accepted));
    // Three accepted sockets and the listener, 3 + 1 = 4; after the first client leaves, the same
    // sum gives 3.
    ASSERT_EQ(ProbeSocket::Live() - base, 4);

    // The first one leaves; the later ones move up, order kept.
    peers[0].Reset();
    ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == 2; }));
    EXPECT_EQ(server.Clients(0), order[1]);
    EXPECT_EQ(server.Clients(1), order[2]);
    EXPECT_EQ(ProbeSocket::Live() - base, 3);

    peers.clear();
    ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == 0; }));
    EXPECT_EQ(disconnects, 3);
    EXPECT_EQ(ProbeSocket::Live() - base, 1) << "only the listener is left";

    // One closed by the server itself goes the same way.
    Fd peer = Arrive(port, accepted);
    server.Clients(0)->Close();
    // Close() on a listed client does not remove it at once. It stays in the list until the loop
    // has handled the closed-socket notification, so code that closes a client while walking the
    // list does not shift the indexes.
    EXPECT_EQ(server.ClientCount(), 1);
    ASSERT_TRUE(WaitFor([&] { return server.ClientCount() == 0; }));
    EXPECT_EQ(ProbeSocket::Live() - base, 1);
}

TEST_F(ServerTest, CloseAllClosesInListOrderAndEmptiesTheListAtOnce) {
    int base = ProbeSocket::Live();
    std::vector<Fd> peers;
    // Declared outside the block because the server's OnInfo handler writes to it and it is read
    // again after the server has been destroyed.
    std::vector<net::TSocketBase*> closed;
    {
        buffsock::TBinaryServer server(loop);
        int accepted = 0;
        std::vector<net::TSocketBase*> order;
        server.OnAccept = [&](net::TSockCtrl*, net::TSocketBase* s) {
            order.push_back(s);
            ++accepted;
        };
        uint16_t port = Start(server);
        for (int i = 0; i < 3; ++i) peers.push_back(Arrive(port, accepted));
        server.OnInfo = [&](net::TSockCtrl*, int code, net::TSocketBase* s) {
            if (code == 7) closed.push_back(s);
        };
        net::TSocketBase* listener = server.Socket();
        server.CloseAll();
        // Unlike Close() on a single client, CloseAll empties the list before it returns, with no
        // pass of the loop in between.
        EXPECT_EQ(server.ClientCount(), 0);
        // Code 7 comes for the clients in the order they were accepted and for the listener last.
        EXPECT_EQ(closed, (std::vector<net::TSocketBase*>{order[0], order[1], order[2], listener}));
        for (auto& p : peers) EXPECT_TRUE(vtest::WaitReadable(p.Get()) && vtest::PeerSaysEnd(p.Get()));
        Settle();  // the closed-socket notifications find nothing left
        EXPECT_EQ(server.ClientCount(), 0);

        // Listening again, then destroyed with clients in its list: their
        // handles close without events.
        peers.clear();
        port = Start(server);
        for (int i = 0; i < 2; ++i) peers.push_back(Arrive(port, accepted));
        // OnInfo is still set and still records code 7, so after this clear an entry could come
        // only from the destructor.
        closed.clear();
    }
    EXPECT_TRUE(closed.empty()) << "no code 7 when the server is destroyed";
    for (auto& p : peers) EXPECT_TRUE(vtest::WaitReadable(p.Get()) && vtest::PeerSaysEnd(p.Get()));
    // Notifications queued before the destruction may still be delivered; running the loop now
    // shows that they do not need the server, and only afterwards is the live count compared with
    // the base.
    Settle();
    EXPECT_EQ(ProbeSocket::Live(), base);
}

// Brings accept errors that loopback on Linux never gives: it hands over a
// connection reset in the backlog like any other, where other systems fail
// the accept with ECONNABORTED (or EPROTO). An out-of-descriptors error
// fails one call and leaves the connection queued.
class FailingAccept : public buffsock::TBinaryServer {
public:
    using buffsock::TBinaryServer::TBinaryServer;
    // The errno value that the one failing call reports.
    int error = 0;
    uint16_t resetPort = 0;  // the client whose accept fails; 0: the first call fails
    int failures = 0;

protected:
    // Fails once, in one of two ways. With resetPort 0 it fails before the real accept, so the
    // connection stays in the backlog. Otherwise it accepts first and, if the peer is the chosen
    // client, closes the handle and fails, so that client is gone from the queue. Later calls go
    // straight through, including the real error that ends the queue.
    int AcceptHandle(int listener, sockaddr_in& peer) override {
        if (failures == 0 && resetPort == 0) {
            ++failures;
            errno = error;
            return -1;
        }
        int fd = buffsock::TBinaryServer::AcceptHandle(listener, peer);
        if (fd >= 0 && failures == 0 && ntohs(peer.sin_port) == resetPort) {
            ::close(fd);
            ++failures;
            // Set after close(), which may itself change errno; the caller reads the value as soon
            // as this returns.
            errno = error;
            return -1;
        }
        return fd;
    }
};

TEST_F(ServerTest, AcceptingGoesOnWithTheQueueAfterAFailedAccept) {
    struct Case {
        int error;
        const char* name;
        bool takesTheConnection;  // the failed call took the reset client off the queue
    } cases[] = {
        {ECONNABORTED, "ECONNABORTED", true},
        {EPROTO, "EPROTO", true},
        // Not about the listener either: a firewall refusal, a protocol the
        // new connection cannot have.
        {EOPNOTSUPP, "EOPNOTSUPP", true},
        {EPERM, "EPERM", true},
        {ETIMEDOUT, "ETIMEDOUT", true},
        {EMFILE, "EMFILE", false},
        {ENFILE, "ENFILE", false},
    };
    for (const auto& c : cases) {
        FailingAccept server(loop);
        server.error = c.error;
        std::vector<int> served;
        server.OnAccept = [&](net::TSockCtrl*, net::TSocketBase* s) { served.push_back(s->PeerPort()); };
        uint16_t port = Start(server);
        // Both clients wait in the backlog before the loop runs a pass: one
        // epoll edge stands for the two of them.
        Fd reset = vtest::RawConnect(port);
        ASSERT_GE(reset.Get(), 0) << c.name;
        const int resetPort = vtest::LocalPort(reset.Get());
        // The port can still be set after connecting, because the loop has not run since Start and
        // nothing has been accepted yet.
        if (c.takesTheConnection) server.resetPort = static_cast<uint16_t>(resetPort);
        // Lingering switched on with a time of zero makes the close send a reset instead of an
        // orderly end.
        linger lg{1, 0};
        ASSERT_EQ(::setsockopt(reset.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
        reset.Reset();
        Fd valid = vtest::RawConnect(port);
        ASSERT_GE(valid.Get(), 0) << c.name;
        const int validPort = vtest::LocalPort(valid.Get());

        // An edge is reported once for the arrivals so far. If the server left its accept loop at
        // the failed call without arranging another try, the valid client would sit in the backlog
        // until someone else connected, and this wait would run out.
        EXPECT_TRUE(WaitFor([&] { return std::find(served.begin(), served.end(), validPort) != served.end(); }))
            << c.name << ": the valid client waits for another arrival";
        EXPECT_EQ(server.failures, 1) << c.name;
        // With EMFILE and ENFILE the reset client is still queued after the failure and may be
        // handed over by the next call, so nothing is claimed about it there.
        if (c.takesTheConnection) {
            EXPECT_EQ(std::count(served.begin(), served.end(), resetPort), 0) << c.name;
        }
        server.CloseAll();
    }
}

TEST_F(ServerTest, RefusedClientsPendingInputIsDrainedThroughOnRead) {
    buffsock::TBinaryServer server(loop);
    // With a limit of 0 the first client is already one too many, so the refusal needs no other
    // connections.
    server.MaxConnections = 0;
    std::vector<std::string> seen;
    server.OnInfo = [&](net::TSockCtrl*, int code, net::TSocketBase*) {
        if (code == 7 || code == 9 || code == 11) seen.push_back(std::to_string(code));
    };
    server.OnReject = [&](net::TSockCtrl*, net::TSocketBase*) { seen.push_back("reject"); };
    server.OnRead = [&](net::TSockCtrl*, net::TSocketBase* s) {
        auto* b = static_cast<buffsock::TBufferedSocket*>(s);
        char buf[16];
        int n = b->Read(buf, sizeof buf);
        seen.push_back("read " + std::string(buf, static_cast<size_t>(n)));
    };
    uint16_t port = Start(server);
    // The request is already there when the connection is accepted.
    Fd peer = vtest::RawConnect(port);
    ASSERT_TRUE(vtest::RawSend(peer.Get(), "hello"));
    ASSERT_TRUE(WaitFor([&] { return !seen.empty() && seen.back() == "7"; }));
    // The refused socket still goes through OnRead between OnReject and its close. The order
    // matters on Linux, where closing a socket with unread input sends a reset, which can cost the
    // peer the orderly end of the stream.
    EXPECT_EQ(seen, (std::vector<std::string>{"11", "reject", "read hello", "7"}));
}

// Its constructor posts a message, which the admission's lookup wait runs.
class PostingSocket : public buffsock::TBufferedSocket {
public:
    explicit PostingSocket(net::TSockCtrl* owner) : buffsock::TBufferedSocket(owner) {
        // Posts only while PostTo is set. It is still 0 during Listen, so the listener, made from
        // the same class, posts nothing and the message comes from the accepted socket alone.
        if (PostTo) owner->Loop().PostMessage(PostTo, 1, 0, 0);
    }
    static inline net::RegId PostTo = 0;
};

TEST_F(ServerTest, StopDuringAnAdmissionLookupStillEndsWithOnReject) {
    buffsock::TBinaryServer server(loop);
    // An accept list holding a name forces a lookup before the client can be decided. The loop
    // runs during that wait, so the posted message reaches CloseAll in the middle of the
    // admission.
    server.Restriction = net::hrAccept;
    server.RestrictedHosts = {"localhost"};
    int accepts = 0, rejects = 0;
    server.OnAccept = [&](net::TSockCtrl*, net::TSocketBase*) { ++accepts; };
    server.OnReject = [&](net::TSockCtrl*, net::TSocketBase*) { ++rejects; };
    server.SetAddress("127.0.0.1");
    server.SetPort("0");
    server.Listen(net::SocketClassOf<PostingSocket>());
    int stops = 0;
    target.OnMessage = [&](unsigned) {
        ++stops;
        server.CloseAll();
    };
    PostingSocket::PostTo = targetId;
    Fd peer = vtest::RawConnect(server.PortNumber());
    bool done = WaitFor([&] { return accepts + rejects == 1; });
    // Reset before the assertion, because a failing ASSERT_TRUE leaves the test at once and the
    // static would keep posting to this test's target from later sockets.
    PostingSocket::PostTo = 0;
    ASSERT_TRUE(done);
    EXPECT_EQ(stops, 1);
    // The client would have matched "localhost" and been admitted, but the stop wins: the
    // admission must notice after the lookup that its socket was closed and still report one
    // outcome, here OnReject.
    EXPECT_EQ(rejects, 1);
    EXPECT_EQ(server.ClientCount(), 0);
    EXPECT_TRUE(vtest::WaitReadable(peer.Get()) && vtest::PeerSaysEnd(peer.Get()));
}

TEST_F(ServerTest, RestrictionDecidesAdmissionOfALoopbackClient) {
    struct Case {
        net::THostRestriction mode;
        std::vector<std::string> entries;
        bool reverseDns;
        bool admitted;
    } cases[] = {
        {net::hrAccept, {}, false, false},
        {net::hrDeny, {}, false, true},
        {net::hrAccept, {"127.0.0.*"}, false, true},
        {net::hrDeny, {"127.0.0.*"}, false, false},
        {net::hrAccept, {"127.0.0.2"}, false, false},
        {net::hrDeny, {"127.0.0.2"}, false, true},
        {net::hrAccept, {"*"}, false, true},
        {net::hrDeny, {"*"}, false, false},
        {net::hrAccept, {""}, false, false},
        {net::hrAccept, {"127"}, false, true},
        // Name entries: 127.0.0.1 is "localhost" in /etc/hosts.
        {net::hrAccept, {"localhost"}, false, true},
        {net::hrDeny, {"localhost"}, false, false},
        {net::hrAccept, {"vantrelo-elsewhere"}, false, false},
        {net::hrDeny, {}, true, true},
    };
    for (const auto& c : cases) {
        std::string label = std::string(c.mode == net::hrAccept ? "hrAccept" : "hrDeny") + " [" +
                            (c.entries.empty() ? std::string("none") : c.entries[0]) + "]" +
                            (c.reverseDns ? " reverse DNS" : "");
        buffsock::TBinaryServer server(loop);
        server.Restriction = c.mode;
        server.RestrictedHosts = c.entries;
        server.AllowOnlyIfReverseDNS = c.reverseDns;
        std::vector<int> codes;
        int decided = 0;
        bool gotAccept = false, gotReject = false;
        server.OnInfo = [&](net::TSockCtrl*, int code, net::TSocketBase*) {
            if (code == 9 || code == 11) codes.push_back(code);
        };
        server.OnAccept = [&](net::TSockCtrl*, net::TSocketBase*) { gotAccept = true, ++decided; };
        server.OnReject = [&](net::TSockCtrl*, net::TSocketBase*) { gotReject = true, ++decided; };
        uint16_t port = Start(server);
        Fd peer = Arrive(port, decided);
        EXPECT_EQ(gotAccept, c.admitted) << label;
        EXPECT_EQ(gotReject, !c.admitted) << label;
        // The whole vector is compared, so a client that got both codes, or the same one twice,
        // would fail as well.
        EXPECT_EQ(codes, std::vector<int>{c.admitted ? 9 : 11}) << label;
        if (c.admitted) {
            EXPECT_FALSE(vtest::WaitReadable(peer.Get(), 0)) << label;
        } else {
            EXPECT_TRUE(vtest::WaitReadable(peer.Get()) && vtest::PeerSaysEnd(peer.Get())) << label;
        }
        server.CloseAll();
    }
}

// A subclass may replace the matching rule; admission asks it.
class ListsEveryone : public buffsock::TBinaryServer {
public:
    using buffsock::TBinaryServer::TBinaryServer;
    std::vector<std::string> asked;
    // Saying yes to everyone turns the mode alone into the decision: hrAccept admits the client
    // and hrDeny refuses it. The recorded addresses show that the rule is asked once per client,
    // with the dotted address.
    bool IsHostListed(const std::string& address) override {
        asked.push_back(address);
        return true;
    }
};

TEST_F(ServerTest, AdmissionUsesTheServersMatchingRule) {
    for (auto mode : {net::hrAccept, net::hrDeny}) {
        ListsEveryone server(loop);
        server.Restriction = mode;
        int decided = 0, accepted = 0;
        server.OnAccept = [&](net::TSockCtrl*, net::TSocketBase*) { ++accepted, ++decided; };
        server.OnReject = [&](net::TSockCtrl*, net::TSocketBase*) { ++decided; };
        Fd peer = Arrive(Start(server), decided);
        EXPECT_EQ(server.asked, std::vector<std::string>{"127.0.0.1"});
        EXPECT_EQ(accepted, mode == net::hrAccept ? 1 : 0);
        server.CloseAll();
    }
}

TEST_F(ServerTest, NotificationForAnUnknownHandleGivesCode10) {
    buffsock::TBinaryServer server(loop);
    int accepted = 0, reads = 0, disconnects = 0;
    server.OnAccept = [&](net::TSockCtrl*, net::TSocketBase*) { ++accepted; };
    server.OnRead = [&](net::TSockCtrl*, net::TSocketBase*) { ++reads; };
    server.OnDisconnect = [&](net::TSockCtrl*, net::TSocketBase*) { ++disconnects; };
    uint16_t port = Start(server);
    Fd peer = Arrive(port, accepted);
    std::vector<std::pair<int, net::TSocketBase*>> infos;
    // Set after the real client has been admitted, so its own codes do not get into infos.
    server.OnInfo = [&](net::TSockCtrl*, int code, net::TSocketBase* s) { infos.emplace_back(code, s); };

    int bogus = 987654;
    // Calls the handler directly, without the loop, with a number that belongs to none of the
    // server's sockets. It must report code 10 with a null socket and leave the connected client
    // alone.
    for (unsigned event : {net::FD_READ, net::FD_WRITE, net::FD_CLOSE}) server.SocketNotify(bogus, event, 0);
    ASSERT_EQ(infos.size(), 3u);
    for (const auto& [code, s] : infos) {
        EXPECT_EQ(code, 10);
        EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(server.ClientCount(), 1);
    EXPECT_TRUE(server.Clients(0)->Connected());
}

TEST_F(ServerTest, BufferSettingsReachEverySocketCreatedAfterThem) {
    buffsock::TBinaryServer server(loop);
    server.ReadBufferSize = 16;
    server.WriteBufferSize = 64;
    server.RecordSize = 8;
    std::vector<buffsock::TBufferedSocketBase*> fullFirst, fullLater;
    // Empties the socket's read buffer from inside the full-buffer handler. The 64 bytes here must
    // stay at least as large as the biggest ReadBufferSize used in this test, which is 32.
    auto take = [](buffsock::TBufferedSocketBase* s) {
        char buf[64];
        static_cast<buffsock::TBufferedSocket*>(s)->Read(buf, s->ReadCount());
    };
    server.OnReadBufferFull = [&](buffsock::TBufferedSocketBase* s) {
        fullFirst.push_back(s);
        take(s);
    };
    std::vector<net::TSocketBase*> accepted;
    int decided = 0;
    server.OnAccept = [&](net::TSockCtrl*, net::TSocketBase* s) {
        accepted.push_back(s);
        ++decided;
    };
    uint16_t port = Start(server);

    // The listener is not made through CreateSocket.
    auto* listener = dynamic_cast<buffsock::TBufferedSocketBase*>(server.Socket());
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->ReadBufferSize(), 1024u);
    EXPECT_FALSE(listener->OnReadBufferFull);

    Fd p1 = Arrive(port, decided);
    Fd p2 = Arrive(port, decided);
    // Sockets take the settings when they are created: p1 and p2 keep size 16 and the first
    // handler, while p3 gets size 32 and the new one. Changing the server does not reach sockets
    // that already exist.
    server.ReadBufferSize = 32;
    server.OnReadBufferFull = [&](buffsock::TBufferedSocketBase* s) {
        fullLater.push_back(s);
        take(s);
    };
    Fd p3 = Arrive(port, decided);
    ASSERT_EQ(accepted.size(), 3u);
    auto buffered = [&](size_t i) { return dynamic_cast<buffsock::TBufferedSocketBase*>(accepted[i]); };
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_NE(buffered(i), nullptr);
        EXPECT_EQ(buffered(i)->ReadBufferSize(), i < 2 ? 16u : 32u) << i;
        EXPECT_EQ(buffered(i)->WriteBufferSize(), 64u) << i;
        EXPECT_EQ(buffered(i)->RecordSize(), 8u) << i;
    }

    // The amounts match the buffer sizes exactly, 16, 16 and 32 bytes, so one full-buffer call per
    // socket is expected, three in all.
    ASSERT_TRUE(vtest::RawSend(p1.Get(), std::string(16, 'a')));
    ASSERT_TRUE(vtest::RawSend(p2.Get(), std::string(16, 'b')));
    ASSERT_TRUE(vtest::RawSend(p3.Get(), std::string(32, 'c')));
    ASSERT_TRUE(WaitFor([&] { return fullFirst.size() + fullLater.size() == 3; }));
    EXPECT_EQ(fullFirst, (std::vector<buffsock::TBufferedSocketBase*>{buffered(0), buffered(1)}));
    EXPECT_EQ(fullLater, std::vector<buffsock::TBufferedSocketBase*>{buffered(2)});
}

}  // namespace
