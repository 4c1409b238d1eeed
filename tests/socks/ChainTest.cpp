// The client through a chain of upstreams of any kind, against scripted
// upstreams on loopback: the hops' handshakes in turn on one connection,
// each failure reported once with its text, and the source address.

#include "socks/SocksClient.h"

#include "net/SockError.h"
#include "tests/socks/LoopbackPeer.h"
#include "tests/support/TestResolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace sockstest;
using buffsock::TBufferedSocket;
using socks::TBinarySocksClient;
using socks::THop;
using socks::THopKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bool EndsWith(const Bytes& b, const Bytes& tail) {
    return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - static_cast<long>(tail.size()));
}

THop Hop(THopKind kind, const std::string& host, const std::string& port, std::string user = "",
         std::string password = "") {
    THop h;
    h.kind = kind;
    h.host = host;
    h.port = port;
    h.user = std::move(user);
    h.password = std::move(password);
    return h;
}

class ChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop.OnException = [this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                exceptions.push_back(x.what());
            }
        };
    }
    void TearDown() override { EXPECT_THAT(exceptions, IsEmpty()); }

    // A client for dest:port through hops, every event recorded.
    std::unique_ptr<TBinarySocksClient> Client(std::vector<THop> hops, const std::string& dest, const std::string& port,
                                               int32_t timeOut = 10) {
        auto c = std::make_unique<TBinarySocksClient>(loop);
        c->SetChain(std::move(hops));
        c->SetAddress(dest);
        c->SetPort(port);
        c->SetTimeOut(timeOut);
        c->OnConnect = [this](net::TSockCtrl*, net::TSocketBase* s) {
            events.push_back(s->Connected() ? "connect" : "connect failed");
        };
        c->OnSocksFailed = [this](net::TSockCtrl*, net::TSocketBase* s) {
            events.push_back("failed");
            openAtFailed = s->Handle() >= 0;
            lastError = s->LastError;
        };
        c->OnTimeOut = [this](net::TSockCtrl*, net::TSocketBase*) { events.push_back("timeout"); };
        c->OnDisconnect = [this](net::TSockCtrl*, net::TSocketBase*) { events.push_back("disconnect"); };
        c->OnRead = [this](net::TSockCtrl*, net::TSocketBase* s) {
            auto* b = dynamic_cast<TBufferedSocket*>(s);
            uint8_t buf[4096];
            while (b->ReadCount() > 0) {
                int32_t n = b->Read(buf, sizeof buf);
                read.insert(read.end(), buf, buf + n);
            }
        };
        return c;
    }
    void Open(TBinarySocksClient& c) { c.Open(net::SocketClassOf<TBufferedSocket>()); }
    bool Wait(const std::function<bool()>& pred) { return loop.WaitUntil(pred, In(5000ms)); }
    bool Received(LoopbackPeer& p, const Bytes& tail) {
        return Wait([&] { return EndsWith(p.Received(), tail); });
    }

    net::EventLoop loop;
    std::vector<std::string> exceptions;
    std::vector<std::string> events;
    Bytes read;
    bool openAtFailed = true;
    int lastError = 0;
    Settler settler{loop};
};

TEST_F(ChainTest, HopsRunInTurnOnOneConnectionAndNamesGoOnUnresolved) {
    // http://peer, then socks5h://proxyb.test:1080, to dest.test:80: the
    // peer plays both hops on the one connection.
    LoopbackPeer peer(loop);
    auto c = Client({Hop(THopKind::Http, "127.0.0.1", peer.PortText()), Hop(THopKind::Socks5h, "proxyb.test", "1080")},
                    "dest.test", "80");
    Open(*c);
    const Bytes connect = B("CONNECT proxyb.test:1080 HTTP/1.1\r\nHost: proxyb.test:1080\r\n\r\n");
    ASSERT_TRUE(Received(peer, connect));
    EXPECT_EQ(peer.Received(), connect);
    peer.Send(B("HTTP/1.1 200 Connection established\r\n\r\n"));
    ASSERT_TRUE(Received(peer, {5, 1, 0}));
    peer.Send({5, 0});
    // The address type is a domain: the name was not looked up here.
    const Bytes request = Bytes{5, 1, 0, 3, 9} + B("dest.test") + Bytes{0, 80};
    ASSERT_TRUE(Received(peer, request));
    EXPECT_EQ(peer.Received(), connect + Bytes({5, 1, 0}) + request);
    EXPECT_TRUE(c->Handshaking());
    EXPECT_THAT(events, IsEmpty());
    peer.Send(Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0, 1} + B("hello"));
    ASSERT_TRUE(Wait([&] { return read.size() >= 5; }));
    EXPECT_THAT(events, ElementsAre("connect"));
    EXPECT_EQ(read, B("hello"));
    EXPECT_FALSE(c->Handshaking());
    EXPECT_EQ(c->FailureText(), "");
    // The owner's handlers are back: its bytes go out and its reads come in.
    auto* b = dynamic_cast<TBufferedSocket*>(c->Socket());
    b->Write("ping", 4);
    b->SendBuffer();
    ASSERT_TRUE(Received(peer, B("ping")));
}

TEST_F(ChainTest, Socks5ResolvesTheNameHereAndSendsTheAddress) {
    vtest::TestResolver dns;
    dns.Add("dest.test", {"127.0.0.9"});
    LoopbackPeer peer(loop);
    auto c = Client({Hop(THopKind::Socks5, "127.0.0.1", peer.PortText(), "alice", "secret")}, "dest.test", "443");
    Open(*c);
    ASSERT_TRUE(Received(peer, {5, 2, 0, 2}));
    peer.Send({5, 2});
    const Bytes login = Bytes{1, 5} + B("alice") + Bytes{6} + B("secret");
    ASSERT_TRUE(Received(peer, login));
    peer.Send({1, 0});
    const Bytes request = {5, 1, 0, 1, 127, 0, 0, 9, 1, 187};
    ASSERT_TRUE(Received(peer, request));
    EXPECT_EQ(peer.Received(), Bytes({5, 2, 0, 2}) + login + request);
    peer.Send({5, 0, 0, 1, 127, 0, 0, 1, 0, 1});
    ASSERT_TRUE(Wait([&] { return !events.empty(); }));
    EXPECT_THAT(events, ElementsAre("connect"));
}

TEST_F(ChainTest, EveryFailureIsReportedOnceWithItsTextAndError) {
    struct Case {
        const char* name;
        std::vector<THopKind> kinds;  // every hop on the one scripted peer
        Bytes answer;                 // sent when the first request is in
        enum { Keep, Close, Reset } then;
        const char* text;
        int error;
        size_t hop;
    } cases[] = {
        {"login refused", {THopKind::Socks5}, {5, 2, 1, 1}, Case::Keep, "login refused", net::kErrAccess, 0},
        {"refused by the upstream", {THopKind::Socks5}, {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, Case::Keep,
         "refused: connection refused", net::kErrRefused, 0},
        {"refused and closed at once", {THopKind::Socks5}, {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, Case::Close,
         "refused: connection refused", net::kErrRefused, 0},
        {"407", {THopKind::Http}, B("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"), Case::Keep,
         "answered 407 Proxy Authentication Required", net::kErrAccess, 0},
        {"garbage", {THopKind::Http}, {5, 0}, Case::Keep, "not an HTTP reply", net::kErrRefused, 0},
        {"SOCKS4 answer to SOCKS5", {THopKind::Socks5}, {0, 90, 0, 0, 0, 0, 0, 0}, Case::Keep, "not a SOCKS5 reply",
         net::kErrRefused, 0},
        {"closed", {THopKind::Socks5}, {}, Case::Close, "closed the connection", net::kErrConnReset, 0},
        {"reset", {THopKind::Http}, {}, Case::Reset, "closed the connection", net::kErrConnReset, 0},
        {"closed in the middle of a reply", {THopKind::Http}, B("HTTP/1.1 200 OK\r\n"), Case::Close,
         "closed the connection", net::kErrConnReset, 0},
        {"second hop refuses", {THopKind::Http, THopKind::Socks4},
         B("HTTP/1.1 200 OK\r\n\r\n") + Bytes{0, 91, 0, 0, 0, 0, 0, 0}, Case::Keep,
         "refused: request rejected or failed", net::kErrRefused, 1},
        {"reply too long for the buffer", {THopKind::Http}, B("HTTP/1.1 200 OK\r\nX: " + std::string(2000, 'x')),
         Case::Keep, "answer too long", net::kErrRefused, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        events.clear();
        LoopbackPeer peer(loop);
        std::vector<THop> hops;
        for (THopKind kind : k.kinds) hops.push_back(Hop(kind, "127.0.0.1", peer.PortText(), "alice", "wrong"));
        auto c = Client(hops, "127.0.0.1", "80");
        Open(*c);
        ASSERT_TRUE(Wait([&] { return !peer.Received().empty(); }));
        if (!k.answer.empty()) peer.Send(k.answer);
        if (k.then == Case::Close) peer.Close();
        if (k.then == Case::Reset) peer.Reset();
        ASSERT_TRUE(Wait([&] { return !events.empty(); }));
        ASSERT_TRUE(settler.Settle());
        EXPECT_THAT(events, ElementsAre("failed"));
        EXPECT_EQ(c->FailureText(), k.text);
        EXPECT_EQ(c->FailureError(), k.error);
        EXPECT_EQ(lastError, k.error);
        EXPECT_EQ(c->FailedHop(), k.hop);
        EXPECT_FALSE(openAtFailed);
        EXPECT_FALSE(c->Handshaking());
    }
}

TEST_F(ChainTest, SilentUpstreamFailsAtTheDeadlineAsNoAnswer) {
    LoopbackPeer peer(loop);
    auto c = Client({Hop(THopKind::Http, "127.0.0.1", peer.PortText())}, "127.0.0.1", "80", 1);
    Open(*c);
    ASSERT_TRUE(Wait([&] { return !events.empty(); }));
    ASSERT_TRUE(settler.Settle());
    EXPECT_THAT(events, ElementsAre("timeout", "failed"));
    EXPECT_EQ(c->FailureText(), "no answer");
    EXPECT_EQ(c->FailureError(), net::kErrTimedOut);
}

TEST_F(ChainTest, TheDeadlineCoversTheWholeChain) {
    // Each hop answers, the last stays silent: one deadline for them all.
    LoopbackPeer peer(loop);
    auto c = Client({Hop(THopKind::Http, "127.0.0.1", peer.PortText()), Hop(THopKind::Http, "127.0.0.2", "3128")},
                    "127.0.0.1", "80", 1);
    Open(*c);
    ASSERT_TRUE(Wait([&] { return !peer.Received().empty(); }));
    peer.Send(B("HTTP/1.1 200 OK\r\n\r\n"));
    ASSERT_TRUE(Wait([&] { return !events.empty(); }));
    EXPECT_THAT(events, ElementsAre("timeout", "failed"));
    EXPECT_EQ(c->FailedHop(), 1u);
    EXPECT_EQ(c->FailureText(), "no answer");
}

TEST_F(ChainTest, GrantWithTheCloseBehindItStillTellsTheOwnerOfBoth) {
    LoopbackPeer peer(loop);
    auto c = Client({Hop(THopKind::Http, "127.0.0.1", peer.PortText())}, "127.0.0.1", "80");
    Open(*c);
    ASSERT_TRUE(Wait([&] { return !peer.Received().empty(); }));
    peer.Send(B("HTTP/1.1 200 OK\r\n\r\nbye"));
    peer.Close();
    ASSERT_TRUE(Wait([&] { return events.size() >= 2; }));
    ASSERT_TRUE(settler.Settle());
    EXPECT_THAT(events, ElementsAre("connect", "disconnect"));
    EXPECT_EQ(read, B("bye"));
}

TEST_F(ChainTest, OwnerMayFreeTheComponentWhenTold) {
    // Freed inside OnSocksFailed, and inside OnConnect with a close queued.
    struct Case {
        const char* name;
        Bytes answer;
        bool close;
    } cases[] = {{"failed", {5, 0}, false}, {"connected, closing", B("HTTP/1.1 200 OK\r\n\r\n"), true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        LoopbackPeer peer(loop);
        auto c = Client({Hop(THopKind::Http, "127.0.0.1", peer.PortText())}, "127.0.0.1", "80");
        bool told = false;
        c->OnSocksFailed = [&](net::TSockCtrl*, net::TSocketBase*) {
            told = true;
            c.reset();
        };
        c->OnConnect = [&](net::TSockCtrl*, net::TSocketBase*) {
            told = true;
            c.reset();
        };
        Open(*c);
        ASSERT_TRUE(Wait([&] { return !peer.Received().empty(); }));
        peer.Send(k.answer);
        if (k.close) peer.Close();
        ASSERT_TRUE(Wait([&] { return told; }));
        ASSERT_TRUE(settler.Settle());
        EXPECT_EQ(c, nullptr);
    }
}

TEST_F(ChainTest, FailedConnectToTheFirstHopComesToOnConnectWithItsText) {
    RefusingPort nobody;
    auto c = Client({Hop(THopKind::Socks5, "127.0.0.1", nobody.PortText())}, "127.0.0.1", "80");
    Open(*c);
    ASSERT_TRUE(Wait([&] { return !events.empty(); }));
    EXPECT_THAT(events, ElementsAre("connect failed"));
    EXPECT_THAT(c->FailureText(), StartsWith("cannot connect: "));
    EXPECT_EQ(c->FailureError(), net::kErrRefused);
}

TEST_F(ChainTest, SourceAddressIsWhereTheConnectionComesFrom) {
    struct Case {
        const char* name;
        const char* source;
        bool chained;
        const char* seen;
    } cases[] = {
        {"direct", "127.0.0.2", false, "127.0.0.2"},
        {"first hop", "127.0.0.3", true, "127.0.0.3"},
        {"other family skipped", "::1", false, "127.0.0.1"},
        {"none", "", false, "127.0.0.1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        events.clear();
        LoopbackPeer peer(loop);
        std::vector<THop> hops;
        if (k.chained) hops.push_back(Hop(THopKind::Http, "127.0.0.1", peer.PortText()));
        auto c = Client(hops, "127.0.0.1", peer.PortText());
        c->SetSourceAddress(k.source);
        Open(*c);
        ASSERT_TRUE(Wait([&] { return peer.Accepted() == 1 && (k.chained || !events.empty()); }));
        EXPECT_EQ(peer.PeerAddress(), k.seen);
        if (!k.chained) {
            EXPECT_THAT(events, ElementsAre("connect"));
        }
    }
}

TEST_F(ChainTest, SourceAddressThatIsNotLocalFailsTheConnect) {
    LoopbackPeer peer(loop);
    auto c = Client({}, "127.0.0.1", peer.PortText());
    // A documentation address, on no interface of this host.
    c->SetSourceAddress("192.0.2.1");
    EXPECT_THROW(Open(*c), net::ESockError);
    EXPECT_EQ(peer.Accepted(), 0);
}

}  // namespace
