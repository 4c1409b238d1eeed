// With the system's own resolver and a name server that answers after 2 s:
// a stream between two other sockets goes on while a connection waits for
// its name, for the destination's name, for the upstream server's name and
// for the reverse lookup of admission. Runs in namespaces of its own (see
// tests/support/TestDns.h).
#include "socks/SocksClient.h"

#include "tests/socks/LoopbackPeer.h"
#include "tests/support/TestDns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <thread>

namespace {

using namespace sockstest;
using Clock = std::chrono::steady_clock;

const net::TSocketClass kBuffered = net::SocketClassOf<buffsock::TBufferedSocket>();
// How long the name server holds back an answer. ExpectStreamMovedWhileHeld also demands at least
// this gap, so a hold that was cut short fails the test instead of weakening it.
constexpr auto kSlow = std::chrono::milliseconds(2000);

// Opens a blocking connection from a chosen loopback address and returns the descriptor, which the
// caller must close, or -1 when the connect fails. The bind leaves the port at 0, so the system
// picks the source port. The listening socket's backlog completes the connect, so the loop need
// not be running.
int ConnectFrom(const char* source, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, source, &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The same structure now becomes the destination; the bind above has already used it as the
    // source.
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A sender thread writes 1 KiB every 2 ms into a socket that the loop's
// server reads; each read is stamped. Bounded in count and time.
class Stream {
public:
    // OnRead hands its socket to OnReadBufferFull, so both events drain the buffer through one
    // piece of code and each piece read gets its own time stamp. Port "0" lets the system choose,
    // which is why Start asks the server for PortNumber().
    explicit Stream(net::EventLoop& loop) : server(loop) {
        server.OnReadBufferFull = [this](buffsock::TBufferedSocketBase* base) {
            auto* b = static_cast<buffsock::TBufferedSocket*>(base);
            char buf[4096];
            int32_t n;
            while ((n = b->Read(buf, sizeof buf)) > 0) reads.emplace_back(Clock::now(), n);
        };
        server.OnRead = [this](net::TSockCtrl*, net::TSocketBase* s) {
            server.OnReadBufferFull(static_cast<buffsock::TBufferedSocketBase*>(s));
        };
        server.OnAccept = [this](net::TSockCtrl*, net::TSocketBase*) { ++accepts; };
        server.OnReject = [this](net::TSockCtrl*, net::TSocketBase*) { ++rejects; };
        server.SetAddress("127.0.0.1");
        server.SetPort("0");
        server.Listen(kBuffered);
    }
    // Destroying a std::thread that is still joinable ends the process, so the sender is joined
    // before the members go.
    ~Stream() { Stop(); }
    void Start(const char* source = "127.0.0.1") {
        fd_ = ConnectFrom(source, server.PortNumber());
        // Sending from its own thread keeps the data coming even when the loop stands still; a gap
        // in reads then points at the loop and not at the sender. 5000 rounds of 2 ms give at
        // least 10 s of traffic unless Stop or a send error ends it sooner.
        thread_ = std::thread([this] {
            char chunk[1024] = {};
            for (int i = 0; i < 5000 && !stop_; ++i) {
                if (::send(fd_, chunk, sizeof chunk, MSG_NOSIGNAL) < 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    // The order matters: the flag ends the sender, the join waits for it, and then the descriptor
    // is closed, so the thread cannot write to a closed or reused number. A second call finds
    // nothing to join and fd_ at -1, and does nothing.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Sums the bytes of reads stamped strictly inside the interval; a read exactly on either end
    // is not counted.
    long BytesBetween(Clock::time_point from, Clock::time_point to) const {
        long n = 0;
        for (const auto& [t, got] : reads)
            if (t > from && t < to) n += got;
        return n;
    }

    buffsock::TBinaryServer server;
    // Filled by the handlers on the loop's thread. The sender thread touches just fd_ and stop_,
    // so this needs no lock.
    std::vector<std::pair<Clock::time_point, int32_t>> reads;
    int accepts = 0, rejects = 0;

private:
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

class SlowDnsTest : public ::testing::Test {
protected:
    // Runs once for the suite, before the first fixture exists, so the outcome is kept in statics;
    // SetUp skips each test with the stored reason if it failed.
    static void SetUpTestSuite() { ready_ = vtest::TestDns::EnterOwnResolver(&why_); }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << why_;
        ASSERT_TRUE(dns.Ok());
        // An exception that leaves a handler is kept as text here and turned into a failure in
        // TearDown, after the test body has ended.
        loop.OnException = [this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                exceptions.push_back(x.what());
            }
        };
    }
    void TearDown() override {
        for (const auto& e : exceptions) ADD_FAILURE() << "escaped a handler: " << e;
    }
    bool Wait(const std::function<bool()>& pred, std::chrono::milliseconds ms = std::chrono::milliseconds(10000)) {
        return loop.WaitUntil(pred, In(ms));
    }
    // The stream moved in each half of the time the name server held the
    // answer back: a loop frozen by the lookup would move nothing then.
    void ExpectStreamMovedWhileHeld(const Stream& stream, const std::string& name) {
        // With a query asked at 0 ms and answered at 2000 ms, mid is 1000 ms, and each of the two
        // halves must hold some bytes. Checking the halves apart catches a loop that moved just at
        // the start or the end of the hold.
        auto t = dns.TimesOf(name);
        ASSERT_GE(t.queries, 1) << name;
        ASSERT_GE(t.answered - t.asked, kSlow);
        auto mid = t.asked + (t.answered - t.asked) / 2;
        EXPECT_GT(stream.BytesBetween(t.asked, mid), 0) << "first half of " << name;
        EXPECT_GT(stream.BytesBetween(mid, t.answered), 0) << "second half of " << name;
    }

    static bool ready_;
    static std::string why_;
    vtest::TestDns dns;
    net::EventLoop loop;
    std::vector<std::string> exceptions;
};
bool SlowDnsTest::ready_ = false;
std::string SlowDnsTest::why_;

TEST_F(SlowDnsTest, StreamGoesOnWhileADestinationNameResolves) {
    dns.Add("slow.vantrelo.test", "127.0.0.1", kSlow);
    Stream stream(loop);
    stream.Start();
    // The stream must be flowing before the lookup starts, or an empty first half could simply
    // mean a late start.
    ASSERT_TRUE(Wait([&] { return !stream.reads.empty(); }));
    socks::TBinarySocksClient c(loop);
    c.LookupInPlace = false;
    int connects = 0;
    // A good connect adds 1 and a failed one adds 100, so the single check for 1 rules out both a
    // failure and a repeat.
    c.OnConnect = [&](net::TSockCtrl*, net::TSocketBase* s) { connects += s->Connected() ? 1 : 100; };
    c.SetAddress("slow.vantrelo.test");
    // The slow name leads back to the stream's own server, so the connect has a listener to reach
    // once the answer comes.
    c.SetPort(std::to_string(stream.server.PortNumber()));
    c.Open(kBuffered);
    ASSERT_TRUE(Wait([&] { return connects > 0; }));
    EXPECT_EQ(connects, 1) << "served once the answer came";
    ExpectStreamMovedWhileHeld(stream, "slow.vantrelo.test");
}

TEST_F(SlowDnsTest, StreamGoesOnWhileTheUpstreamServersNameResolves) {
    dns.Add("upstream.vantrelo.test", "127.0.0.1", kSlow);
    Stream stream(loop);
    stream.Start();
    ASSERT_TRUE(Wait([&] { return !stream.reads.empty(); }));
    LoopbackPeer upstream(loop);
    socks::TBinarySocksClient c(loop);
    c.LookupInPlace = false;
    c.SetUseSocks(true);
    c.SetSocksAddress("upstream.vantrelo.test");
    c.SetSocksPort(upstream.PortText());
    c.SetSocks4A(true);
    c.SetAddress("dest.vantrelo.test");
    c.SetPort("80");
    c.Open(kBuffered);
    const std::string name = "dest.vantrelo.test";
    Bytes want(9 + name.size() + 1, 0);
    const uint8_t head[] = {4, 1, 0, 80, 0, 0, 0, 1, 0};
    std::copy(std::begin(head), std::end(head), want.begin());
    std::copy(name.begin(), name.end(), want.begin() + 9);
    ASSERT_TRUE(Wait([&] { return upstream.Received().size() >= want.size(); }));
    EXPECT_EQ(upstream.Received(), want);
    ExpectStreamMovedWhileHeld(stream, "upstream.vantrelo.test");
    EXPECT_EQ(dns.TimesOf(name).queries, 0) << "the destination's name is the upstream's to resolve";
}

TEST_F(SlowDnsTest, StreamGoesOnWhileAnotherClientsReverseLookupRuns) {
    // 127.0.0.1 is localhost in /etc/hosts; 127.0.0.9 asks the name server.
    dns.AddReverse("127.0.0.9", "localhost", kSlow);
    Stream stream(loop);
    // Admission depends on the client's host name, so each new connection needs a reverse lookup
    // before OnAccept or OnReject can fire.
    stream.server.Restriction = net::hrAccept;
    stream.server.RestrictedHosts = {"localhost"};
    stream.Start();
    ASSERT_TRUE(Wait([&] { return !stream.reads.empty(); }));
    int slow = ConnectFrom("127.0.0.9", stream.server.PortNumber());
    ASSERT_GE(slow, 0);
    // The count of 2 is the stream's own connection plus the slow one, which gets in after its
    // delayed answer.
    ASSERT_TRUE(Wait([&] { return stream.accepts == 2; }));
    EXPECT_EQ(stream.rejects, 0);
    // A reverse query asks for the address with its four numbers in opposite order, under
    // in-addr.arpa.
    ExpectStreamMovedWhileHeld(stream, "9.0.0.127.in-addr.arpa");
    ::close(slow);
}

}  // namespace
