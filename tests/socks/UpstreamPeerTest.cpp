// The client through real upstreams of every kind on loopback, each
// started by the test on a free port and stopped by its process id:
// microsocks (SOCKS5 with a login), tinyproxy (HTTP with Basic), Squid
// (HTTP), Dante (SOCKS5), and a chain of two.

#include "socks/SocksClient.h"

#include "loopback/Dante.h"
#include "net/SockError.h"
#include "tests/socks/LoopbackPeer.h"
#include "tests/socks/PeerProcess.h"
#include "tests/socks/UpstreamPeers.h"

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
using ::testing::IsEmpty;

constexpr const char* kMicrosocks = "/usr/bin/microsocks";
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
constexpr const char* kSquid = "/usr/sbin/squid";

// An empty user and password make a hop without a login, which is how the Squid and Dante tests
// and the first tinyproxy refusal call it.
THop Hop(THopKind kind, uint16_t port, std::string user = "", std::string password = "") {
    THop h;
    h.kind = kind;
    h.host = "127.0.0.1";
    h.port = std::to_string(port);
    h.user = std::move(user);
    h.password = std::move(password);
    return h;
}

// Callbacks that the loop runs write connected, failed and got, and the tests read them after a
// wait. Nothing resets these between clients, so a test that opens several must clear them itself.
// The clients' callbacks capture this fixture, and each client is a local of the test body, so it
// is gone before the loop and the counters are.
class UpstreamPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler receives only an exception_ptr, so it rethrows to get at the text. TearDown
        // then fails the test for anything recorded here, even if its own checks passed.
        loop.OnException = [this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                exceptions.push_back(x.what());
            }
        };
    }
    void TearDown() override { EXPECT_THAT(exceptions, IsEmpty()); }

    // Returns a configured client that is not yet open. The hops are the proxies in the order
    // given; dest is the final target behind the last of them.
    std::unique_ptr<TBinarySocksClient> Client(std::vector<THop> hops, LoopbackPeer& dest) {
        auto c = std::make_unique<TBinarySocksClient>(loop);
        c->SetChain(std::move(hops));
        c->SetAddress("127.0.0.1");
        c->SetPort(dest.PortText());
        // Longer than the 10 s that Handshake waits, so a silent upstream shows up as a failed
        // wait and not as a failure reported by the client.
        c->SetTimeOut(30);
        // An OnConnect with an unconnected socket gives -1: that ends the wait in Handshake, yet
        // still fails Relay's check for 1.
        c->OnConnect = [this](net::TSockCtrl*, net::TSocketBase* s) { connected = s->Connected() ? 1 : -1; };
        c->OnSocksFailed = [this](net::TSockCtrl*, net::TSocketBase*) { ++failed; };
        // Reads until the socket's buffer is empty, at most 4096 bytes at a time, so 10000 waiting
        // bytes take at least three reads. Both read events share it, and everything lands in got
        // in order of arrival.
        auto take = [this](buffsock::TBufferedSocketBase* s) {
            auto* b = dynamic_cast<TBufferedSocket*>(s);
            uint8_t buf[4096];
            while (b->ReadCount() > 0) {
                int32_t n = b->Read(buf, sizeof buf);
                got.insert(got.end(), buf, buf + n);
            }
        };
        c->OnReadBufferFull = take;
        c->OnRead = [take](net::TSockCtrl*, net::TSocketBase* s) { take(dynamic_cast<TBufferedSocket*>(s)); };
        return c;
    }

    // Opens c and waits for its grant or failure.
    bool Handshake(TBinarySocksClient& c) {
        c.Open(net::SocketClassOf<TBufferedSocket>());
        // True means only that an outcome arrived, not that it was a grant; callers look at
        // connected or failed next. Leftover values from an earlier client would end this wait at
        // once.
        return loop.WaitUntil([&] { return connected != 0 || failed > 0; }, In(10000ms));
    }

    // size bytes to the destination, which must see exactly them, and a
    // reply back; then the client's close reaches the destination.
    void Relay(TBinarySocksClient& c, LoopbackPeer& dest, size_t size, const std::string& log) {
        // A failed ASSERT returns from Relay alone, and the calling test carries on after it.
        ASSERT_TRUE(Handshake(c)) << log;
        ASSERT_EQ(connected, 1) << c.FailureText() << "\n" << log;
        Bytes message(size);
        // i * 31 repeats every 256 bytes, so the block number is added to tell the 4096-byte
        // blocks apart: byte 0 is 0, byte 1 is 31, and byte 4096 is 1 where it would otherwise be
        // 0 again. The largest message, 1 MiB, has 256 blocks with offsets 0 to 255, so a lost or
        // swapped block cannot go unnoticed.
        for (size_t i = 0; i < size; ++i) message[i] = static_cast<uint8_t>(i * 31 + i / 4096);
        auto* b = dynamic_cast<TBufferedSocket*>(c.Socket());
        size_t written = 0;
        // The write buffer holds a little: the rest follows as it drains.
        auto feed = [&] {
            // Offers no more than the free space and advances by what Write reports. Once the
            // whole message is written n stays 0, but SendBuffer still runs on each look of the
            // wait.
            size_t n = std::min<size_t>(message.size() - written, b->WriteSpace());
            if (n > 0) written += static_cast<size_t>(b->Write(message.data() + written, static_cast<uint32_t>(n)));
            b->SendBuffer();
        };
        ASSERT_TRUE(loop.WaitUntil(
            [&] {
                feed();
                // With >= a surplus byte ends the wait too, and the comparison below then fails at
                // once instead of after 20 s.
                return dest.Received().size() >= message.size();
            },
            In(20000ms)))
            << "relayed " << dest.Received().size() << " of " << size;
        EXPECT_TRUE(dest.Received() == message) << "the bytes differ";
        const Bytes reply = {'d', 'o', 'n', 'e'};
        dest.Send(reply);
        ASSERT_TRUE(loop.WaitUntil([&] { return got.size() >= reply.size(); }, In(10000ms)));
        EXPECT_EQ(got, reply);
        c.CloseConnection();
        ASSERT_TRUE(loop.WaitUntil([&] { return dest.PeerClosed(); }, In(10000ms)));
        // Checked again after the close, so bytes that trail in behind the message are caught as
        // well.
        EXPECT_EQ(dest.Received().size(), size);
        EXPECT_EQ(dest.Accepted(), 1);
    }

    net::EventLoop loop;
    std::vector<std::string> exceptions;
    int connected = 0;
    int failed = 0;
    Bytes got;
};

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself and before the peer is started. The message takes the variable's name, as in "squid is
// not installed".
#define SKIP_WITHOUT(peer) \
    if (!(peer).Installed()) GTEST_SKIP() << #peer << " is not installed"

TEST_F(UpstreamPeerTest, MicrosocksRefusesAWrongPasswordAsLoginRefused) {
    PeerProcess microsocks(kMicrosocks);
    SKIP_WITHOUT(microsocks);
    ASSERT_EQ(StartMicrosocks(microsocks), "");
    LoopbackPeer dest(loop);
    auto c = Client({Hop(THopKind::Socks5, microsocks.Port(), "alice", "wrong")}, dest);
    // The deadline is 30 s: the refusal, not the deadline, ends this.
    ASSERT_TRUE(Handshake(*c)) << microsocks.Log();
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(c->FailureText(), "login refused");
    EXPECT_EQ(c->FailureError(), net::kErrAccess);
    // The destination listens throughout, so a count of zero shows that the attempt ended at the
    // proxy.
    EXPECT_EQ(dest.Accepted(), 0);
}

TEST_F(UpstreamPeerTest, MicrosocksWithTheRightPasswordRelaysOneMiBExactly) {
    PeerProcess microsocks(kMicrosocks);
    SKIP_WITHOUT(microsocks);
    ASSERT_EQ(StartMicrosocks(microsocks), "");
    LoopbackPeer dest(loop);
    auto c = Client({Hop(THopKind::Socks5, microsocks.Port(), "alice", "secret")}, dest);
    Relay(*c, dest, 1 << 20, microsocks.Log());
}

// Both refused clients and the accepted one share one destination. Relay expects exactly one
// accepted connection there, which also proves that the refused ones never got through.
TEST_F(UpstreamPeerTest, TinyproxyWithBasicLogin) {
    PeerProcess tinyproxy(kTinyproxy);
    SKIP_WITHOUT(tinyproxy);
    ASSERT_EQ(StartTinyproxy(tinyproxy, "alice", "secret"), "");
    LoopbackPeer dest(loop);
    // No login, and a wrong one: tinyproxy answers each its own way.
    struct Refusal {
        // nullptr stands for a hop with no login at all, as opposed to a wrong password.
        const char* password;
        const char* text;
    } refusals[] = {{nullptr, "answered 407 Proxy Authentication Required"}, {"wrong", "answered 401 Unauthorized"}};
    for (const auto& k : refusals) {
        SCOPED_TRACE(k.text);
        // Without this the second round's Handshake would return on the first round's failure,
        // before its own client had an answer.
        failed = 0;
        auto c = k.password ? Client({Hop(THopKind::Http, tinyproxy.Port(), "alice", k.password)}, dest)
                            : Client({Hop(THopKind::Http, tinyproxy.Port())}, dest);
        ASSERT_TRUE(Handshake(*c)) << tinyproxy.Log("tinyproxy.log");
        EXPECT_EQ(failed, 1);
        EXPECT_EQ(c->FailureText(), k.text);
        EXPECT_EQ(c->FailureError(), net::kErrAccess);
    }
    // A count left from the refusals would end Relay's handshake early, with connected still 0.
    failed = 0;
    auto c = Client({Hop(THopKind::Http, tinyproxy.Port(), "alice", "secret")}, dest);
    Relay(*c, dest, 64 << 10, tinyproxy.Log("tinyproxy.log"));
}

TEST_F(UpstreamPeerTest, SquidWithoutLogin) {
    PeerProcess squid(kSquid);
    SKIP_WITHOUT(squid);
    ASSERT_EQ(StartSquid(squid), "");
    LoopbackPeer dest(loop);
    auto c = Client({Hop(THopKind::Http, squid.Port())}, dest);
    Relay(*c, dest, 64 << 10, squid.Log("cache.log"));
}

// The first hop's target is the second proxy, and only the second is asked for the destination.
// Each hop carries its own login.
TEST_F(UpstreamPeerTest, ChainOfMicrosocksThenTinyproxy) {
    PeerProcess microsocks(kMicrosocks);
    PeerProcess tinyproxy(kTinyproxy);
    SKIP_WITHOUT(microsocks);
    SKIP_WITHOUT(tinyproxy);
    ASSERT_EQ(StartMicrosocks(microsocks), "");
    ASSERT_EQ(StartTinyproxy(tinyproxy, "alice", "secret"), "");
    LoopbackPeer dest(loop);
    auto c = Client({Hop(THopKind::Socks5, microsocks.Port(), "alice", "secret"),
                     Hop(THopKind::Http, tinyproxy.Port(), "alice", "secret")},
                    dest);
    Relay(*c, dest, 64 << 10, tinyproxy.Log("tinyproxy.log"));
    // The destination was reached from tinyproxy, which was reached
    // through microsocks: tinyproxy's log names the CONNECT.
    EXPECT_THAT(tinyproxy.Log("tinyproxy.log"), ::testing::HasSubstr("CONNECT 127.0.0.1:" + dest.PortText()));
}

TEST_F(UpstreamPeerTest, DanteAsSocks5Upstream) {
    PeerProcess dante(loopback::kDanted);
    SKIP_WITHOUT(dante);
    ASSERT_EQ(StartDante5(dante), "");
    LoopbackPeer dest(loop);
    auto c = Client({Hop(THopKind::Socks5, dante.Port())}, dest);
    Relay(*c, dest, 64 << 10, dante.Log("danted.log"));
}

}  // namespace
