#include "socks/SocksClient.h"

#include "tests/socks/LoopbackPeer.h"
#include "tests/support/TestResolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace sockstest;
using buffsock::TBufferedSocket;
using buffsock::TBufferedSocketBase;
using socks::TBinarySocksClient;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Address 127.1.2.3, port 80.
const Bytes kRequest = {0x04, 0x01, 0x00, 0x50, 0x7F, 0x01, 0x02, 0x03, 0x00};
// A first byte of 0 and the code 0x5A (90) mean granted; the port and address follow in the same
// order as in the request.
const Bytes kGrant = {0x00, 0x5A, 0x00, 0x50, 0x7F, 0x01, 0x02, 0x03};

// The first argument is taken by value, so appending leaves the caller's bytes as they were.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Steps of 7 modulo 256, so Pattern(100, 3) starts 3, 10, 17. Neighbouring bytes differ, which
// makes lost or swapped bytes show up in a comparison.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Gives null when the socket is null or not a buffered one; Take and the OnRead recorder check for
// that.
TBufferedSocket* Buffered(net::TSocketBase* s) { return dynamic_cast<TBufferedSocket*>(s); }

// Everything the owner of a component is told, in order.
struct Recorder {
    std::vector<std::string> events;
    std::vector<uint32_t> readCounts;  // ReadCount at each OnRead
    Bytes data;                        // what the owner's handlers read
    // This and the fields below are sampled inside the handlers, because the socket's state may
    // have changed by the time the test looks.
    bool connectedAtConnect = false;
    int errorAtConnect = -1;
    bool openAtTimeOut = false;
    bool openAtFailed = false;
    // Runs inside OnConnect after it is recorded.
    std::function<void(TBinarySocksClient&, TBufferedSocket&)> onConnect;
    // Runs as the last step of the failure handler, after the event is recorded, so it may give
    // the component away for deletion.
    std::function<void()> onFailed;

    int Count(const std::string& name) const { return static_cast<int>(std::count(events.begin(), events.end(), name)); }
    bool Told() const { return !events.empty(); }

    // Reads until the buffer reports nothing left, in pieces of up to 4096 bytes, and appends them
    // to data in arrival order.
    void Take(TBufferedSocketBase* s) {
        auto* b = Buffered(s);
        uint8_t buf[4096];
        while (b && b->ReadCount() > 0) {
            int32_t n = b->Read(buf, sizeof buf);
            data.insert(data.end(), buf, buf + n);
        }
    }

    // The handlers keep a pointer to this recorder, so it has to outlive the client; the tests
    // declare it first. Attach before Open, or early events are missed.
    void Attach(TBinarySocksClient& c) {
        c.OnConnect = [this, &c](net::TSockCtrl*, net::TSocketBase* s) {
            // OnConnect also reports a TCP connect that failed, so Connected() and LastError are
            // what tell the two outcomes apart.
            events.push_back("connect");
            connectedAtConnect = s->Connected();
            errorAtConnect = s->LastError;
            if (onConnect) onConnect(c, *Buffered(s));
        };
        c.OnSocksFailed = [this](net::TSockCtrl*, net::TSocketBase* s) {
            events.push_back("failed");
            openAtFailed = s->Handle() >= 0;
            if (onFailed) onFailed();
        };
        c.OnTimeOut = [this](net::TSockCtrl*, net::TSocketBase* s) {
            events.push_back("timeout");
            openAtTimeOut = s->Handle() >= 0;
        };
        c.OnDisconnect = [this](net::TSockCtrl*, net::TSocketBase*) { events.push_back("disconnect"); };
        c.OnRead = [this](net::TSockCtrl*, net::TSocketBase* s) {
            events.push_back("read");
            auto* b = Buffered(s);
            // Taken before Take empties the buffer, so it shows how much was waiting when the
            // owner was told.
            readCounts.push_back(b ? b->ReadCount() : 0);
            Take(b);
        };
        // Read events carry the peer's bytes; the full one must be emptied.
        c.OnReadBufferChange = [this](TBufferedSocketBase*) { events.push_back("rchange"); };
        c.OnReadBufferEmpty = [this](TBufferedSocketBase*) { events.push_back("rempty"); };
        c.OnReadBufferFull = [this](TBufferedSocketBase* s) {
            events.push_back("rfull");
            Take(s);
        };
        c.OnFileReceived = [this](TBufferedSocketBase*) { events.push_back("filereceived"); };
    }
};

class SocksClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Whatever escapes a handler is collected here, and TearDown expects the list to be empty,
        // so a test cannot pass with a swallowed exception.
        loop.OnException = [this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                exceptions.push_back(x.what());
            } catch (...) {
                exceptions.push_back("unknown exception");
            }
        };
    }
    void TearDown() override { EXPECT_THAT(exceptions, IsEmpty()); }

    // A chained client for 127.1.2.3:80 through the peer.
    std::unique_ptr<TBinarySocksClient> Chained(LoopbackPeer& upstream, Recorder& rec, int32_t timeOut) {
        // Two addresses are in play: the SOCKS pair is where the TCP connection goes, and the
        // plain pair is what the request asks the upstream to reach. A time-out of 1 is the value
        // the tests use when they mean to run past the deadline.
        auto c = std::make_unique<TBinarySocksClient>(loop);
        c->SetUseSocks(true);
        c->SetSocksAddress("127.0.0.1");
        c->SetSocksPort(upstream.PortText());
        c->SetAddress("127.1.2.3");
        c->SetPort("80");
        c->SetTimeOut(timeOut);
        rec.Attach(*c);
        return c;
    }
    void Open(TBinarySocksClient& c) { c.Open(net::SocketClassOf<TBufferedSocket>()); }
    // Opens and waits until the upstream server has the whole request.
    void OpenAndWaitForRequest(TBinarySocksClient& c, LoopbackPeer& upstream) {
        Open(c);
        // This compares with kRequest, so it suits clients that keep the destination set by
        // Chained; tests with another request wait for it themselves.
        ASSERT_TRUE(loop.WaitUntil([&] { return upstream.Received().size() >= kRequest.size(); }, In(5000ms)));
        ASSERT_EQ(upstream.Received(), kRequest);
        ASSERT_TRUE(c.Handshaking());
    }
    bool Wait(const std::function<bool()>& pred) { return loop.WaitUntil(pred, In(5000ms)); }

    net::EventLoop loop;
    std::vector<std::string> exceptions;
    // Declared after the loop because it registers with it on construction and must unregister
    // before the loop is destroyed.
    Settler settler{loop};
};

TEST_F(SocksClientTest, SendsTheConnectRequestForTheDestination) {
    struct Case {
        const char* address;
        const char* port;
        Bytes request;
    } cases[] = {
        {"127.1.2.3", "80", kRequest},
        {"127.1.2.3", "http", kRequest},  // a service name
        {"localhost", "1080", {0x04, 0x01, 0x04, 0x38, 0x7F, 0x00, 0x00, 0x01, 0x00}},
        {"127.0.0.1", "70000", {0x04, 0x01, 0x11, 0x70, 0x7F, 0x00, 0x00, 0x01, 0x00}},  // low 16 bits
    };
    // Port 1080 is 0x0438, sent high byte first as 04 38. Port 70000 does not fit in 16 bits:
    // 70000 - 65536 = 4464, which is 0x1170, and goes out as 11 70.
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.address) + ":" + k.port);
        LoopbackPeer upstream(loop);
        Recorder rec;
        auto c = Chained(upstream, rec, 30);
        c->SetAddress(k.address);
        c->SetPort(k.port);
        // The socket itself goes to the upstream server.
        EXPECT_EQ(static_cast<net::TSockCtrl&>(*c).Address(), "127.0.0.1");
        // The cast reaches the base class's own pair, which holds the upstream server; asked
        // through the client type, Address() gives the destination.
        EXPECT_EQ(static_cast<net::TSockCtrl&>(*c).Port(), upstream.PortText());
        Open(*c);
        ASSERT_TRUE(Wait([&] { return upstream.Received().size() >= 9; }));
        // Nine bytes are enough to end the wait; settling afterwards gives surplus bytes or a
        // stray event the chance to appear before the comparison.
        ASSERT_TRUE(settler.Settle());
        EXPECT_EQ(upstream.Received(), k.request);
        EXPECT_EQ(upstream.Accepted(), 1);
        EXPECT_TRUE(c->Handshaking());
        EXPECT_THAT(rec.events, IsEmpty());
    }
}

TEST_F(SocksClientTest, GrantFiresConnectAndTheOwnerCanWriteAtOnce) {
    // How the 8-byte grant arrives: the handshake waits for all of it.
    const std::vector<size_t> firstPieces = {8, 1, 3, 7};
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    const Bytes later = {'l', 'a', 't', 'e', 'r'};
    // With a first piece of 3, three bytes must sit in the buffer without an event, and the other
    // five complete the grant. A first piece of 8 is the whole reply and skips the middle step.
    for (size_t first : firstPieces) {
        SCOPED_TRACE("first piece " + std::to_string(first));
        LoopbackPeer upstream(loop);
        Recorder rec;
        auto c = Chained(upstream, rec, 1);
        // Writing from inside OnConnect shows that the connection already belongs to the owner at
        // that moment.
        rec.onConnect = [&](TBinarySocksClient&, TBufferedSocket& s) {
            s.Write(hello.data(), static_cast<uint32_t>(hello.size()));
            s.SendBuffer();
        };
        OpenAndWaitForRequest(*c, upstream);
        upstream.Send(Bytes(kGrant.begin(), kGrant.begin() + static_cast<long>(first)));
        if (first < kGrant.size()) {
            auto* s = Buffered(c->Socket());
            // Waiting for the exact count makes sure the client has received the partial reply;
            // otherwise the quiet checked next might just mean that nothing had arrived.
            ASSERT_TRUE(Wait([&] { return s->ReadCount() == first; }));
            ASSERT_TRUE(settler.Settle());
            EXPECT_THAT(rec.events, IsEmpty());
            EXPECT_TRUE(c->Handshaking());
            upstream.Send(Bytes(kGrant.begin() + static_cast<long>(first), kGrant.end()));
        }
        ASSERT_TRUE(Wait([&] { return rec.Count("connect") > 0; }));
        EXPECT_TRUE(rec.connectedAtConnect);
        EXPECT_FALSE(c->Handshaking());
        // 9 request bytes and 5 of hello make 14, and the comparison below shows that nothing was
        // sent in between.
        ASSERT_TRUE(Wait([&] { return upstream.Received().size() >= kRequest.size() + hello.size(); }));
        EXPECT_EQ(upstream.Received(), Concat(kRequest, hello));

        // The connection now carries the destination's data to the owner.
        upstream.Send(later);
        ASSERT_TRUE(Wait([&] { return rec.data.size() >= later.size(); }));
        EXPECT_EQ(rec.data, later);
        // Past the deadline, the granted connection stays up.
        ASSERT_TRUE(RunPast(loop, 1300ms));
        EXPECT_TRUE(c->Socket()->Connected());
        EXPECT_EQ(rec.Count("connect"), 1);
        EXPECT_EQ(rec.Count("failed"), 0);
        EXPECT_EQ(rec.Count("timeout"), 0);
        EXPECT_EQ(rec.Count("disconnect"), 0);
        EXPECT_FALSE(upstream.PeerClosed());
        // Not while connected.
        c->SetUseSocks(false);
        // The switch to a direct connection had no effect, because the socket is still connected.
        EXPECT_TRUE(c->UseSocks());
    }
}

TEST_F(SocksClientTest, RefusalClosesWithoutConnectDisconnectOrReplyBytes) {
    struct Case {
        const char* name;
        Bytes reply;
    } cases[] = {
        {"result 91", {0x00, 0x5B, 0, 0, 0, 0, 0, 0}},
        {"version 4", {0x04, 0x5A, 0, 0, 0, 0, 0, 0}},
        {"result 92", {0x00, 0x5C, 0, 0, 0, 0, 0, 0}},
        {"result 91 and data", Concat({0x00, 0x5B, 0, 0, 0, 0, 0, 0}, Pattern(100, 1))},
    };
    // A grant needs both a first byte of 0 and a code of 0x5A: the second case has the right code
    // behind a wrong first byte and still counts as a refusal. In the last case 100 more bytes
    // follow the reply, and they must not reach the owner.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        LoopbackPeer upstream(loop);
        Recorder rec;
        auto c = Chained(upstream, rec, 1);
        OpenAndWaitForRequest(*c, upstream);
        upstream.Send(k.reply);
        // The owner's report and the closing seen by the peer come through different sockets, so
        // the wait covers both.
        ASSERT_TRUE(Wait([&] { return rec.Told() && upstream.PeerClosed(); }));
        EXPECT_FALSE(rec.openAtFailed);
        EXPECT_FALSE(c->Socket()->Connected());
        EXPECT_FALSE(c->Handshaking());
        // Reported once; the deadline does not report it again.
        ASSERT_TRUE(RunPast(loop, 1300ms));
        EXPECT_THAT(rec.events, ElementsAre("failed"));
        EXPECT_THAT(rec.data, IsEmpty());
    }
}

TEST_F(SocksClientTest, UpstreamClosingDuringTheWaitFailsAtOnce) {
    struct Case {
        const char* name;
        Bytes before;  // sent before the connection ends
        bool reset;
    } cases[] = {
        {"orderly close", {}, false},
        {"reset", {}, true},
        {"half a reply, then close", {0x00, 0x5A, 0x00}, false},
        {"half a reply, then reset", {0x00, 0x5A, 0x00}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        LoopbackPeer upstream(loop);
        Recorder rec;
        // Far beyond the wait below: the failure must not wait for the deadline.
        auto c = Chained(upstream, rec, 60);
        OpenAndWaitForRequest(*c, upstream);
        if (!k.before.empty()) {
            upstream.Send(k.before);
            auto* s = Buffered(c->Socket());
            // The half reply must be in the client's buffer before the connection ends. A reset
            // may discard data still unread in the system, and the case would then be the same as
            // the plain one.
            ASSERT_TRUE(Wait([&] { return s->ReadCount() == k.before.size(); }));
        }
        if (k.reset) upstream.Reset();
        else upstream.Close();
        ASSERT_TRUE(Wait([&] { return rec.Told(); }));
        ASSERT_TRUE(settler.Settle());
        // Exactly one event: the loss counts as a failed handshake and not as a disconnect, since
        // the owner was never told of a connection.
        EXPECT_THAT(rec.events, ElementsAre("failed"));
        EXPECT_FALSE(rec.openAtFailed);
        EXPECT_FALSE(c->Socket()->Connected());
        EXPECT_FALSE(c->Handshaking());
        EXPECT_THAT(rec.data, IsEmpty());
    }
}

TEST_F(SocksClientTest, SilentUpstreamEndsAtTheDeadline) {
    for (bool withTimeOutHandler : {true, false}) {
        SCOPED_TRACE(withTimeOutHandler ? "OnTimeOut set" : "OnTimeOut unset");
        LoopbackPeer upstream(loop);
        Recorder rec;
        auto c = Chained(upstream, rec, 1);
        // Cleared after Chained has attached the recorder, so this round checks that the failure
        // is reported without a time-out handler too.
        if (!withTimeOutHandler) c->OnTimeOut = nullptr;
        OpenAndWaitForRequest(*c, upstream);
        // The failure is the last event in both rounds, so once it is there an expected time-out
        // has been recorded as well.
        ASSERT_TRUE(Wait([&] { return rec.Count("failed") > 0 && upstream.PeerClosed(); }));
        if (withTimeOutHandler) {
            EXPECT_THAT(rec.events, ElementsAre("timeout", "failed"));
            // The socket is already closed when OnTimeOut runs, not just when OnSocksFailed
            // follows.
            EXPECT_FALSE(rec.openAtTimeOut);
        } else {
            EXPECT_THAT(rec.events, ElementsAre("failed"));
        }
        EXPECT_FALSE(rec.openAtFailed);
        EXPECT_FALSE(c->Handshaking());
        // Nothing more: neither the deadline nor the component's countdown.
        ASSERT_TRUE(RunPast(loop, 2300ms));
        EXPECT_EQ(rec.Count("failed"), 1);
        EXPECT_EQ(rec.Count("timeout"), withTimeOutHandler ? 1 : 0);
        EXPECT_EQ(rec.Count("connect"), 0);
    }
}

TEST_F(SocksClientTest, ZeroTimeOutStillWaits) {
    LoopbackPeer upstream(loop);
    Recorder rec;
    auto c = Chained(upstream, rec, 0);
    OpenAndWaitForRequest(*c, upstream);
    // A time-out of 0 means no deadline, not an immediate one: after 1500 ms, longer than a
    // time-out of 1 would allow, the handshake is still open and a late grant is still accepted.
    ASSERT_TRUE(RunPast(loop, 1500ms));
    EXPECT_TRUE(c->Handshaking());
    EXPECT_THAT(rec.events, IsEmpty());
    upstream.Send(kGrant);
    ASSERT_TRUE(Wait([&] { return rec.Told(); }));
    EXPECT_THAT(rec.events, ElementsAre("connect"));
}

TEST_F(SocksClientTest, DataBehindTheGrantReachesOnReadAfterConnect) {
    const Bytes payload = Pattern(100, 3);
    // With 1024 bytes, the grant and the payload (108 together) fit in the buffer at once. With 8,
    // the grant alone fills it, and the 100 bytes behind it need at least 13 further fills.
    for (uint32_t size : {1024u, 8u}) {
        SCOPED_TRACE("read buffer " + std::to_string(size));
        LoopbackPeer upstream(loop);
        Recorder rec;
        auto c = Chained(upstream, rec, 30);
        c->ReadBufferSize = size;
        // Keeps the record size within the buffer: 16 for the large one, 8 for the small one.
        c->RecordSize = std::min<uint32_t>(size, 16);
        OpenAndWaitForRequest(*c, upstream);
        upstream.Send(Concat(kGrant, payload));  // one segment
        ASSERT_TRUE(Wait([&] { return rec.data.size() >= payload.size(); }));
        ASSERT_FALSE(rec.events.empty());
        EXPECT_EQ(rec.events.front(), "connect");
        EXPECT_EQ(rec.data, payload);
        // The exact sequence is checked just for the large buffer, where one read takes
        // everything. The count of 100 shows that the 8 reply bytes were gone before OnRead fired.
        // How the small buffer's events split up is left open.
        if (size == 1024) {
            EXPECT_THAT(rec.events, ElementsAre("connect", "read", "rempty"));
            EXPECT_THAT(rec.readCounts, ElementsAre(100u));
        }
        EXPECT_EQ(rec.Count("failed"), 0);
    }
}

TEST_F(SocksClientTest, RefusedTcpConnectFiresConnectNotConnected) {
    // Refusal at the TCP level comes before a handshake could start, so the chained client must
    // report it just as the direct one does: through OnConnect, with no failure or time-out event.
    for (bool useSocks : {true, false}) {
        SCOPED_TRACE(useSocks ? "chained" : "direct");
        RefusingPort nobody;
        Recorder rec;
        TBinarySocksClient c(loop);
        c.SetUseSocks(useSocks);
        c.SetSocksAddress("127.0.0.1");
        c.SetSocksPort(nobody.PortText());
        c.SetAddress("127.0.0.1");
        c.SetPort(nobody.PortText());
        c.SetTimeOut(1);
        rec.Attach(c);
        Open(c);
        ASSERT_TRUE(Wait([&] { return rec.Told(); }));
        // The time-out is 1, so running past it shows that no deadline was left behind by the
        // failed connect.
        ASSERT_TRUE(RunPast(loop, 1300ms));
        EXPECT_THAT(rec.events, ElementsAre("connect"));
        EXPECT_FALSE(rec.connectedAtConnect);
        // 10061 is the Winsock number for a refused connection, which LastError carries in place
        // of the system's errno.
        EXPECT_EQ(rec.errorAtConnect, 10061);
        EXPECT_FALSE(c.Handshaking());
    }
}

TEST_F(SocksClientTest, DirectConnectionSendsNothingAndReachesTheDestination) {
    LoopbackPeer destination(loop);
    LoopbackPeer upstream(loop);
    Recorder rec;
    TBinarySocksClient c(loop);
    // The upstream is configured but SetUseSocks is not called, so these settings must have no
    // effect, and the upstream must see no connection.
    c.SetSocksAddress("127.0.0.1");
    c.SetSocksPort(upstream.PortText());
    c.SetAddress("127.0.0.1");
    c.SetPort(destination.PortText());
    rec.Attach(c);
    const Bytes ping = {'p', 'i', 'n', 'g'};
    rec.onConnect = [&](TBinarySocksClient&, TBufferedSocket& s) {
        s.Write(ping.data(), static_cast<uint32_t>(ping.size()));
        s.SendBuffer();
    };
    Open(c);
    ASSERT_TRUE(Wait([&] { return rec.Told(); }));
    EXPECT_THAT(rec.events, ElementsAre("connect"));
    EXPECT_TRUE(rec.connectedAtConnect);
    ASSERT_TRUE(Wait([&] { return destination.Received().size() >= ping.size(); }));
    ASSERT_TRUE(settler.Settle());
    // The owner's bytes are the first and only ones: no request went out.
    EXPECT_EQ(destination.Received(), ping);
    EXPECT_EQ(upstream.Accepted(), 0);
    destination.Send({'o', 'k'});
    ASSERT_TRUE(Wait([&] { return rec.data.size() >= 2; }));
    EXPECT_EQ(rec.data, Bytes({'o', 'k'}));
}

// A socket class whose receive the test controls, like the bandwidth
// limiter's.
struct GatedSocket : TBufferedSocket {
    using TBufferedSocket::TBufferedSocket;
    // Static because the client creates the socket itself from the class it is given, so the test
    // has no object to set beforehand. The values are shared by the sockets of this class and have
    // to be set before each round.
    static inline bool allow = true;
    static inline int calls = 0;
    // Returning without the base call leaves the bytes in the system, as if nothing had been
    // received.
    void RecvBuffer() override {
        ++calls;
        if (allow) TBufferedSocket::RecvBuffer();
    }
};

TEST_F(SocksClientTest, ReplyIsReadThroughTheSocketsOwnRecvBuffer) {
    // When the socket declines, the grant is sent but stays unread, so the handshake must end at
    // its deadline of 1. A client that received around this override would connect in that round.
    for (bool allow : {true, false}) {
        SCOPED_TRACE(allow ? "receiving" : "declining");
        GatedSocket::allow = allow;
        GatedSocket::calls = 0;
        LoopbackPeer upstream(loop);
        Recorder rec;
        auto c = Chained(upstream, rec, 1);
        c->Open(net::SocketClassOf<GatedSocket>());
        ASSERT_TRUE(Wait([&] { return upstream.Received().size() >= kRequest.size(); }));
        upstream.Send(kGrant);
        ASSERT_TRUE(Wait([&] { return rec.Count("connect") + rec.Count("failed") > 0; }));
        EXPECT_GE(GatedSocket::calls, 1);
        if (allow) EXPECT_THAT(rec.events, ElementsAre("connect"));
        else EXPECT_THAT(rec.events, ElementsAre("timeout", "failed"));
    }
    // Static state outlives the test, so the default is put back.
    GatedSocket::allow = true;
}

TEST_F(SocksClientTest, ClosingDuringTheWaitCancelsTheHandshake) {
    struct Case {
        const char* name;
        Bytes unread;  // waiting in the system, not yet received, at the close
        bool direct;   // the socket's own Close instead of CloseConnection
    } cases[] = {
        {"CloseConnection", {}, false},
        {"socket Close", {}, true},
        {"CloseConnection, part of the reply unread", {0x00, 0x5A, 0x00}, false},
        {"CloseConnection, grant unread", kGrant, false},
        {"socket Close, grant and data unread", Concat(kGrant, Pattern(50, 9)), true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        LoopbackPeer upstream(loop);
        Recorder rec;
        auto c = Chained(upstream, rec, 1);
        OpenAndWaitForRequest(*c, upstream);
        if (!k.unread.empty()) {
            upstream.Send(k.unread);
            // Loopback delivers at once; bounded in case it does not.
            auto until = In(5000ms);
            // Polls without running the loop, on purpose: the bytes must be in the system but not
            // yet handled by the client when it is closed.
            while (c->Socket()->BytesAvailable() < k.unread.size() && std::chrono::steady_clock::now() < until) {
            }
            ASSERT_EQ(c->Socket()->BytesAvailable(), k.unread.size());
        }
        if (k.direct) c->Socket()->Close();
        else c->CloseConnection();
        // Closing the socket directly may leave the handshake flag set until the loop runs, so at
        // this point just the two together are ruled out. After the run below, the flag itself
        // must be clear.
        EXPECT_FALSE(c->Handshaking() && c->Socket()->Connected());
        // Lets queued read events and the deadline of 1 come due; neither may report anything for
        // a handshake the owner has ended.
        ASSERT_TRUE(RunPast(loop, 1500ms));
        EXPECT_TRUE(upstream.PeerClosed());
        EXPECT_FALSE(c->Handshaking());
        EXPECT_THAT(rec.events, IsEmpty());
        EXPECT_THAT(rec.data, IsEmpty());
    }
}

TEST_F(SocksClientTest, DestroyingDuringTheWaitIsSafe) {
    enum class How { Now, Deferred, WithGrantQueued };
    for (How how : {How::Now, How::Deferred, How::WithGrantQueued}) {
        SCOPED_TRACE(static_cast<int>(how));
        LoopbackPeer upstream(loop);
        Recorder rec;
        auto c = Chained(upstream, rec, 1);
        OpenAndWaitForRequest(*c, upstream);
        // The three ways differ in what is pending: a plain reset outside the loop, a deletion
        // handed over from a timer handler, and a reset with a grant sent but not yet handled by
        // the loop.
        if (how == How::Deferred) {
            // Freed from another handler, at the top of the loop.
            net::TSockCtrl* raw = c.release();
            // The handler takes over ownership through the raw pointer, wraps it again and passes
            // it to the loop.
            loop.AddTimer(0ms, false, [this, raw] { loop.DeferDelete(std::unique_ptr<net::Deferred>(raw)); });
        } else {
            if (how == How::WithGrantQueued) upstream.Send(kGrant);
            c.reset();
        }
        // Destruction must also close the connection, which the peer sees, while the owner's
        // handlers stay silent.
        ASSERT_TRUE(Wait([&] { return upstream.PeerClosed(); }));
        ASSERT_TRUE(RunPast(loop, 1500ms));
        EXPECT_THAT(rec.events, IsEmpty());
    }
}

TEST_F(SocksClientTest, OwnerMayFreeTheComponentWhenTold) {
    enum class End { Refused, Closed, Reset, Deadline };
    for (End end : {End::Refused, End::Closed, End::Reset, End::Deadline}) {
        SCOPED_TRACE(static_cast<int>(end));
        LoopbackPeer upstream(loop);
        Recorder rec;
        auto c = Chained(upstream, rec, 1);
        // The component is still inside its own handler here, so it is handed to the loop for
        // later deletion and not destroyed on the spot. The move leaves c null, and the wait below
        // uses that as its signal.
        rec.onFailed = [&] { loop.DeferDelete(std::move(c)); };
        OpenAndWaitForRequest(*c, upstream);
        // For End::Deadline none of the three lines applies, and silence lets the time-out of 1 do
        // the work.
        if (end == End::Refused) upstream.Send({0x00, 0x5B, 0, 0, 0, 0, 0, 0});
        if (end == End::Closed) upstream.Close();
        if (end == End::Reset) upstream.Reset();
        ASSERT_TRUE(Wait([&] { return c == nullptr; }));
        // The component is gone by now; a timer or message it had left behind would come due
        // during this run.
        ASSERT_TRUE(RunPast(loop, 1300ms));
        EXPECT_EQ(rec.Count("failed"), 1);
        EXPECT_EQ(rec.Count("connect"), 0);
    }
}

TEST_F(SocksClientTest, OtherConnectionsMoveWhileOneWaits) {
    LoopbackPeer silent(loop);
    Recorder rec;
    // The time-out of 30 is longer than the 10 s allowed for the echo rounds, so the waiting
    // client cannot end by its deadline in between.
    auto waiting = Chained(silent, rec, 30);
    OpenAndWaitForRequest(*waiting, silent);

    // An echo through a second buffered client, round by round.
    LoopbackPeer echo(loop, true);
    buffsock::TBinaryClient other(loop);
    other.SetAddress("127.0.0.1");
    other.SetPort(echo.PortText());
    const int kRounds = 20;
    const Bytes chunk = Pattern(512, 5);
    int rounds = 0;
    Bytes got;
    auto sendChunk = [&](net::TSocketBase* s) {
        auto* b = Buffered(s);
        b->Write(chunk.data(), static_cast<uint32_t>(chunk.size()));
        b->SendBuffer();
    };
    other.OnConnect = [&](net::TSockCtrl*, net::TSocketBase* s) {
        if (s->Connected()) sendChunk(s);
    };
    other.OnRead = [&](net::TSockCtrl*, net::TSocketBase* s) {
        auto* b = Buffered(s);
        uint8_t buf[1024];
        while (b->ReadCount() > 0) {
            int32_t n = b->Read(buf, sizeof buf);
            got.insert(got.end(), buf, buf + n);
        }
        // A round is complete when the whole chunk is back: 512 bytes for the first, 1024 for the
        // second, 10240 after 20. The next chunk goes out after that, so the total cannot jump
        // past the value compared, however the echo is split.
        if (got.size() == chunk.size() * static_cast<size_t>(rounds + 1)) {
            ++rounds;
            if (rounds < kRounds) sendChunk(s);
        }
    };
    other.Open(net::SocketClassOf<TBufferedSocket>());
    ASSERT_TRUE(loop.WaitUntil([&] { return rounds == kRounds; }, In(10000ms)));
    EXPECT_EQ(got.size(), chunk.size() * kRounds);
    EXPECT_TRUE(waiting->Handshaking());
    EXPECT_THAT(rec.events, IsEmpty());
}

// -------------------------------------------------------------- host names

TEST_F(SocksClientTest, UpstreamGivenByNameIsLookedUpWhileOthersHandshake) {
    vtest::TestResolver dns;
    dns.Add("upstream.test", {"127.0.0.1"});
    // Holding the name keeps the first client in its lookup until Release, so the order of the two
    // clients is set by the test and not by timing.
    dns.Hold("upstream.test");
    LoopbackPeer upstream(loop), other(loop);
    Recorder rec, otherRec;
    auto named = Chained(upstream, rec, 30);
    // With the lookup not done in place, Open returns while the name is still unresolved, which
    // Resolving() confirms below.
    named->LookupInPlace = false;
    std::vector<std::string> failures;
    named->OnOpenFailed = [&](net::TSockCtrl*, net::TSocketBase*, const net::ESockError& e) { failures.push_back(e.what()); };
    named->SetSocksAddress("upstream.test");
    Open(*named);
    EXPECT_TRUE(named->Resolving());

    // Another chained client gets through its handshake meanwhile.
    auto second = Chained(other, otherRec, 30);
    OpenAndWaitForRequest(*second, other);
    other.Send(kGrant);
    ASSERT_TRUE(Wait([&] { return otherRec.Count("connect") == 1; }));
    EXPECT_TRUE(named->Resolving());
    // No connection may be made before the name is known.
    EXPECT_EQ(upstream.Accepted(), 0);

    dns.Release("upstream.test");
    ASSERT_TRUE(Wait([&] { return upstream.Received().size() >= kRequest.size(); }));
    EXPECT_EQ(upstream.Received(), kRequest);
    upstream.Send(kGrant);
    ASSERT_TRUE(Wait([&] { return rec.Count("connect") == 1; }));
    EXPECT_TRUE(rec.connectedAtConnect);

    // A name that is not found fails as Open would have failed.
    Recorder lostRec;
    auto lost = Chained(upstream, lostRec, 30);
    lost->LookupInPlace = false;
    // Both clients report into the same list, so its single entry also shows that the first
    // client's open did not fail.
    lost->OnOpenFailed = named->OnOpenFailed;
    lost->SetSocksAddress("nowhere.test");
    Open(*lost);
    ASSERT_TRUE(Wait([&] { return !failures.empty(); }));
    // 11001 is the Winsock number for an unknown host. The error comes through OnOpenFailed, and
    // the recorder stays empty because no connection attempt followed.
    EXPECT_EQ(failures, (std::vector<std::string>{"Error 11001 (Host not found) finding address for host"}));
    EXPECT_THAT(lostRec.events, IsEmpty());
}

TEST_F(SocksClientTest, DestinationNameGoesToTheUpstreamAsSocks4a) {
    vtest::TestResolver dns;
    dns.Add("dest.test", {"127.1.2.3"});
    const std::string longName(255, 'n');
    auto socks4a = [](uint16_t port, const std::string& name) {
        Bytes b = {0x04, 0x01, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0, 0, 0, 1, 0};
        // Byte by byte: g++ 12 sees a bounds fault in an inlined insert that is none.
        for (char ch : name) b.push_back(static_cast<uint8_t>(ch));
        b.push_back(0);
        return b;
    };
    struct Case {
        bool socks4a;
        std::string address;
        Bytes request;
    } cases[] = {
        {true, "dest.test", socks4a(80, "dest.test")},
        {true, longName, socks4a(80, longName)},
        {true, "127.1.2.3", kRequest},   // an address stays SOCKS4
        {true, "127.1.515", kRequest},   // in any of its forms
        {false, "dest.test", kRequest},  // resolved here, as SOCKS4 needs
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.address.substr(0, 20) + (k.socks4a ? " 4a" : " 4"));
        LoopbackPeer upstream(loop);
        Recorder rec;
        auto c = Chained(upstream, rec, 30);
        c->SetSocks4A(k.socks4a);
        c->SetAddress(k.address);
        Open(*c);
        ASSERT_TRUE(Wait([&] { return upstream.Received().size() >= k.request.size(); }));
        ASSERT_TRUE(settler.Settle());
        EXPECT_EQ(upstream.Received(), k.request);
        EXPECT_EQ(dns.Asked("dest.test"), k.socks4a ? 0 : 1) << "a passed name is never resolved here";
        // Sending or resolving the name must not change the destination the owner has set.
        EXPECT_EQ(c->Address(), k.address);
        upstream.Send(kGrant);
        ASSERT_TRUE(Wait([&] { return rec.Count("connect") == 1; }));
        EXPECT_TRUE(rec.connectedAtConnect);
    }
}

}  // namespace

namespace {

// A BIND asks with CD 2; its first reply goes to OnBindListening and the
// handshake goes on; the second, in the same piece or later, is the grant
// and names the peer. Silence after the first is the BIND's own time-out.
TEST_F(SocksClientTest, BindPassesTheFirstReplyOnAndConnectsOnTheSecond) {
    // Differs from kRequest in the second byte alone, 2 for BIND in place of 1 for CONNECT.
    const Bytes bindRequest = {0x04, 0x02, 0x00, 0x50, 0x7F, 0x01, 0x02, 0x03, 0x00};
    const Bytes first = {0x00, 0x5A, 0x9C, 0x40, 0x7F, 0x00, 0x00, 0x01};
    const Bytes second = {0x00, 0x5A, 0xC3, 0x50, 0x7F, 0x01, 0x02, 0x03};
    for (bool together : {false, true}) {
        SCOPED_TRACE(together ? "both replies at once" : "one after the other");
        LoopbackPeer upstream(loop);
        Recorder rec;
        auto c = Chained(upstream, rec, 30);
        c->SetBind(true, 30);
        Bytes listening;
        c->OnBindListening = [&](net::TSockCtrl*, net::TSocketBase*, const uint8_t* reply) {
            // Copied because the comparison happens after the handler has returned.
            listening.assign(reply, reply + 8);
        };
        Open(*c);
        ASSERT_TRUE(Wait([&] { return upstream.Received().size() >= bindRequest.size(); }));
        EXPECT_EQ(upstream.Received(), bindRequest);
        if (together) {
            // Both replies and two bytes of data go out in one send of 18 bytes, so the client has
            // to split them itself and keep the data for the owner.
            upstream.Send(Concat(Concat(first, second), {'h', 'i'}));
        } else {
            upstream.Send(first);
            ASSERT_TRUE(Wait([&] { return !listening.empty(); }));
            ASSERT_TRUE(settler.Settle());
            // The first reply reaches OnBindListening alone; counting it as the grant would fire
            // OnConnect here.
            EXPECT_THAT(rec.events, IsEmpty());
            EXPECT_TRUE(c->Handshaking());
            upstream.Send(Concat(second, {'h', 'i'}));
        }
        ASSERT_TRUE(Wait([&] { return rec.Count("connect") > 0; }));
        EXPECT_EQ(listening, first);
        // BindPeer gives the six bytes after the reply's code: two of port, then four of address,
        // here C3 50 7F 01 02 03.
        EXPECT_EQ(Bytes(c->BindPeer(), c->BindPeer() + 6), Bytes(second.begin() + 2, second.end()));
        ASSERT_TRUE(Wait([&] { return rec.data.size() >= 2; }));
        EXPECT_EQ(rec.data, (Bytes{'h', 'i'}));
    }
    LoopbackPeer silent(loop);
    Recorder rec;
    auto c = Chained(silent, rec, 30);
    // The client's general time-out is 30 and the BIND's is 1, so a failure within the 5 s wait
    // can come just from the BIND's own limit.
    c->SetBind(true, 1);
    bool listening = false;
    c->OnBindListening = [&](net::TSockCtrl*, net::TSocketBase*, const uint8_t*) { listening = true; };
    Open(*c);
    ASSERT_TRUE(Wait([&] { return silent.Received().size() >= 9; }));
    silent.Send(first);
    ASSERT_TRUE(loop.WaitUntil([&] { return rec.Count("failed") > 0; }, In(5000ms)));
    EXPECT_TRUE(listening);
    EXPECT_THAT(rec.events, ElementsAre("timeout", "failed"));
}

}  // namespace
