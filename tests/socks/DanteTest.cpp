// The client against a real SOCKS4 server: Dante on loopback, started and
// stopped by the test.

#include "socks/SocksClient.h"

#include "support/Dante.h"
#include "tests/socks/LoopbackPeer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace sockstest;
using buffsock::TBufferedSocket;
using socks::TBinarySocksClient;
using ::testing::IsEmpty;
using testsupport::Dante;
using testsupport::kDanted;

// Runs the SOCKS client through a Dante process, once to a peer that echoes and once to a port
// that refuses. The fixture starts the server and collects exceptions from the event loop; each
// test then points a client at it with Setup, sets its handlers, opens it and runs the loop until
// a condition holds. The handlers record what happened in local variables, which the test compares
// afterwards.
class DanteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the server program the tests are skipped, not failed, so the suite also runs on
        // machines that lack it.
        if (::access(kDanted, X_OK) != 0) GTEST_SKIP() << kDanted << " is not installed (Debian package dante-server)";
        std::string why = dante.Start();
        ASSERT_TRUE(why.empty()) << why;
        // An exception raised in the loop is kept as text, so the test can run on and fail at its
        // end. An exception_ptr has to be rethrown to get at its message.
        loop.OnException = [this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                exceptions.push_back(x.what());
            }
        };
    }
    void TearDown() override { EXPECT_THAT(exceptions, IsEmpty()); }

    // Two addresses are set: the SOCKS pair is where the client connects, the other is the
    // destination it asks Dante for. Call it before Open.
    void Setup(TBinarySocksClient& c, const std::string& destPort) {
        c.SetUseSocks(true);
        c.SetSocksAddress("127.0.0.1");
        c.SetSocksPort(std::to_string(dante.Port()));
        c.SetAddress("127.0.0.1");
        c.SetPort(destPort);
        c.SetTimeOut(10);
    }

    Dante dante;
    net::EventLoop loop;
    std::vector<std::string> exceptions;
};

TEST_F(DanteTest, GrantedConnectionEchoesThroughDante) {
    LoopbackPeer echo(loop, true);
    TBinarySocksClient c(loop);
    Setup(c, echo.PortText());
    Bytes message(3000);
    // The values repeat only after 256 bytes, so lost, doubled or swapped pieces are likely to
    // show in the comparison.
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 13 + 1);
    bool connected = false;
    int failed = 0;
    Bytes got;
    // The write buffer holds 1024 bytes: the rest follows as it drains.
    size_t written = 0;
    // Writes as much as fits and remembers how far it got, so it can be called again at any time.
    // It does nothing when the buffer is full or the message is all written.
    auto feed = [&](TBufferedSocket* b) {
        size_t n = std::min<size_t>(message.size() - written, b->WriteSpace());
        if (n == 0) return;
        written += static_cast<size_t>(b->Write(message.data() + written, static_cast<uint32_t>(n)));
        b->SendBuffer();
    };
    c.OnConnect = [&](net::TSockCtrl*, net::TSocketBase* s) {
        connected = s->Connected();
        if (connected) feed(dynamic_cast<TBufferedSocket*>(s));
    };
    c.OnSocksFailed = [&](net::TSockCtrl*, net::TSocketBase*) { ++failed; };
    auto take = [&](buffsock::TBufferedSocketBase* s) {
        auto* b = dynamic_cast<TBufferedSocket*>(s);
        uint8_t buf[1024];
        while (b->ReadCount() > 0) {
            int32_t n = b->Read(buf, sizeof buf);
            got.insert(got.end(), buf, buf + n);
        }
    };
    // Both read events share one handler, which empties the buffer, so that a full buffer does not
    // hold up the rest of the echo.
    c.OnReadBufferFull = take;
    c.OnRead = [&](net::TSockCtrl*, net::TSocketBase* s) { take(dynamic_cast<TBufferedSocket*>(s)); };
    c.Open(net::SocketClassOf<TBufferedSocket>());
    // Waiting for either outcome ends the wait early on a refusal; the next check then fails with
    // Dante's log.
    ASSERT_TRUE(loop.WaitUntil([&] { return connected || failed > 0; }, In(10000ms))) << dante.Log();
    ASSERT_TRUE(connected) << dante.Log();
    auto* b = dynamic_cast<TBufferedSocket*>(c.Socket());
    ASSERT_TRUE(loop.WaitUntil(
        [&] {
            // The condition also does work: each time it is tested, it writes what now fits. The
            // 3000 bytes cannot go out in the one call made on connecting.
            feed(b);
            return got.size() >= message.size();
        },
        In(10000ms)))
        << "echoed " << got.size() << " of " << message.size();
    EXPECT_EQ(got, message);
    EXPECT_EQ(echo.Accepted(), 1);
    EXPECT_EQ(failed, 0);
}

TEST_F(DanteTest, RefusalByDanteIsReportedAsFailed) {
    RefusingPort nobody;
    TBinarySocksClient c(loop);
    Setup(c, nobody.PortText());
    int connects = 0, failed = 0, disconnects = 0, reads = 0;
    c.OnConnect = [&](net::TSockCtrl*, net::TSocketBase*) { ++connects; };
    c.OnSocksFailed = [&](net::TSockCtrl*, net::TSocketBase*) { ++failed; };
    c.OnDisconnect = [&](net::TSockCtrl*, net::TSocketBase*) { ++disconnects; };
    c.OnRead = [&](net::TSockCtrl*, net::TSocketBase*) { ++reads; };
    c.Open(net::SocketClassOf<TBufferedSocket>());
    ASSERT_TRUE(loop.WaitUntil([&] { return failed > 0; }, In(10000ms))) << dante.Log();
    // The counts are compared only after the loop has settled, so that a second failure report or
    // a late disconnect would be seen.
    Settler settler(loop);
    ASSERT_TRUE(settler.Settle());
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(connects, 0);
    // The connection to Dante itself did come about, but its end must be reported as a failure
    // only, not as a disconnect as well.
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(reads, 0);
    EXPECT_FALSE(c.Socket()->Connected());
    EXPECT_FALSE(c.Handshaking());
}

}  // namespace
