// The client component on loopback: connecting, its info codes, Open's
// failures and socket class change, and the time-out countdown.
#include "ComponentHarness.h"

#include "buffsock/BufferedComponents.h"
#include "net/SockError.h"

#include <gtest/gtest.h>

namespace {

using vtest::Fd;
using vtest::ProbeSocket;

// Adds no behaviour of its own; it exists so that Open can be given a class other than ProbeSocket
// and a dynamic_cast can tell the two apart.
class OtherSocket : public buffsock::TBufferedSocket {
public:
    using buffsock::TBufferedSocket::TBufferedSocket;
};

const net::TSocketClass kProbe = net::SocketClassOf<ProbeSocket>();
const net::TSocketClass kOther = net::SocketClassOf<OtherSocket>();

// What a client reported, in order: info codes, and 0 for OnConnect.
struct Recorder {
    std::vector<int> seen;
    int connects = 0;
    bool connected = false;
    int lastError = -1;

    // The handlers keep this recorder and the component by address, so neither may move or go away
    // while events can still arrive. Earlier OnInfo and OnConnect handlers are replaced.
    void Attach(net::TSockCtrl& c) {
        c.OnInfo = [this, &c](net::TSockCtrl* sender, int code, net::TSocketBase* s) {
            EXPECT_EQ(sender, &c);
            // Holds from the first code on, so Open has to install a replaced socket before it
            // reports anything about it.
            EXPECT_EQ(s, c.Socket());
            seen.push_back(code);
        };
        c.OnConnect = [this, &c](net::TSockCtrl*, net::TSocketBase* s) {
            EXPECT_EQ(s, c.Socket());
            seen.push_back(0);
            ++connects;
            connected = s->Connected();
            lastError = s->LastError;
        };
    }
};

class ClientTest : public vtest::LoopTest {
protected:
    // A server that accepts loopback clients and greets them.
    uint16_t Serve(buffsock::TBinaryServer& server, const std::string& greeting = "") {
        // The greeting is captured by value because Serve returns long before a client is
        // accepted. The cast below is valid because Listen names TBufferedSocket as the class.
        server.OnAccept = [greeting](net::TSockCtrl*, net::TSocketBase* s) {
            if (greeting.empty()) return;
            auto* b = static_cast<buffsock::TBufferedSocket*>(s);
            b->Write(greeting.data(), static_cast<uint32_t>(greeting.size()));
            b->SendBuffer();
        };
        server.SetAddress("127.0.0.1");
        server.SetPort("0");
        server.Listen(net::SocketClassOf<buffsock::TBufferedSocket>());
        // Port "0" lets the kernel choose, so the number a client needs exists only after Listen.
        return server.PortNumber();
    }
};

TEST_F(ClientTest, RefusedConnectCompletesFromTheLoopWith10061) {
    // Kept for the whole test so that its port stays taken while nothing accepts connections
    // there.
    Fd silent = vtest::SilentPort();
    buffsock::TBinaryClient client(loop);
    Recorder rec;
    rec.Attach(client);
    client.SetAddress("127.0.0.1");
    client.SetPort(std::to_string(vtest::LocalPort(silent.Get())));
    client.Open(kProbe);
    EXPECT_EQ(rec.connects, 0) << "OnConnect ran inside Open";
    ASSERT_TRUE(WaitFor([&] { return rec.connects == 1; }));
    EXPECT_FALSE(rec.connected);
    // LastError carries the Winsock number for a refused connection and not the errno value of the
    // platform.
    EXPECT_EQ(rec.lastError, 10061);
    EXPECT_EQ(rec.seen, (std::vector<int>{1, 2, 0})) << "no code 3 for a refused connect";
    // Gives a second, mistaken completion the chance to run before the count is checked again.
    Settle();
    EXPECT_EQ(rec.connects, 1) << "exactly one completion";

    // The failed socket can be opened again.
    buffsock::TBinaryServer server(loop);
    client.SetPort(std::to_string(Serve(server)));
    // Only the codes are cleared; connects goes on counting, so the second completion is awaited
    // as 2.
    rec.seen.clear();
    client.Open(kProbe);
    ASSERT_TRUE(WaitFor([&] { return rec.connects == 2; }));
    EXPECT_TRUE(rec.connected);
    EXPECT_EQ(rec.seen, (std::vector<int>{1, 2, 3, 0}));
}

// The failure is known before any waiting, so Open throws and the codes end with 7 instead of an
// OnConnect. The socket object stays in place without a handle, whether the address was set or
// left at its default.
TEST_F(ClientTest, ConnectToTheAnyAddressIsRefusedInsideOpen) {
    for (bool assigned : {true, false}) {
        buffsock::TBinaryClient client(loop);
        Recorder rec;
        rec.Attach(client);
        if (assigned) client.SetAddress("0.0.0.0");  // otherwise it stays 0.0.0.0
        client.SetPort("4464");
        try {
            client.Open(kProbe);
            ADD_FAILURE() << "Open succeeded, assigned=" << assigned;
        } catch (const net::ESockError& e) {
            EXPECT_STREQ(e.what(), "Error 10049 (Can't assign requested address) connecting");
        }
        EXPECT_EQ(rec.seen, (std::vector<int>{1, 2, 7})) << "assigned=" << assigned;
        EXPECT_LT(client.Socket()->Handle(), 0);
        Settle();
        EXPECT_EQ(rec.connects, 0) << "no OnConnect follows a failed Open";
    }
}

TEST_F(ClientTest, SuccessfulConnectReportsCodes123ThenOnConnect) {
    buffsock::TBinaryServer server(loop);
    uint16_t port = Serve(server);
    buffsock::TBinaryClient client(loop);
    Recorder rec;
    rec.Attach(client);
    client.SetAddress("localhost");  // looked up between codes 1 and 2
    client.SetPort(std::to_string(port));
    client.Open(kProbe);
    EXPECT_EQ(rec.connects, 0);
    ASSERT_TRUE(WaitFor([&] { return rec.connects == 1; }));
    EXPECT_TRUE(rec.connected);
    EXPECT_EQ(rec.lastError, 0);
    EXPECT_EQ(rec.seen, (std::vector<int>{1, 2, 3, 0}));
    // The name was given, but the peer is reported as a number, and that number has to be the IPv4
    // loopback the server is bound to.
    EXPECT_EQ(client.Socket()->PeerAddress(), "127.0.0.1");
    EXPECT_EQ(client.Socket()->PeerPort(), port);

    // A connected client refuses a second Open, whatever the class.
    net::TSocketBase* before = client.Socket();
    // The second round asks for a different class, which would normally replace the socket. The
    // refusal must come before that replacement, or the live connection would be lost; the pointer
    // check below proves it.
    for (net::TSocketClass c : {kProbe, kOther}) {
        try {
            client.Open(c);
            ADD_FAILURE() << "Open on a connected client";
        } catch (const net::ESockError& e) {
            EXPECT_STREQ(e.what(), "Socket Already opened");
        }
    }
    EXPECT_EQ(client.Socket(), before);
    EXPECT_TRUE(before->Connected());
}

TEST_F(ClientTest, OpenWithAnotherClassKeepsTheTagAndEquipsTheNewSocket) {
    // Taken before the client makes its first ProbeSocket, so the count returns to this value only
    // when that socket is destroyed.
    int base = ProbeSocket::Live();
    Fd silent = vtest::SilentPort();
    buffsock::TBinaryClient client(loop);
    Recorder rec;
    rec.Attach(client);
    // The sizes are set once on the component and expected on the socket of the second Open too:
    // it hands its settings to each socket it creates, not just to the first.
    client.ReadBufferSize = 16;
    client.WriteBufferSize = 32;
    std::vector<buffsock::TBufferedSocketBase*> changed;
    client.OnReadBufferChange = [&](buffsock::TBufferedSocketBase* s) { changed.push_back(s); };
    client.SetAddress("127.0.0.1");
    client.SetPort(std::to_string(vtest::LocalPort(silent.Get())));
    client.Open(kProbe);
    ASSERT_TRUE(WaitFor([&] { return rec.connects == 1; }));
    ASSERT_NE(dynamic_cast<ProbeSocket*>(client.Socket()), nullptr);
    // The largest 32-bit value, so a tag that was narrowed on its way to the new socket would
    // show.
    client.Socket()->Tag = 2147483647;

    buffsock::TBinaryServer server(loop);
    client.SetPort(std::to_string(Serve(server, "hello")));
    client.Open(kOther);
    auto* now = dynamic_cast<OtherSocket*>(client.Socket());
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->Tag, 2147483647);
    EXPECT_EQ(now->ReadBufferSize(), 16u);
    EXPECT_EQ(now->WriteBufferSize(), 32u);
    EXPECT_EQ(ProbeSocket::Live(), base) << "the replaced socket is freed";

    // Both conditions are needed, since the greeting may arrive in a later pass of the loop than
    // the connect. Nothing reads it, so its 5 bytes are still in the 16-byte buffer below.
    ASSERT_TRUE(WaitFor([&] { return rec.connects == 2 && !changed.empty(); }));
    EXPECT_TRUE(rec.connected);
    EXPECT_EQ(changed[0], now);
    EXPECT_EQ(now->ReadCount(), 5u);
}

// A loopback listener whose queue is full: further connects stay pending
// (the kernel drops their SYNs), without any traffic off the host.
struct FullListener {
    // With a backlog of 0, Linux still queues one finished connection. The one made in the
    // constructor takes that place and is never accepted, so the next connect finds no room. Both
    // descriptors must stay open as long as the test relies on this.
    Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    Fd queued;
    uint16_t port = 0;
    FullListener() {
        sockaddr_in sa = vtest::Loopback(0);
        ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listener.Get(), 0);
        port = vtest::LocalPort(listener.Get());
        queued = vtest::RawConnect(port);
    }
};

TEST_F(ClientTest, CountdownRunsOnlyWithAnOnTimeOutHandler) {
    FullListener full;
    ASSERT_GE(full.queued.Get(), 0);

    buffsock::TBinaryClient watched(loop), unwatched(loop);
    std::vector<int> watchedSeen, unwatchedSeen;
    watched.OnInfo = [&](net::TSockCtrl*, int code, net::TSocketBase*) { watchedSeen.push_back(code); };
    unwatched.OnInfo = [&](net::TSockCtrl*, int code, net::TSocketBase*) { unwatchedSeen.push_back(code); };
    int timeouts = 0;
    watched.OnTimeOut = [&](net::TSockCtrl* sender, net::TSocketBase* s) {
        EXPECT_EQ(sender, &watched);
        EXPECT_EQ(s, watched.Socket());
        // -1 is a mark of the test's own in the list of codes; it shows that OnTimeOut comes after
        // code 8.
        watchedSeen.push_back(-1);
        ++timeouts;
    };
    int connects = 0;
    watched.OnConnect = unwatched.OnConnect = [&](net::TSockCtrl*, net::TSocketBase*) { ++connects; };
    for (auto* c : {&watched, &unwatched}) {
        // The time-out is set before Open on both clients, so the missing OnTimeOut handler is the
        // one difference between them.
        c->SetTimeOut(1);
        c->SetAddress("127.0.0.1");
        c->SetPort(std::to_string(full.port));
        c->Open(kProbe);
    }
    // Both count from the same moment, so the tick that ends the watched
    // countdown would end the other one too if it ran.
    ASSERT_TRUE(WaitFor([&] { return timeouts == 1; }));
    EXPECT_EQ(watchedSeen, (std::vector<int>{1, 2, 8, -1}));
    EXPECT_TRUE(watched.TimeOutExpired());
    EXPECT_EQ(unwatchedSeen, (std::vector<int>{1, 2}));
    EXPECT_FALSE(unwatched.TimeOutExpired());
    // Running out of time is not a completion: OnConnect stays silent and the connect is still
    // pending, so closing is left to the handler's owner.
    EXPECT_EQ(connects, 0);
    // The component closes nothing itself.
    EXPECT_GE(watched.Socket()->Handle(), 0);
    EXPECT_NE(watched.Socket()->State(), net::TSocketState::Closing);

    watched.CloseConnection();
    unwatched.CloseConnection();
    EXPECT_LT(watched.Socket()->Handle(), 0);
}

}  // namespace
