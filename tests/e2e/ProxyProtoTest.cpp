// -PROXYPROTO: a trusted balancer's header names the client the log shows;
// a trusted connection without one is closed; from anyone else a header
// is only bytes. Then Debian's haproxy in front of two instances.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {
namespace {

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed search
// in the caller.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The process id keeps test runs that overlap apart.
std::string TempName(const std::string& what) {
    std::string path = ::testing::TempDir() + "vantrelo-pp-" + what + "-" + std::to_string(::getpid());
    std::remove(path.c_str());
    return path;
}

// This is the port the kernel chose for the client's end, in host order as the log prints it. If
// getsockname fails, the zeroed address gives 0.
uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A port free a moment ago, for a program that binds its own.
uint16_t FreePort() {
    // Port 0 asks for any free port, and Listen puts the chosen number back into the variable. The
    // listener ends with this function, so the number is not reserved for the caller.
    uint16_t port = 0;
    Fd l = Listen(port);
    return port;
}

// An empty logged in a granted case means that the log must show the connection's own address.
struct Case {
    const char* name;
    std::string trusted;  // -PROXYPROTO's list
    std::string header;   // sent before the request
    bool granted;
    std::string logged;  // the client the log shows, if granted
};

TEST(ProxyProtocol, TrustedHeadersNameTheClientOthersAreNotHeaders) {
    Server echo(Echo());
    // The lengths are given because the pieces contain zero bytes, at which a plain C string would
    // end. The last piece is the 12 bytes announced by 0x000c; its source port 0x3039 is the 12345
    // expected in the log.
    const std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n", 12) + std::string("\x21\x11\x00\x0c", 4) +
                           std::string("\x7f\x00\x00\x09\x7f\x00\x00\x01\x30\x39\x04\x38", 12);
    // The last case repeats the first one's header but trusts another address. The proxy then
    // finds a "P" where the SOCKS version should be, and no grant may follow.
    const std::vector<Case> cases = {
        {"v1 from a trusted address", "127.0.0.1", "PROXY TCP4 127.0.0.9 127.0.0.1 5555 1080\r\n", true,
         "127.0.0.9:5555"},
        {"v2 from a trusted block", "127.0.0.0/8", v2, true, "127.0.0.9:12345"},
        {"LOCAL keeps the balancer", "127.0.0.1", std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16), true, ""},
        {"trusted without a header", "127.0.0.1", "", false, ""},
        {"trusted with a broken header", "127.0.0.1", "PROXY TCP4 127.0.0.9\r\n", false, ""},
        {"a header from an untrusted address", "127.0.0.2", "PROXY TCP4 127.0.0.9 127.0.0.1 5555 1080\r\n", false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = TempName("c") + ".log";
        for (const auto& mode : LoopModes()) {
            SCOPED_TRACE(mode.name);
            Proxy proxy(SwitchesFor(mode, {"-PROXYPROTO" + c.trusted, "-LOG" + log}));
            uint16_t port = proxy.WaitListening();
            ASSERT_NE(port, 0);
            Fd fd = Connect(port);
            ASSERT_TRUE(fd);
            // With the timeout, a proxy that neither answers nor closes fails the case instead of
            // hanging it.
            SetIoTimeout(fd.Get(), 10s);
            // The address is taken now because the socket is closed before the log is read.
            const std::string own = "127.0.0.1:" + std::to_string(LocalPort(fd.Get()));
            // Header and request leave in one send, so the proxy can get both in one read and must
            // keep what follows the header.
            ASSERT_TRUE(SendAll(fd.Get(), c.header + Request(echo.Port())));
            std::string reply = RecvExactly(fd.Get(), 8);
            if (c.granted) {
                ASSERT_EQ(reply.size(), 8u);
                EXPECT_EQ(reply[1], 90);
                ASSERT_TRUE(SendAll(fd.Get(), "ping"));
                EXPECT_EQ(RecvExactly(fd.Get(), 4), "ping");
            } else {
                // Both a close with fewer than 8 bytes and a full reply with another code pass;
                // only code 90 fails.
                EXPECT_NE(reply.size() == 8 && reply[1] == 90, true) << "granted";
            }
            // The client closes first and the proxy is stopped next, so the log is read after its
            // writer has ended.
            fd = Fd();
            EXPECT_EQ(proxy.Terminate(), 0);
            if (c.granted) {
                std::string text = ReadFile(log);
                const std::string who = c.logged.empty() ? own : c.logged;
                EXPECT_NE(text.find(who + " to 127.0.0.1:" + std::to_string(echo.Port()) + " - **Connect**"),
                          std::string::npos)
                    << text;
            }
            // Removing the log here lets the next mode start without one, so an old entry cannot
            // satisfy its search.
            std::remove(log.c_str());
        }
    }
}

// haproxy balances over two instances, one sent version 1, one version 2:
// both log the client's own address and port, and relay both ways.
TEST(ProxyProtocol, TwoInstancesBehindHaproxy) {
    if (::access("/usr/sbin/haproxy", X_OK) != 0) GTEST_SKIP() << "haproxy is not installed";
    Server echo(Echo());
    const std::string logA = TempName("a.log"), logB = TempName("b.log");
    Proxy a({"-P0", "-GO", "-THREADS2", "-PROXYPROTO127.0.0.1", "-LOG" + logA});
    Proxy b({"-P0", "-GO", "-PROXYPROTO127.0.0.1", "-LOG" + logB});
    uint16_t pa = a.WaitListening(), pb = b.WaitListening();
    ASSERT_NE(pa, 0);
    ASSERT_NE(pb, 0);
    const uint16_t front = FreePort();
    const std::string cfg = TempName("haproxy.cfg");
    {
        std::ofstream out(cfg);
        out << "global\n"
               "    maxconn 256\n"
               "defaults\n"
               "    mode tcp\n"
               "    timeout connect 5s\n"
               "    timeout client 30s\n"
               "    timeout server 30s\n"
               "frontend socks\n"
               "    bind 127.0.0.1:"
            << front
            << "\n"
               "    default_backend vantrelo\n"
               "backend vantrelo\n"
               "    balance roundrobin\n"
               "    server a 127.0.0.1:"
            << pa
            << " send-proxy\n"
               "    server b 127.0.0.1:"
            << pb << " send-proxy-v2\n";
    }
    // -db keeps haproxy in the foreground, so the process started here is the one that Terminate
    // later stops.
    Process haproxy("/usr/sbin/haproxy", {"-db", "-f", cfg});
    ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(Connect(front)); }, 10s)) << "haproxy did not listen";
    // Each probe above was one connection through haproxy without a
    // request: closed by the instance it reached.
    std::vector<std::string> clients;
    // Six connections in turn reach both instances wherever the probes left the rotation: if b is
    // next, the order is b, a, b, a, b, a.
    for (int i = 0; i < 6; ++i) {
        Fd fd = Connect(front);
        ASSERT_TRUE(fd);
        SetIoTimeout(fd.Get(), 10s);
        // The client's own port is what must reach the log. haproxy connects onward from a
        // different port, so an instance that ignored the header would log that one.
        clients.push_back("127.0.0.1:" + std::to_string(LocalPort(fd.Get())));
        ASSERT_TRUE(SendAll(fd.Get(), Request(echo.Port())));
        std::string reply = RecvExactly(fd.Get(), 8);
        ASSERT_EQ(reply.size(), 8u);
        EXPECT_EQ(reply[1], 90);
        // The number in the payload differs for each connection, so an echo meant for another one
        // would be noticed.
        ASSERT_TRUE(SendAll(fd.Get(), "ping" + std::to_string(i)));
        EXPECT_EQ(RecvExactly(fd.Get(), 5), "ping" + std::to_string(i));
    }
    // haproxy ends on SIGTERM as by a signal: its status says nothing here.
    haproxy.Terminate();
    EXPECT_EQ(a.Terminate(), 0);
    EXPECT_EQ(b.Terminate(), 0);
    // Which instance served which client is not fixed here, so each client is looked for in both
    // logs together.
    const std::string both = ReadFile(logA) + ReadFile(logB);
    for (const std::string& c : clients)
        EXPECT_NE(both.find(c + " to 127.0.0.1:" + std::to_string(echo.Port()) + " - **Connect**"), std::string::npos)
            << c << "\n" << both;
    // The joined search would also pass if one instance had served all six, so each log is checked
    // by itself too.
    EXPECT_NE(ReadFile(logA).find("**Connect**"), std::string::npos) << "instance a had none";
    EXPECT_NE(ReadFile(logB).find("**Connect**"), std::string::npos) << "instance b had none";
    for (const std::string& f : {logA, logB, cfg}) std::remove(f.c_str());
}

}  // namespace
}  // namespace e2e
