// -PROXYPROTO: a trusted balancer's header names the client the log shows;
// a trusted connection without one is closed; from anyone else a header
// is only bytes. Trusted clients that never finish their header give
// their places back. Then Debian's haproxy in front of two instances.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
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

const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header for 127.0.0.9:12345 with tlvs bytes of TLVs after
// the addresses, of a type nobody knows, in as few as fit.
std::string V2Header(size_t tlvs) {
    std::string body("\x7f\x00\x00\x09\x7f\x00\x00\x01\x30\x39\x04\x38", 12);
    while (tlvs >= 3) {
        const size_t len = std::min<size_t>(tlvs - 3, 0xFFFF);
        body += '\xEE';
        body += static_cast<char>(len >> 8);
        body += static_cast<char>(len);
        body.append(len, 'T');
        tlvs -= 3 + len;
    }
    std::string h = kSignature + "\x21\x11";
    h += static_cast<char>(body.size() >> 8);
    h += static_cast<char>(body.size());
    return h + body;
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
    const std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n", 12) + std::string("\x21\x11\x00\x0c", 4) +
                           std::string("\x7f\x00\x00\x09\x7f\x00\x00\x01\x30\x39\x04\x38", 12);
    const std::vector<Case> cases = {
        {"v1 from a trusted address", "127.0.0.1", "PROXY TCP4 127.0.0.9 127.0.0.1 5555 1080\r\n", true,
         "127.0.0.9:5555"},
        {"v2 from a trusted block", "127.0.0.0/8", v2, true, "127.0.0.9:12345"},
        {"v2 with the longest TLVs", "127.0.0.1", V2Header(65535 - 12), true, "127.0.0.9:12345"},
        {"v2 with TLVs of a few hundred bytes", "127.0.0.1", V2Header(400), true, "127.0.0.9:12345"},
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
            SetIoTimeout(fd.Get(), 10s);
            const std::string own = "127.0.0.1:" + std::to_string(LocalPort(fd.Get()));
            ASSERT_TRUE(SendAll(fd.Get(), c.header + Request(echo.Port())));
            std::string reply = RecvExactly(fd.Get(), 8);
            if (c.granted) {
                ASSERT_EQ(reply.size(), 8u);
                EXPECT_EQ(reply[1], 90);
                ASSERT_TRUE(SendAll(fd.Get(), "ping"));
                EXPECT_EQ(RecvExactly(fd.Get(), 4), "ping");
            } else {
                EXPECT_NE(reply.size() == 8 && reply[1] == 90, true) << "granted";
            }
            fd = Fd();
            EXPECT_EQ(proxy.Terminate(), 0);
            if (c.granted) {
                std::string text = ReadFile(log);
                const std::string who = c.logged.empty() ? own : c.logged;
                EXPECT_NE(text.find(who + " to 127.0.0.1:" + std::to_string(echo.Port()) + " - **Connect**"),
                          std::string::npos)
                    << text;
            }
            std::remove(log.c_str());
        }
    }
}

// ----------------------------------------- headers that never become whole

constexpr int kPlaces = 3;  // -MAXCONN3
constexpr auto kTimeOut = 1s;  // -REQTIMEOUT1

// A trusted client with a whole header and a request: granted, or empty.
Fd Through(uint16_t proxyPort, uint16_t destPort) {
    Fd c = Connect(proxyPort);
    if (!c) return Fd();
    SetIoTimeout(c.Get(), 5s);
    if (!SendAll(c.Get(), "PROXY TCP4 127.0.0.9 127.0.0.1 5555 1080\r\n" + Request(destPort))) return Fd();
    std::string r = RecvExactly(c.Get(), 8);
    if (Reply(r.begin(), r.end()) != Granted()) return Fd();
    return c;
}

// Every place is free again: as many fresh clients as there are places are
// served together, tried again until the deadline.
bool EveryPlaceServes(uint16_t proxyPort, uint16_t destPort, Clock::time_point deadline) {
    for (;;) {
        std::vector<Fd> held;
        for (int i = 0; i < kPlaces; ++i)
            if (Fd c = Through(proxyPort, destPort)) held.push_back(std::move(c));
        if (held.size() == kPlaces)
            return SendAll(held.back().Get(), "ping") && RecvExactly(held.back().Get(), 4) == "ping";
        if (Clock::now() >= deadline) return false;
        held.clear();
        std::this_thread::sleep_for(20ms);
    }
}

// How a hostile client stops: it closes, it resets, it waits silent for
// the proxy's time-out, or it sends one byte now and then past it.
enum class Stop { Close, Reset, Silent, Trickle };

struct Hostile {
    std::string name;
    std::string sent;  // its header as far as it goes
    Stop stop;
};

std::vector<Hostile> Hostiles() {
    const std::vector<std::pair<const char*, std::string>> sent = {
        {"nothing", ""},
        {"v1 partial", "PROXY TCP4 10.9"},
        {"v2 partial signature", kSignature.substr(0, 7)},
        {"v2 partial body", kSignature + std::string("\x21\x11\x00\x0c\x7f\x00", 6)},
    };
    std::vector<Hostile> t;
    for (auto [stop, how] : {std::pair{Stop::Close, "closes"}, {Stop::Reset, "resets"}, {Stop::Silent, "is silent"}})
        for (const auto& [what, bytes] : sent) t.push_back({std::string(what) + ", " + how, bytes, stop});
    t.push_back({"v2 body, a byte at a time", kSignature + std::string("\x21\x11\x01\x00", 4), Stop::Trickle});
    return t;
}

// Sends a byte to each client now and then until the proxy has closed
// them all, or the deadline; true when it closed them all.
bool TrickleUntilClosed(std::vector<Fd>& clients, Clock::time_point deadline) {
    std::vector<bool> ended(clients.size(), false);
    size_t left = clients.size();
    while (left > 0 && Clock::now() < deadline) {
        std::vector<pollfd> ps;
        for (size_t i = 0; i < clients.size(); ++i)
            if (!ended[i]) {
                ::send(clients[i].Get(), "T", 1, MSG_NOSIGNAL);
                ps.push_back({clients[i].Get(), POLLIN, 0});
            }
        if (::poll(ps.data(), ps.size(), 100) <= 0) continue;
        for (size_t i = 0, p = 0; i < clients.size(); ++i) {
            if (ended[i]) continue;
            if (ps[p++].revents != 0) {
                if (!RecvEnd(clients[i].Get())) return false;
                ended[i] = true;
                --left;
            }
        }
    }
    return left == 0;
}

class HeaderIntake : public ::testing::TestWithParam<RelayPath> {};

// Trusted clients fill every place with a header they never finish: each
// place comes back within a second of the client's end, or of the
// time-out, and fresh clients are served in all of them.
TEST_P(HeaderIntake, PlacesHeldByUnfinishedHeadersComeBack) {
    Server echo(Echo());
    // Each case on a proxy of its own; a failed one ends only itself.
    auto run = [&](const Hostile& h) {
        Proxy proxy(SwitchesFor(GetParam(), {"-PROXYPROTO127.0.0.1", "-MAXCONN3", "-REQTIMEOUT1"}));
        uint16_t port = proxy.WaitListening();
        ASSERT_NE(port, 0);
        std::vector<Fd> hostile;
        for (int i = 0; i < kPlaces; ++i) {
            hostile.push_back(Connect(port));
            ASSERT_TRUE(hostile.back());
            SetIoTimeout(hostile.back().Get(), 5s);
            if (!h.sent.empty()) {
                ASSERT_TRUE(SendAll(hostile.back().Get(), h.sent));
            }
        }
        const auto connected = Clock::now();
        Clock::time_point ended;
        switch (h.stop) {
        case Stop::Close:
        case Stop::Reset: {
            // They hold every place: the next client is turned away.
            Fd next = Connect(port);
            ASSERT_TRUE(next);
            SetIoTimeout(next.Get(), 5s);
            SendAll(next.Get(), "PROXY TCP4 127.0.0.9 127.0.0.1 5555 1080\r\n" + Request(echo.Port()));
            ASSERT_TRUE(RecvEnd(next.Get())) << "a fourth client was let in";
            for (Fd& c : hostile) {
                if (h.stop == Stop::Reset) ResetClose(c);
                else c = Fd();
            }
            ended = Clock::now();
            break;
        }
        case Stop::Silent:
            for (Fd& c : hostile) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(connected + kTimeOut + 1s - Clock::now());
                SetIoTimeout(c.Get(), std::max(left, 1ms));
                ASSERT_TRUE(RecvEnd(c.Get())) << "not closed within a second of its time-out";
            }
            ended = Clock::now();
            break;
        case Stop::Trickle:
            ASSERT_TRUE(TrickleUntilClosed(hostile, connected + kTimeOut + 1s))
                << "a header coming a byte at a time outlived its time-out by a second";
            ended = Clock::now();
            break;
        }
        EXPECT_TRUE(EveryPlaceServes(port, echo.Port(), ended + 1s)) << "a place was not given back within a second";
        hostile.clear();
        EXPECT_EQ(proxy.Terminate(), 0);
    };
    for (const Hostile& h : Hostiles()) {
        SCOPED_TRACE(h.name);
        run(h);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, HeaderIntake, ::testing::ValuesIn(LoopModes()),
                         [](const ::testing::TestParamInfo<RelayPath>& i) { return i.param.name; });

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
