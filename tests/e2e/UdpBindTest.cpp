// UDP ASSOCIATE and BIND through the real program: real clients (PySocks,
// Dante's socksify around socat and ftp), raw exchanges byte by byte, what
// strangers and malformed datagrams get, a bounded flood, the control
// connection's end, a wait that times out, and the descriptors after each.
#include "e2e/Harness.h"
#include "support/Dante.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {
namespace {

std::string Port16(uint16_t p) { return B({p >> 8, p & 0xff}); }
uint16_t PortAt(const std::string& s, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}
std::string HexOf(const std::string& s) { return Hex(Reply(s.begin(), s.end())); }
std::string Udp4(uint16_t port) { return B({0, 0, 0, 1, 127, 0, 0, 1}) + Port16(port); }
std::string Udp6(uint16_t port) {
    return B({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + Port16(port);
}

// A connection to the proxy that has said SOCKS5 hello and sent request;
// reply gets the reply (10 bytes for an IPv4 one).
Fd Socks5(uint16_t proxyPort, const std::string& request, std::string& reply) {
    Fd c = Connect(proxyPort);
    if (!c || !SendAll(c.Get(), B({5, 1, 0}) + request) || RecvExactly(c.Get(), 2) != B({5, 0})) return Fd();
    reply = RecvExactly(c.Get(), 10);
    return c;
}

// A UDP socket on 127.0.0.1 with a receive time-out.
struct UdpPeer {
    Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    uint16_t port = 0;
    UdpPeer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        SetIoTimeout(fd.Get(), 5s);
    }
    bool SendTo(uint16_t to, const std::string& d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        return ::sendto(fd.Get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(d.size());
    }
    // The next datagram, or nullopt after the time-out.
    std::optional<std::string> Recv(std::chrono::milliseconds within = 5s) const {
        SetIoTimeout(fd.Get(), within);
        std::string buf(70000, '\0');
        ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
};

// Whether a UDP port on 127.0.0.1 is closed: a connected socket's datagram
// there comes back as a refusal.
bool UdpPortClosed(uint16_t port) {
    UdpPeer p;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(p.fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ::send(p.fd.Get(), "x", 1, 0);
    SetIoTimeout(p.fd.Get(), 200ms);
    char c;
    return ::recv(p.fd.Get(), &c, 1, 0) < 0 && errno == ECONNREFUSED;
}

bool TcpPortClosed(uint16_t port) {
    Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::connect(c.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
}

// A TCP connection from a chosen source address and port (0: any).
Fd ConnectFrom(const char* from, uint16_t fromPort, uint16_t to) {
    Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(c.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(fromPort);
    ::inet_pton(AF_INET, from, &a.sin_addr);
    if (::bind(c.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    a.sin_port = htons(to);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    SetIoTimeout(c.Get(), kIoTimeout);
    return c;
}

uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The proxy with both commands, and its descriptors at rest.
class UdpBind : public ::testing::Test {
protected:
    // A proxy started anew: the one before ends first.
    void Start(std::vector<std::string> more = {}, std::vector<std::string> launcher = {}) {
        proxy_.reset();
        std::vector<std::string> sw = {"-P0", "-GO", "-SOCKS5", "-UDP", "-BIND"};
        sw.insert(sw.end(), more.begin(), more.end());
        proxy_ = std::make_unique<Proxy>(sw, launcher);
        port_ = proxy_->WaitListening();
        ASSERT_NE(port_, 0);
        baseFds_ = FdCountOf(proxy_->Pid());
    }
    // On a relay path, with more switches after its own.
    void StartOn(const RelayPath& path, std::vector<std::string> more = {}) {
        more.insert(more.begin(), path.switches.begin(), path.switches.end());
        Start(std::move(more));
    }
    // Every case leaves the proxy with the descriptors it had at rest.
    void ExpectFdsBack() {
        EXPECT_TRUE(WaitUntil([&] { return FdCountOf(proxy_->Pid()) == baseFds_; }, 10s))
            << FdCountOf(proxy_->Pid()) << " descriptors, " << baseFds_ << " at rest";
    }
    // An association for the client at 127.0.0.1, port given or 0.
    Fd Associate(uint16_t clientPort, uint16_t& udpPort) {
        std::string reply;
        Fd c = Socks5(port_, B({5, 3, 0, 1, 0, 0, 0, 0}) + Port16(clientPort), reply);
        EXPECT_EQ(HexOf(reply.substr(0, 8)), HexOf(B({5, 0, 0, 1, 127, 0, 0, 1}))) << HexOf(reply);
        udpPort = reply.size() == 10 ? PortAt(reply, 8) : 0;
        return c;
    }
    std::unique_ptr<Proxy> proxy_;
    uint16_t port_ = 0;
    int baseFds_ = -1;
};

TEST_F(UdpBind, PySocksGetsEveryDatagramBackIntactOverIPv4AndIPv6) {
    Start();
    UdpEcho echo4, echo6(true);
    ASSERT_NE(echo4.Port(), 0);
    ASSERT_NE(echo6.Port(), 0);
    const std::string script =
        "import socks, socket, random\n"
        "random.seed(7)\n"
        "for addr, port in (('127.0.0.1', " + std::to_string(echo4.Port()) + "), ('::1', " +
        std::to_string(echo6.Port()) + ")):\n"
        "    s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "    s.settimeout(10)\n"
        "    s.set_proxy(socks.SOCKS5, '127.0.0.1', " + std::to_string(port_) + ")\n"
        "    ok = 0\n"
        "    sizes = (1, 2, 100, 1400, 8000, 30000, 65000)\n"
        "    for n in sizes:\n"
        "        d = bytes(random.getrandbits(8) for _ in range(n))\n"
        "        s.sendto(d, (addr, port))\n"
        "        got, src = s.recvfrom(70000)\n"
        "        ok += got == d and src[1] == port\n"
        "    print(addr, ok, len(sizes))\n"
        "    s.close()\n";
    ToolResult py = RunTool({"/usr/bin/python3", "-c", script}, "", 60s);
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "127.0.0.1 7 7\n::1 7 7\n");
    ExpectFdsBack();
}

// A datagram goes out without its header and comes back with its source's;
// nothing else the association's port gets is sent on, and the closing
// log line counts what was dropped.
TEST_F(UdpBind, OnlyTheClientsWellFormedDatagramsGoOut) {
    char tmpl[] = "/tmp/vantrelo-udp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string log = std::string(tmpl) + "/udp.log";
    Start({"-LOG" + log});
    UdpEcho echo;
    UdpPeer client, stranger;
    uint16_t udp = 0;
    {
        Fd control = Associate(0, udp);
        ASSERT_NE(udp, 0);
        // The first datagram names the client's port.
        ASSERT_TRUE(client.SendTo(udp, Udp4(echo.Port()) + "first"));
        EXPECT_EQ(client.Recv(), Udp4(echo.Port()) + "first");
        const struct {
            const char* name;
            const UdpPeer* from;
            std::string datagram;
        } dropped[] = {
            {"from a stranger", &stranger, Udp4(echo.Port()) + "stranger"},
            {"a fragment", &client, B({0, 0, 1, 1, 127, 0, 0, 1}) + Port16(echo.Port()) + "frag"},
            {"truncated", &client, B({0, 0, 0, 1, 127, 0})},
            {"unknown address type", &client, B({0, 0, 0, 9, 127, 0, 0, 1}) + Port16(echo.Port()) + "x"},
            {"an empty name", &client, B({0, 0, 0, 3, 0}) + Port16(echo.Port()) + "x"},
            {"to 0.0.0.0", &client, B({0, 0, 0, 1, 0, 0, 0, 0}) + Port16(echo.Port()) + "x"},
            {"to multicast", &client, B({0, 0, 0, 1, 224, 0, 0, 1}) + Port16(echo.Port()) + "x"},
            {"to port 0", &client, B({0, 0, 0, 1, 127, 0, 0, 1, 0, 0}) + "x"},
        };
        for (const auto& d : dropped) EXPECT_TRUE(d.from->SendTo(udp, d.datagram)) << d.name;
        // Datagrams on loopback keep their order: the last one back means
        // none of those before it went out.
        ASSERT_TRUE(client.SendTo(udp, Udp4(echo.Port()) + "last"));
        EXPECT_EQ(client.Recv(), Udp4(echo.Port()) + "last");
        EXPECT_EQ(echo.Received(), 2u);
        EXPECT_FALSE(stranger.Recv(200ms));
        // An answer comes from its own source, IPv4 or IPv6, in its header.
        UdpEcho echo6(true);
        ASSERT_TRUE(client.SendTo(udp, Udp6(echo6.Port()) + "six"));
        EXPECT_EQ(client.Recv(), Udp6(echo6.Port()) + "six");
    }
    // The descriptors back first: a probe of the port that reached the
    // association before its end would be one more datagram dropped.
    ExpectFdsBack();
    EXPECT_TRUE(UdpPortClosed(udp));
    proxy_->Terminate();
    const std::string text = ReadAll(log);
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(client.port) + " to 127.0.0.1:" + std::to_string(echo.Port()) +
                        " - first\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(echo.Port()) + " to 127.0.0.1:" + std::to_string(client.port) +
                        " - last\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("**UDP closed, 8 dropped**"), std::string::npos) << text;
    std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

// -DENY holds for datagrams: those to a denied address, in any spelling,
// are dropped and counted, and the association goes on for the others.
TEST_F(UdpBind, DatagramsToADeniedAddressAreDropped) {
    char tmpl[] = "/tmp/vantrelo-udp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string log = std::string(tmpl) + "/udp.log";
    Start({"-DENY127.0.0.1", "-LOG" + log});
    UdpEcho denied, allowed(true);
    ASSERT_NE(denied.Port(), 0);
    ASSERT_NE(allowed.Port(), 0);
    UdpPeer client;
    {
        uint16_t udp = 0;
        Fd control = Associate(0, udp);
        ASSERT_NE(udp, 0);
        const struct {
            const char* name;
            std::string header;
        } dropped[] = {
            {"dotted", Udp4(denied.Port())},
            {"mapped", B({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}) + Port16(denied.Port())},
            {"a numeric name", B({0, 0, 0, 3, 9}) + "127.0.0.1" + Port16(denied.Port())},
        };
        // The first one names the client's port, denied or not.
        for (const auto& d : dropped) EXPECT_TRUE(client.SendTo(udp, d.header + d.name)) << d.name;
        // In order on loopback: the allowed one back means those before
        // it were handled.
        ASSERT_TRUE(client.SendTo(udp, Udp6(allowed.Port()) + "allowed"));
        EXPECT_EQ(client.Recv(), Udp6(allowed.Port()) + "allowed");
        EXPECT_EQ(denied.Received(), 0u);
        EXPECT_EQ(allowed.Received(), 1u);
        EXPECT_FALSE(client.Recv(200ms));
    }
    ExpectFdsBack();
    proxy_->Terminate();
    const std::string text = ReadAll(log);
    EXPECT_NE(text.find("**UDP closed, 3 dropped**"), std::string::npos) << text;
    std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

// The value of one series in a scrape of the metrics port, or -1.
double Metric(uint16_t port, const std::string& series) {
    std::istringstream in(HttpBodyOf(HttpGet(port, "/metrics")));
    std::string line;
    while (std::getline(in, line))
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
            return std::stod(line.substr(series.size() + 1));
    return -1;
}

// The series' value once it is want, or its last value after a while: with
// worker loops the counts reach the scrape a moment later.
double AwaitMetric(uint16_t port, const std::string& series, double want) {
    double v = -1;
    WaitUntil([&] { return (v = Metric(port, series)) == want; }, 10s);
    return v;
}

// An association's reply is a granted request, and its datagrams' bytes are
// relayed bytes, as the table counts them.
TEST_F(UdpBind, MetricsCountTheAssociationAndItsDatagramBytes) {
    const uint16_t mport = FreePort();
    Start({"-METRICS127.0.0.1:" + std::to_string(mport)});
    UdpEcho echo;
    UdpPeer client;
    uint16_t udp = 0;
    Fd control = Associate(0, udp);
    ASSERT_NE(udp, 0);
    const std::string data(1000, 'u');
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.SendTo(udp, Udp4(echo.Port()) + data));
        EXPECT_EQ(client.Recv(), Udp4(echo.Port()) + data);
    }
    EXPECT_EQ(AwaitMetric(mport, "vantrelo_requests_total{result=\"granted\"}", 1), 1);
    EXPECT_EQ(AwaitMetric(mport, "vantrelo_relayed_bytes_total{direction=\"to_destination\"}", 3 * data.size()), 3 * data.size());
    EXPECT_EQ(AwaitMetric(mport, "vantrelo_relayed_bytes_total{direction=\"to_client\"}", 3 * data.size()), 3 * data.size());
    control.Reset();
    ASSERT_TRUE(WaitUntil([&] { return UdpPortClosed(udp); }, 10s));
    ExpectFdsBack();
}

// A BIND's results count as a CONNECT's: its peer connecting is granted, a
// wait that times out failed, a peer that -DENY holds refused.
TEST_F(UdpBind, MetricsCountTheResultsOfBinds) {
    const uint16_t mport = FreePort();
    Start({"-METRICS127.0.0.1:" + std::to_string(mport), "-DENY127.0.0.2", "-WAITBIND1"});
    {
        std::string first;
        Fd c = Socks5(port_, B({5, 2, 0, 1, 127, 0, 0, 1, 0, 0}), first);
        ASSERT_EQ(first.size(), 10u);
        EXPECT_EQ(HexOf(RecvExactly(c.Get(), 2)), HexOf(B({5, 6})));
    }
    {
        std::string reply;
        Fd c = Socks5(port_, B({5, 2, 0, 1, 127, 0, 0, 2, 0, 0}), reply);
        EXPECT_EQ(HexOf(reply.substr(0, 2)), HexOf(B({5, 2})));
    }
    {
        std::string first;
        Fd c = Socks5(port_, B({5, 2, 0, 1, 127, 0, 0, 1, 0, 0}), first);
        ASSERT_EQ(first.size(), 10u);
        Fd peer = ConnectFrom("127.0.0.1", 0, PortAt(first, 8));
        EXPECT_EQ(HexOf(RecvExactly(c.Get(), 2)), HexOf(B({5, 0})));
    }
    EXPECT_TRUE(WaitUntil([&] { return Metric(mport, "vantrelo_connections_active") == 0; }, 10s));
    EXPECT_EQ(AwaitMetric(mport, "vantrelo_requests_total{result=\"granted\"}", 1), 1);
    EXPECT_EQ(AwaitMetric(mport, "vantrelo_requests_total{result=\"failed\"}", 1), 1);
    EXPECT_EQ(AwaitMetric(mport, "vantrelo_requests_total{result=\"refused\"}", 1), 1);
    ExpectFdsBack();
}

// A destination name is looked up beside the loop; datagrams sent while the
// lookup runs wait for it, and come back with the header of the address
// the name stood for.
TEST_F(UdpBind, DatagramsToANameWaitForItsLookup) {
    Start();
    // localhost may stand for either family: an echo on both, one port.
    std::unique_ptr<UdpEcho> echo4, echo6;
    for (int i = 0; i < 20 && !echo6; ++i) {
        echo4 = std::make_unique<UdpEcho>();
        auto six = std::make_unique<UdpEcho>(true, echo4->Port());
        if (six->Port() != 0) echo6 = std::move(six);
    }
    ASSERT_TRUE(echo6);
    const uint16_t port = echo4->Port();
    UdpPeer client;
    uint16_t udp = 0;
    Fd control = Associate(0, udp);
    const std::string name = B({0, 0, 0, 3, 9}) + "localhost" + Port16(port);
    for (const char* d : {"one", "two", "three"}) ASSERT_TRUE(client.SendTo(udp, name + d));
    for (const char* d : {"one", "two", "three"}) {
        auto got = client.Recv();
        ASSERT_TRUE(got) << d;
        EXPECT_TRUE(*got == Udp4(port) + d || *got == Udp6(port) + d) << HexOf(*got);
    }
    EXPECT_EQ(echo4->Received() + echo6->Received(), 3u);
}

// A request that names the client's port admits that port only, from the
// first datagram on.
TEST_F(UdpBind, TheNamedPortIsTheOnlyClient) {
    Start();
    UdpEcho echo;
    UdpPeer client, other;
    uint16_t udp = 0;
    Fd control = Associate(client.port, udp);
    ASSERT_TRUE(other.SendTo(udp, Udp4(echo.Port()) + "other"));
    ASSERT_TRUE(client.SendTo(udp, Udp4(echo.Port()) + "mine"));
    EXPECT_EQ(client.Recv(), Udp4(echo.Port()) + "mine");
    EXPECT_EQ(echo.Received(), 1u);
    EXPECT_FALSE(other.Recv(200ms));
}

// The association's sockets close with its control connection, whether it
// ends in order or by a reset; nothing of it is left.
TEST_F(UdpBind, TheControlConnectionsEndEndsTheAssociationAtOnce) {
    Start();
    UdpEcho echo;
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        UdpPeer client;
        uint16_t udp = 0;
        Fd control = Associate(0, udp);
        ASSERT_TRUE(client.SendTo(udp, Udp4(echo.Port()) + "x"));
        ASSERT_TRUE(client.Recv());
        if (reset) ResetClose(control);
        else control.Reset();
        EXPECT_TRUE(WaitUntil([&] { return UdpPortClosed(udp); }, 10s));
        ExpectFdsBack();
    }
}

// Datagrams as fast as a client can send them: the proxy relays or drops
// them, its memory stays bounded, and a TCP pair beside them goes on.
TEST_F(UdpBind, AFloodStaysBoundedAndStallsNoTcpPair) {
    Start();
    UdpEcho echo;
    Server tcpEcho(Echo(), false);
    UdpPeer client;
    uint16_t udp = 0;
    Fd control = Associate(0, udp);
    ASSERT_TRUE(client.SendTo(udp, Udp4(echo.Port()) + "hello"));
    ASSERT_TRUE(client.Recv());
    const long rssBefore = proxy_->RssKiB();
    RssSampler rss(proxy_->Pid());
    std::thread flood([&] {
        const std::string d = Udp4(echo.Port()) + std::string(1000, 'f');
        const auto end = Clock::now() + 5s;
        // Nobody reads the answers: they are dropped too, at the client.
        for (int i = 0; i < 100000 && Clock::now() < end; ++i) client.SendTo(udp, d);
    });
    Reply reply;
    Fd pair = SocksConnect(port_, tcpEcho.Port(), &reply);
    ASSERT_EQ(reply, Granted());
    const uint64_t n = Scaled(4u << 20);
    std::thread sender([&] { SendStream(pair.Get(), 41, n); });
    Transfer back = RecvStream(pair.Get(), 41, n);
    sender.join();
    flood.join();
    EXPECT_TRUE(back.ok) << back.bytes;
    EXPECT_LT(rss.PeakKiB() - rssBefore, 32 * 1024) << "peak " << rss.PeakKiB() << " KiB, before " << rssBefore;
    // The association still works once the flood has passed.
    while (client.Recv(200ms)) {
    }
    ASSERT_TRUE(client.SendTo(udp, Udp4(echo.Port()) + "after"));
    std::optional<std::string> got;
    for (int i = 0; i < 100 && got != Udp4(echo.Port()) + "after"; ++i) got = client.Recv(1s);
    EXPECT_EQ(got, Udp4(echo.Port()) + "after");
}

TEST_F(UdpBind, ThroughAnUpstreamUdpGetsSeven) {
    Start({"-RH127.0.0.1", std::to_string(ClosedPort())});
    std::string reply;
    Fd c = Socks5(port_, B({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), reply);
    EXPECT_EQ(HexOf(reply), HexOf(B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})));
    EXPECT_TRUE(RecvEnd(c.Get()));
    ExpectFdsBack();
}

// A BIND for 127.0.0.1 port 0 in SOCKS5 (after its greeting) or SOCKS4.
std::string BindRequest(int version) {
    return version == 5 ? B({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 0})
                        : B({4, 2, 0, 0, 127, 0, 0, 1}) + "user" + B({0});
}

// Sent one byte at a time, in either version: the first reply names the
// listening port, the second the peer; then a mebibyte each way.
TEST_F(UdpBind, BindInBothVersionsRepliesTwiceAndRelaysBothWays) {
    for (const auto& path : RelayPaths()) {
        SCOPED_TRACE(path.name);
        StartOn(path);
        for (int version : {4, 5}) {
            SCOPED_TRACE(version);
            Fd c = Connect(port_);
            ASSERT_TRUE(static_cast<bool>(c));
            const std::string request = BindRequest(version);
            for (char ch : request) ASSERT_TRUE(SendAll(c.Get(), std::string(1, ch)));
            if (version == 5) {
                ASSERT_EQ(HexOf(RecvExactly(c.Get(), 2)), HexOf(B({5, 0})));
            }
            const size_t size = version == 5 ? 10 : 8;
            const std::string first = RecvExactly(c.Get(), size);
            ASSERT_EQ(first.size(), size);
            const uint16_t listening = PortAt(first, version == 5 ? 8 : 2);
            const std::string head = version == 5 ? B({5, 0, 0, 1, 127, 0, 0, 1}) : B({0, 90});
            EXPECT_EQ(HexOf(first.substr(0, head.size())), HexOf(head));
            if (version == 4) {
                EXPECT_EQ(HexOf(first.substr(4)), HexOf(B({127, 0, 0, 1})));
            }
            Fd peer = ConnectFrom("127.0.0.1", 0, listening);
            ASSERT_TRUE(static_cast<bool>(peer));
            const std::string second = RecvExactly(c.Get(), size);
            const std::string want = version == 5 ? B({5, 0, 0, 1, 127, 0, 0, 1}) + Port16(LocalPort(peer.Get()))
                                                  : B({0, 90}) + Port16(LocalPort(peer.Get())) + B({127, 0, 0, 1});
            EXPECT_EQ(HexOf(second), HexOf(want));
            const uint64_t n = 1u << 20;
            std::thread up([&] { SendStream(c.Get(), 3, n); });
            std::thread down([&] { SendStream(peer.Get(), 4, n); });
            Transfer atPeer = RecvStream(peer.Get(), 3, n);
            Transfer atClient = RecvStream(c.Get(), 4, n);
            up.join();
            down.join();
            EXPECT_TRUE(atPeer.ok) << atPeer.bytes;
            EXPECT_TRUE(atClient.ok) << atClient.bytes;
            // An orderly end goes through, and the listener is long gone.
            ::shutdown(c.Get(), SHUT_WR);
            EXPECT_TRUE(RecvEof(peer.Get()));
            peer.Reset();
            EXPECT_TRUE(RecvEof(c.Get()));
            EXPECT_TRUE(TcpPortClosed(listening));
        }
        ExpectFdsBack();
    }
}

// What a BIND's client sends before its peer comes, far more than a read
// buffer, waits and reaches the peer whole, on both paths and versions.
TEST_F(UdpBind, BindKeepsWhatTheClientSendsBeforeThePeerComes) {
    for (const auto& path : RelayPaths()) {
        SCOPED_TRACE(path.name);
        StartOn(path);
        for (int version : {4, 5}) {
            SCOPED_TRACE(version);
            Fd c = Connect(port_);
            ASSERT_TRUE(static_cast<bool>(c));
            const std::string request = BindRequest(version);
            ASSERT_TRUE(SendAll(c.Get(), request));
            const size_t size = version == 5 ? 10 : 8;
            const std::string first = RecvExactly(c.Get(), (version == 5 ? 2 : 0) + size);
            ASSERT_EQ(first.size(), (version == 5 ? 2 : 0) + size);
            const uint16_t listening = PortAt(first, version == 5 ? 10 : 2);
            const uint64_t n = 16u << 10;
            ASSERT_TRUE(SendStream(c.Get(), 7, n).ok);
            // Time for the proxy to read what it can of it.
            EXPECT_FALSE(WaitUntil([&] { return !proxy_->Err().empty(); }, 500ms));
            Fd peer = ConnectFrom("127.0.0.1", 0, listening);
            ASSERT_TRUE(static_cast<bool>(peer));
            EXPECT_EQ(RecvExactly(c.Get(), size).size(), size);
            Transfer atPeer = RecvStream(peer.Get(), 7, n);
            EXPECT_TRUE(atPeer.ok) << atPeer.bytes;
            for (const auto& l : proxy_->Err()) ADD_FAILURE() << l;
        }
        ExpectFdsBack();
    }
}

// Through a SOCKS4 upstream the BIND is the upstream's: both of its replies
// come back, in the client's version, and the pair relays.
TEST_F(UdpBind, BindThroughDanteAsUpstreamPassesBothRepliesBack) {
    testsupport::Dante dante;
    if (std::string why = dante.Start(); !why.empty()) GTEST_SKIP() << why;
    Start({"-RH127.0.0.1", std::to_string(dante.Port())});
    for (int version : {4, 5}) {
        SCOPED_TRACE(version);
        Fd c = Connect(port_);
        const std::string request = version == 5 ? B({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 0})
                                                 : B({4, 2, 0, 0, 127, 0, 0, 1, 0});
        ASSERT_TRUE(SendAll(c.Get(), request));
        if (version == 5) {
            ASSERT_EQ(RecvExactly(c.Get(), 2), B({5, 0}));
        }
        const size_t size = version == 5 ? 10 : 8;
        const std::string first = RecvExactly(c.Get(), size);
        ASSERT_EQ(first.size(), size) << dante.Log();
        const std::string head = version == 5 ? B({5, 0, 0, 1, 127, 0, 0, 1}) : B({0, 90});
        EXPECT_EQ(HexOf(first.substr(0, head.size())), HexOf(head));
        const uint16_t listening = PortAt(first, version == 5 ? 8 : 2);
        Fd peer = ConnectFrom("127.0.0.1", 0, listening);
        ASSERT_TRUE(static_cast<bool>(peer));
        const std::string second = RecvExactly(c.Get(), size);
        ASSERT_EQ(second.size(), size) << dante.Log();
        EXPECT_EQ(HexOf(second.substr(0, 2)), HexOf(version == 5 ? B({5, 0}) : B({0, 90})));
        const std::string up = Stream(5).Take(256u << 10), down = Stream(6).Take(256u << 10);
        std::thread t([&] { SendAll(peer.Get(), down); });
        ASSERT_TRUE(SendAll(c.Get(), up));
        EXPECT_TRUE(RecvExactly(peer.Get(), up.size()) == up);
        EXPECT_TRUE(RecvExactly(c.Get(), down.size()) == down);
        t.join();
    }
    ExpectFdsBack();
}

// Only the address (and the port, where one is named) of the request may
// connect; anyone else is closed and the wait goes on.
TEST_F(UdpBind, BindTakesOnlyThePeerTheRequestNamed) {
    Start();
    uint16_t namedPort = 0;
    {
        Fd probe = Listen(namedPort);  // a free port, for the peer to send from
    }
    const struct {
        const char* name;
        std::string request;
        const char* strangerFrom;
        uint16_t strangerPort;
        const char* peerFrom;
        uint16_t peerPort;
    } cases[] = {
        {"another address", B({5, 2, 0, 1, 127, 0, 0, 2, 0, 0}), "127.0.0.1", 0, "127.0.0.2", 0},
        {"another port", B({5, 2, 0, 1, 127, 0, 0, 1}) + Port16(namedPort), "127.0.0.1", 0, "127.0.0.1", namedPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string first;
        Fd client = Socks5(port_, c.request, first);
        ASSERT_EQ(first.size(), 10u);
        const uint16_t listening = PortAt(first, 8);
        Fd stranger = ConnectFrom(c.strangerFrom, c.strangerPort, listening);
        ASSERT_TRUE(static_cast<bool>(stranger));
        EXPECT_TRUE(RecvEnd(stranger.Get()));
        Fd peer = ConnectFrom(c.peerFrom, c.peerPort, listening);
        ASSERT_TRUE(static_cast<bool>(peer));
        const std::string second = RecvExactly(client.Get(), 10);
        EXPECT_EQ(HexOf(second.substr(0, 4)), HexOf(B({5, 0, 0, 1})));
        EXPECT_EQ(PortAt(second, 8), LocalPort(peer.Get()));
        ASSERT_TRUE(SendAll(peer.Get(), "ping"));
        EXPECT_EQ(RecvExactly(client.Get(), 4), "ping");
    }
    ExpectFdsBack();
}

// -DENY holds for a BIND's peer as for a destination, in both versions, as
// it does through an upstream: a denied peer named is refused at once, and
// one that comes to a wait for anyone is closed as a stranger.
TEST_F(UdpBind, DeniedPeersAreRefusedOrClosed) {
    Start({"-DENY127.0.0.2"});
    {
        std::string reply;
        Fd client = Socks5(port_, B({5, 2, 0, 1, 127, 0, 0, 2, 0, 0}), reply);
        EXPECT_EQ(HexOf(reply.substr(0, 2)), HexOf(B({5, 2})));
        EXPECT_TRUE(RecvEof(client.Get()));
    }
    {
        Fd client = Connect(port_);
        ASSERT_TRUE(SendAll(client.Get(), B({4, 2, 0, 0, 127, 0, 0, 2}) + "user" + B({0})));
        EXPECT_EQ(HexOf(RecvExactly(client.Get(), 2)), HexOf(B({0, 91})));
    }
    std::string first;
    Fd client = Socks5(port_, B({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), first);
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(HexOf(first.substr(0, 2)), HexOf(B({5, 0})));
    const uint16_t listening = PortAt(first, 8);
    Fd denied = ConnectFrom("127.0.0.2", 0, listening);
    ASSERT_TRUE(static_cast<bool>(denied));
    EXPECT_TRUE(RecvEnd(denied.Get()));
    Fd peer = ConnectFrom("127.0.0.1", 0, listening);
    ASSERT_TRUE(static_cast<bool>(peer));
    const std::string second = RecvExactly(client.Get(), 10);
    EXPECT_EQ(HexOf(second.substr(0, 8)), HexOf(B({5, 0, 0, 1, 127, 0, 0, 1})));
    ASSERT_TRUE(SendAll(peer.Get(), "ping"));
    EXPECT_EQ(RecvExactly(client.Get(), 4), "ping");
    client.Reset();
    peer.Reset();
    ExpectFdsBack();
}

// Nobody connects: a failure and a close, and the port is closed; a client
// that leaves while waiting takes its listener with it.
TEST_F(UdpBind, BindWithoutAPeerTimesOutOrEndsWithItsClient) {
    Start({"-WAITBIND1"});
    for (int version : {4, 5}) {
        SCOPED_TRACE(version);
        Fd c = Connect(port_);
        const std::string request = version == 5 ? B({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 0})
                                                 : B({4, 2, 0, 7, 127, 0, 0, 1, 0});
        ASSERT_TRUE(SendAll(c.Get(), request));
        if (version == 5) {
            ASSERT_EQ(RecvExactly(c.Get(), 2), B({5, 0}));
        }
        const std::string first = RecvExactly(c.Get(), version == 5 ? 10 : 8);
        const uint16_t listening = PortAt(first, version == 5 ? 8 : 2);
        const std::string failure = RecvExactly(c.Get(), version == 5 ? 10 : 8);
        EXPECT_EQ(HexOf(failure), HexOf(version == 5 ? B({5, 6, 0, 1, 0, 0, 0, 0, 0, 0})
                                                     : B({0, 91, 0, 7, 127, 0, 0, 1})));
        EXPECT_TRUE(RecvEnd(c.Get()));
        EXPECT_TRUE(TcpPortClosed(listening));
    }
    ExpectFdsBack();
    // Gone before the time-out.
    Start({"-WAITBIND60"});
    std::string first;
    Fd c = Socks5(port_, B({5, 2, 0, 1, 127, 0, 0, 1, 0, 0}), first);
    ASSERT_EQ(first.size(), 10u);
    c.Reset();
    EXPECT_TRUE(WaitUntil([&] { return TcpPortClosed(PortAt(first, 8)); }, 10s));
    ExpectFdsBack();
}

TEST(WaitBind, ValuesThatAreNoWholeNumberOfOneOrMoreAreRefused) {
    ExpectUsageErrors({"-P0", "-GO", "-BIND"}, {"-WAITBIND", "-WAITBIND0", "-WAITBINDx", "-WAITBIND-5", "-WAITBIND1.5"},
                      "Error: -WAITBIND needs a whole number of seconds, 1 or more, not \"");
}

// Dante's socksify, configured for the proxy, around socat (UDP) and
// around ftp in active mode against pyftpdlib (BIND).
TEST_F(UdpBind, SocksifyRunsAUdpClientAndAnActiveFtpSession) {
    if (::access("/usr/bin/socksify", X_OK) != 0) GTEST_SKIP() << "dante-client is not installed";
    char tmpl[] = "/tmp/vantrelo-socksify-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The log tells what went through the proxy from what went past it.
    Start({"-LOG" + dir + "/proxy.log"});
    std::ofstream(dir + "/socks.conf") << "route {\n  from: 0.0.0.0/0 to: 0.0.0.0/0 via: 127.0.0.1 port = " << port_
                                       << "\n  protocol: tcp udp\n  proxyprotocol: socks_v5\n"
                                          "  command: connect bind udpassociate\n  method: none\n}\n";
    // Loopback would otherwise be reached directly, past the proxy.
    const std::vector<std::string> env = {"/usr/bin/env", "SOCKS_CONF=" + dir + "/socks.conf",
                                          "SOCKS_AUTOADD_LANROUTES=no", "/usr/bin/socksify"};
    UdpEcho echo;
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> argv = env;
        argv.insert(argv.end(), tail.begin(), tail.end());
        return argv;
    };
    // socat, as ncat under socksify ends at the end of its input before
    // the answer is in; -t bounds the wait for it.
    ToolResult udp = RunTool(with({"/usr/bin/socat", "-t", "5", "-", "UDP:127.0.0.1:" + std::to_string(echo.Port())}),
                             "through the association\n", 30s);
    EXPECT_EQ(udp.out, "through the association\n") << udp.err;
    EXPECT_EQ(echo.Received(), 1u);
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadAll(dir + "/proxy.log").find(" - through the association") != std::string::npos; }, 10s));

    if (::access("/usr/bin/ftp", X_OK) == 0 && std::system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") == 0) {
        const std::string blob = Stream(77).Take(300000);
        std::ofstream(dir + "/blob.bin", std::ios::binary) << blob;
        uint16_t ftpPort = 0;
        {
            Fd probe = Listen(ftpPort);
        }
        Process ftpd("/usr/bin/python3",
                     {"-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(ftpPort), "-d", dir});
        ASSERT_TRUE(WaitUntil([&] { return !TcpPortClosed(ftpPort); }, 10s));
        ToolResult ftp = RunTool(with({"/usr/bin/ftp", "-A", "-n", "-v", "ftp://anonymous:x@127.0.0.1:" +
                                                                            std::to_string(ftpPort) + "/"}),
                                 "get blob.bin " + dir + "/got.bin\nquit\n", 60s);
        EXPECT_EQ(ftp.status, 0) << ftp.err;
        EXPECT_NE(ftp.out.find("Active data connection established"), std::string::npos) << ftp.out;
        EXPECT_TRUE(ReadAll(dir + "/got.bin") == blob) << ftp.out;
        // The data connection was a second pair beside the control one.
        auto out = proxy_->Out();
        EXPECT_NE(std::find(out.begin(), out.end(), "2 Client(s) connected"), out.end());
        EXPECT_NE(ReadAll(dir + "/proxy.log").find(" - EPRT |1|127.0.0.1|"), std::string::npos);
        ftpd.Terminate();
    }
    ExpectFdsBack();
    std::system(("rm -rf '" + dir + "'").c_str());
}


// A fresh client is served: a CONNECT to an echo is granted and relays.
bool Served(uint16_t proxyPort, uint16_t echoPort) {
    Reply reply;
    Fd c = SocksConnect(proxyPort, echoPort, &reply);
    return c && reply == Granted() && SendAll(c.Get(), "ping") && RecvExactly(c.Get(), 4) == "ping";
}

// Clients that take every place and then end badly, or go quiet: each
// place comes back within a second of the end (or of the idle time-out,
// counted from the last byte), and a fresh client is served.
TEST_F(UdpBind, HostileClientsGiveTheirPlacesBack) {
    Server echo(Echo());
    UdpEcho udpEcho;
    constexpr int kPlaces = 2;
    // A BIND whose first reply came; its listening port.
    auto bind = [&](int i, uint16_t& listening) {
        const int version = i % 2 ? 4 : 5;
        Fd c = Connect(port_);
        if (!c || !SendAll(c.Get(), BindRequest(version))) return Fd();
        const std::string first = RecvExactly(c.Get(), version == 5 ? 12 : 8);
        if (first.size() != (version == 5 ? 12u : 8u)) return Fd();
        listening = PortAt(first, version == 5 ? 10 : 2);
        return c;
    };
    auto association = [&](int, uint16_t& udp) {
        Fd c = Associate(0, udp);
        UdpPeer client;
        if (!client.SendTo(udp, Udp4(udpEcho.Port()) + "x") || !client.Recv()) return Fd();
        return c;
    };
    auto pair = [&](int, uint16_t&) {
        Reply reply;
        Fd c = SocksConnect(port_, echo.Port(), &reply);
        if (reply != Granted() || !SendAll(c.Get(), "hi") || RecvExactly(c.Get(), 2) != "hi") return Fd();
        return c;
    };
    const std::string bytes = Stream(9).Take(8u << 10);
    const struct {
        const char* name;
        std::vector<std::string> switches;
        std::function<Fd(int, uint16_t&)> take;
        std::function<void(Fd&)> end;  // none: it goes quiet
        bool bind;
    } cases[] = {
        {"a BIND ended by a reset", {"-WAITBIND60"}, bind, [](Fd& c) { ResetClose(c); }, true},
        {"a BIND that sent bytes, then a reset", {"-WAITBIND60"}, bind,
         [&](Fd& c) {
             SendAll(c.Get(), bytes);
             ResetClose(c);
         },
         true},
        {"a BIND that sent bytes, then a close", {"-WAITBIND60"}, bind,
         [&](Fd& c) {
             SendAll(c.Get(), bytes);
             c.Reset();
         },
         true},
        {"an association whose control connection resets", {}, association, [](Fd& c) { ResetClose(c); }, false},
        {"a pair quiet past -IDLETIMEOUT", {"-IDLETIMEOUT1"}, pair, nullptr, false},
        {"an association quiet past -IDLETIMEOUT", {"-IDLETIMEOUT1"}, association, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> sw = {"-MAXCONN" + std::to_string(kPlaces)};
        sw.insert(sw.end(), c.switches.begin(), c.switches.end());
        Start(sw);
        std::vector<Fd> held;
        std::vector<uint16_t> ports;
        for (int i = 0; i < kPlaces; ++i) {
            uint16_t p = 0;
            held.push_back(c.take(i, p));
            ASSERT_TRUE(static_cast<bool>(held.back())) << i;
            ports.push_back(p);
        }
        // The last byte moved, or the end is about to come.
        auto from = Clock::now();
        ASSERT_FALSE(Served(port_, echo.Port())) << "the places were not all taken";
        if (c.end) {
            from = Clock::now();
            for (auto& fd : held) c.end(fd);
        } else {
            // Ended by the proxy, in order, once the time-out has passed.
            for (auto& fd : held) {
                SetIoTimeout(fd.Get(), 5s);
                EXPECT_TRUE(RecvEof(fd.Get()));
            }
            from += 1s;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(from + 1s - Clock::now());
        EXPECT_TRUE(WaitUntil([&] { return Served(port_, echo.Port()); }, std::max(left, 1ms)));
        EXPECT_TRUE(WaitUntil([&] { return Served(port_, echo.Port()); }, 10s));
        if (c.bind) {
            for (uint16_t p : ports) EXPECT_TRUE(TcpPortClosed(p)) << p;
        }
        held.clear();
        ExpectFdsBack();
    }
}

// A UDP socket of a party on any loopback address, that learns where each
// datagram came from.
struct UdpParty {
    Fd fd;
    int family;
    uint16_t port = 0;
    explicit UdpParty(const char* address) : family(std::strchr(address, ':') ? AF_INET6 : AF_INET) {
        fd = Fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_storage ss{};
        socklen_t len = Make(address, 0, ss);
        ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len);
        len = sizeof ss;
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    socklen_t Make(const char* address, uint16_t p, sockaddr_storage& ss) const {
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(p);
            ::inet_pton(AF_INET6, address, &a->sin6_addr);
            return sizeof *a;
        }
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(p);
        ::inet_pton(AF_INET, address, &a->sin_addr);
        return sizeof *a;
    }
    bool SendTo(const char* address, uint16_t to, const std::string& d) const {
        sockaddr_storage ss{};
        socklen_t len = Make(address, to, ss);
        return ::sendto(fd.Get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
               static_cast<ssize_t>(d.size());
    }
    // The next datagram and the address and port it came from.
    std::optional<std::string> RecvFrom(std::string& from, uint16_t& fromPort) const {
        SetIoTimeout(fd.Get(), 5s);
        std::string buf(70000, '\0');
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ssize_t n = ::recvfrom(fd.Get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        char text[INET6_ADDRSTRLEN] = {};
        if (ss.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            fromPort = ntohs(a->sin6_port);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            fromPort = ntohs(a->sin_port);
        }
        from = text;
        return buf;
    }
};

// The association's outward socket is bound to the address the client
// came in on, not to every one, and answers reach the client only from
// where it sent: a third party on another loopback address, on ::1, or on
// the destination's own address but another port gets nothing through,
// while the destination's replies, IPv4 and IPv6, still arrive.
TEST_F(UdpBind, OnlyWhereTheClientSentMayAnswer) {
    Start({"-ADDR127.0.0.1"});
    UdpPeer client;
    UdpParty dest("127.0.0.1"), dest6("::1");
    uint16_t udp = 0;
    Fd control = Associate(0, udp);
    ASSERT_NE(udp, 0);
    ASSERT_TRUE(client.SendTo(udp, Udp4(dest.port) + "out"));
    std::string outward;
    uint16_t outwardPort = 0;
    ASSERT_EQ(dest.RecvFrom(outward, outwardPort), "out");
    EXPECT_EQ(outward, "127.0.0.1");
    const struct {
        const char* name;
        const char* from;
        const char* to;
    } strangers[] = {
        {"another loopback address", "127.0.0.9", "127.0.0.1"},
        {"IPv6 loopback", "::1", "::1"},
        {"the destination's address, another port", "127.0.0.1", "127.0.0.1"},
    };
    for (const auto& s : strangers) {
        UdpParty stranger(s.from);
        EXPECT_TRUE(stranger.SendTo(s.to, outwardPort, std::string("from ") + s.name)) << s.name;
    }
    // In order on loopback: the reply first means none of those went on.
    ASSERT_TRUE(dest.SendTo("127.0.0.1", outwardPort, "reply"));
    EXPECT_EQ(client.Recv(), Udp4(dest.port) + "reply");
    ASSERT_TRUE(client.SendTo(udp, Udp6(dest6.port) + "six"));
    std::string outward6;
    uint16_t outward6Port = 0;
    ASSERT_EQ(dest6.RecvFrom(outward6, outward6Port), "six");
    EXPECT_EQ(outward6, "::1");
    UdpParty stranger6("::1");
    EXPECT_TRUE(stranger6.SendTo("::1", outward6Port, "from a stranger"));
    ASSERT_TRUE(dest6.SendTo("::1", outward6Port, "reply six"));
    EXPECT_EQ(client.Recv(), Udp6(dest6.port) + "reply six");
    EXPECT_FALSE(client.Recv(200ms));
}

// -IDLETIMEOUT, on both paths: a pair that goes quiet ends in order, while
// one whose bytes move one way only, for several time-outs in a row and
// inside the kernel on the default path, lasts.
TEST_F(UdpBind, IdleTimeOutSparesPairsThatMove) {
    const uint64_t piece = 32u << 10, pieces = 24;
    for (const auto& path : RelayPaths()) {
        SCOPED_TRACE(path.name);
        StartOn(path, {"-IDLETIMEOUT1"});
        Server echo(Echo());
        // Takes the stream, then says so: its own direction stays quiet.
        Server sink([&](int fd) {
            Transfer t = RecvStream(fd, 5, piece * pieces);
            if (t.ok) SendAll(fd, "done");
            RecvEof(fd);
        });
        Reply reply;
        Fd quiet = SocksConnect(port_, echo.Port(), &reply);
        ASSERT_EQ(reply, Granted());
        ASSERT_TRUE(SendAll(quiet.Get(), "hi"));
        ASSERT_EQ(RecvExactly(quiet.Get(), 2), "hi");
        Fd busy = SocksConnect(port_, sink.Port(), &reply);
        ASSERT_EQ(reply, Granted());
        Stream stream(5);
        for (uint64_t i = 0; i < pieces; ++i) {
            ASSERT_TRUE(SendAll(busy.Get(), stream.Take(piece))) << i;
            // Paced: the stream spans three time-outs, each gap far short of one.
            std::this_thread::sleep_for(125ms);
        }
        EXPECT_EQ(RecvExactly(busy.Get(), 4), "done");
        // Long gone by now, not at the echo's own time-out.
        SetIoTimeout(quiet.Get(), 1s);
        EXPECT_TRUE(RecvEof(quiet.Get()));
        busy.Reset();
        quiet.Reset();
        ExpectFdsBack();
    }
}

// A reader that takes nothing for the whole time-out: the bytes in the way
// never reach it, so the pair is cut as a broken stream, with resets on
// both sides, never ended as a whole one.
TEST_F(UdpBind, AnIdlePairWithBytesInTheWayIsCutWithResets) {
    for (const auto& path : RelayPaths()) {
        SCOPED_TRACE(path.name);
        StartOn(path, {"-IDLETIMEOUT1"});
        std::atomic<bool> cut{false};
        // Sends until nothing more is taken, at most 64 MiB; its send fails
        // once the proxy has given up on the pair.
        Server flood([&](int fd) {
            SetIoTimeout(fd, 40s);  // bounded even if nothing ever cuts it
            const std::string chunk(1u << 20, 'f');
            for (int i = 0; i < 64 && SendAll(fd, chunk); ++i) {
            }
            cut = true;
        });
        Reply reply;
        Fd stalled = SocksConnect(port_, flood.Port(), &reply);
        ASSERT_EQ(reply, Granted());
        ASSERT_TRUE(WaitUntil([&] { return cut.load(); }, 30s)) << "the stuck pair was not cut";
        // Whatever did come through is read; the end is a reset, not an end.
        SetIoTimeout(stalled.Get(), 30s);
        char buf[65536];
        ssize_t n;
        do n = ::recv(stalled.Get(), buf, sizeof buf, 0);
        while (n > 0 || (n < 0 && errno == EINTR));
        EXPECT_TRUE(n < 0 && errno == ECONNRESET) << "recv gave " << n << ", errno " << errno;
        stalled.Reset();
        ExpectFdsBack();
    }
}

TEST(IdleTimeOut, ValuesThatAreNoWholeNumberOfZeroOrMoreAreRefused) {
    ExpectUsageErrors({"-P0", "-GO"}, {"-IDLETIMEOUT", "-IDLETIMEOUTx", "-IDLETIMEOUT-1", "-IDLETIMEOUT1.5"},
                      "Error: -IDLETIMEOUT needs a whole number of seconds, 0 or more, not \"");
    Proxy none({"-P0", "-GO", "-IDLETIMEOUT0"});
    EXPECT_NE(none.WaitListening(), 0);
}

}  // namespace
}  // namespace e2e
