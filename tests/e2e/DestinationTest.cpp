// Where a request may go, through the real program, directly and chained
// through Dante: numeric names are the addresses they mean, -DENY refuses
// what falls in its blocks in every spelling, the proxy's own port is never
// a destination, and the chained path refuses what the direct one does.
#include "e2e/Harness.h"
#include "support/Dante.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>

namespace e2e {
namespace {

std::string Port16(uint16_t p) { return B({p >> 8, p & 0xff}); }

enum class Kind { V4, V4a, V5Ip, V5Name, V5Ip6 };

struct Case {
    const char* name;
    bool deny;  // against the proxy with -DENY127.0.0.1,::1
    Kind kind;
    std::string target;
    bool ownPort;        // the proxy's own port, not the echo server's
    int direct, chained;  // the reply: 90 or 91, or SOCKS5's code
};

std::string RequestFor(const Case& c, uint16_t port) {
    switch (c.kind) {
    case Kind::V4: {
        in_addr a{};
        ::inet_pton(AF_INET, c.target.c_str(), &a);
        const auto* b = reinterpret_cast<const uint8_t*>(&a);
        return B({4, 1}) + Port16(port) + B({b[0], b[1], b[2], b[3], 0});
    }
    case Kind::V4a:
        return B({4, 1}) + Port16(port) + B({0, 0, 0, 1, 0}) + c.target + B({0});
    case Kind::V5Ip: {
        in_addr a{};
        ::inet_pton(AF_INET, c.target.c_str(), &a);
        return B({5, 1, 0, 5, 1, 0, 1}) + std::string(reinterpret_cast<const char*>(&a), 4) + Port16(port);
    }
    case Kind::V5Name:
        return B({5, 1, 0, 5, 1, 0, 3, static_cast<int>(c.target.size())}) + c.target + Port16(port);
    case Kind::V5Ip6: {
        in6_addr a{};
        ::inet_pton(AF_INET6, c.target.c_str(), &a);
        return B({5, 1, 0, 5, 1, 0, 4}) + std::string(reinterpret_cast<const char*>(&a), 16) + Port16(port);
    }
    }
    return {};
}

// The reply's code, -1 when the proxy closed first; a granted pair is left
// open on fd.
int ReplyCode(int fd, Kind kind) {
    if (kind == Kind::V4 || kind == Kind::V4a) {
        std::string r = RecvExactly(fd, 8);
        return r.size() == 8 ? static_cast<uint8_t>(r[1]) : -1;
    }
    std::string r = RecvExactly(fd, 4);
    if (r.size() < 4) return -1;
    size_t rest = r[3] == 4 ? 16 + 2 : 4 + 2;
    if (RecvExactly(fd, rest).size() != rest) return -1;
    return static_cast<uint8_t>(r[1]);
}

const Case kCases[] = {
    // Numeric names reach the address they stand for.
    {"Dotted", false, Kind::V4, "127.0.0.1", false, 90, 90},
    {"ShortForm4a", false, Kind::V4a, "127.1", false, 90, 90},
    {"Hex4a", false, Kind::V4a, "0x7f.1", false, 90, 90},
    {"Decimal4a", false, Kind::V4a, "2130706433", false, 90, 90},
    {"Octal4a", false, Kind::V4a, "0177.0.0.1", false, 90, 90},
    {"ShortFormName5", false, Kind::V5Name, "127.1", false, 0, 0},
    // A mapped address is the IPv4 address it carries, on either path.
    {"Mapped5", false, Kind::V5Ip6, "::ffff:127.0.0.1", false, 0, 0},
    // A SOCKS4 upstream carries no IPv6 address; directly it is tried
    // (nothing listens there).
    {"IPv6Through4", false, Kind::V5Ip6, "::1", false, 5, 8},
    // The proxy's own listener, at any of its addresses (it listens on all).
    {"OwnPort", false, Kind::V4, "127.0.0.1", true, 91, 91},
    {"OwnPortOtherLoopback", false, Kind::V4, "127.0.0.7", true, 91, 91},
    {"OwnPortHexName5", false, Kind::V5Name, "0x7f.1", true, 2, 2},
    {"OwnPortDecimal4a", false, Kind::V4a, "2130706433", true, 91, 91},
    // What goes nowhere is refused on both paths.
    {"Unspecified", false, Kind::V4, "0.0.0.0", false, 91, 91},
    {"UnspecifiedName5", false, Kind::V5Name, "0.0", false, 1, 1},
    {"MulticastName5", false, Kind::V5Name, "0xe0.1", false, 1, 1},
    // -DENY, in every spelling of a denied address.
    {"DeniedDotted", true, Kind::V4, "127.0.0.1", false, 91, 91},
    {"DeniedShortForm4a", true, Kind::V4a, "127.1", false, 91, 91},
    {"DeniedHex4a", true, Kind::V4a, "0x7f.0.0.1", false, 91, 91},
    {"DeniedOctal4a", true, Kind::V4a, "0177.0.1", false, 91, 91},
    {"DeniedLiteral5", true, Kind::V5Ip, "127.0.0.1", false, 2, 2},
    {"DeniedDecimalName5", true, Kind::V5Name, "2130706433", false, 2, 2},
    {"DeniedMapped5", true, Kind::V5Ip6, "::ffff:127.0.0.1", false, 2, 2},
    {"DeniedIPv6", true, Kind::V5Ip6, "::1", false, 2, 8},
    // Every address of the name is denied here; passed on unresolved, the
    // name is the upstream's to decide (Dante refuses it: its rules name
    // addresses only).
    {"DeniedName4a", true, Kind::V4a, "localhost", false, 91, 91},
};

void RunTable(bool chained, const testsupport::Dante* dante) {
    Server echo(Echo());
    std::vector<std::string> more;
    if (chained) more = {"-RH127.0.0.1", std::to_string(dante->Port())};
    char tmpl[] = "/tmp/vantrelo-deny-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string log = std::string(tmpl) + "/relay.log";
    std::vector<std::string> base = {"-P0", "-GO", "-SOCKS4A", "-SOCKS5", "-LOG" + log};
    base.insert(base.end(), more.begin(), more.end());
    Proxy open(base);
    base.push_back("-DENY127.0.0.1,::1");
    Proxy deny(base);
    const uint16_t openPort = open.WaitListening(), denyPort = deny.WaitListening();
    ASSERT_NE(openPort, 0);
    ASSERT_NE(denyPort, 0);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const uint16_t proxyPort = c.deny ? denyPort : openPort;
        const uint16_t dest = c.ownPort ? proxyPort : echo.Port();
        const size_t reached = echo.Accepted();
        Fd s = Connect(proxyPort);
        ASSERT_TRUE(s);
        ASSERT_TRUE(SendAll(s.Get(), RequestFor(c, dest)));
        const bool v5 = c.kind != Kind::V4 && c.kind != Kind::V4a;
        if (v5) {
            EXPECT_EQ(RecvExactly(s.Get(), 2), B({5, 0}));
        }
        const int want = chained ? c.chained : c.direct;
        EXPECT_EQ(ReplyCode(s.Get(), c.kind), want);
        if (want == 90 || (v5 && want == 0)) {
            ASSERT_TRUE(SendAll(s.Get(), "ping"));
            EXPECT_EQ(RecvExactly(s.Get(), 4), "ping");
        } else {
            EXPECT_TRUE(RecvEnd(s.Get()));
            EXPECT_EQ(echo.Accepted(), reached) << "a refused request reached the destination";
        }
    }
    // A numeric name is logged with the address it was read as.
    const std::string shown = "127.1:" + std::to_string(echo.Port()) + " (127.0.0.1)";
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(log).find(shown) != std::string::npos; }, std::chrono::seconds(10)))
        << ReadAll(log);
    open.Terminate();
    deny.Terminate();
    std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

TEST(Destinations, TableOnTheDirectPath) { RunTable(false, nullptr); }

TEST(Destinations, TableThroughDante) {
    testsupport::Dante dante;
    if (std::string why = dante.Start(); !why.empty()) GTEST_SKIP() << why;
    RunTable(true, &dante);
}

TEST(Destinations, ListThatDoesNotParseIsAUsageError) {
    for (const char* bad : {"-DENY", "-DENY127.0.0.1,", "-DENY10.0.0.0/33", "-DENY::1/129", "-DENYlocalhost",
                            "-DENY127.1", "-DENY10.0.0.0/", "-DENY10.0.0.0/8x"}) {
        SCOPED_TRACE(bad);
        ToolResult r = RunTool({VANTRELO_EXE, "-NOGUI", "-P0", bad}, "", std::chrono::seconds(30));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("-DENY"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace e2e
