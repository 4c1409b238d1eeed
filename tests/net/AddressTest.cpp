// Addresses of either family: what a user may type, how they are shown and
// logged, and which ones no connection may go to.
#include "net/Address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

using net::TIpAddress;

TEST(IpLiteral, ParsesBothFamiliesAndShowsTheCanonicalForm) {
    struct Case {
        const char* text;
        const char* shown;  // nullptr: no literal
        int family;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", AF_INET},
        {"0.0.0.0", "0.0.0.0", AF_INET},
        {"::1", "::1", AF_INET6},
        {"::", "::", AF_INET6},
        {"0:0:0:0:0:0:0:1", "::1", AF_INET6},
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", AF_INET6},
        {"fe80:0:0:0:0:0:0:0", "fe80::", AF_INET6},
        // Mapped: shown as the IPv4 address, though parsed as IPv6.
        {"::ffff:127.0.0.2", "127.0.0.2", AF_INET6},
        {"::FFFF:7f00:3", "127.0.0.3", AF_INET6},
        // The short and octal forms that the host list's grammar takes are
        // no literals here: an -ADDR must say exactly one address.
        {"10.1", nullptr, 0},
        {"0x7f.0.0.1", nullptr, 0},
        {"127.0.0.01", nullptr, 0},
        {"256.0.0.1", nullptr, 0},
        {" ::1", nullptr, 0},
        {"::1 ", nullptr, 0},
        {"[::1]", nullptr, 0},
        {"::1%lo", nullptr, 0},
        {"1:2:3:4:5:6:7:8:9", nullptr, 0},
        {"localhost", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto a = net::ParseIpLiteral(c.text);
        // A row without a shown form ends here, because the checks below dereference the parse
        // result and compare against the shown text.
        if (!c.shown) {
            EXPECT_FALSE(a.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(a.has_value()) << c.text;
        EXPECT_EQ(a->family, c.family) << c.text;
        EXPECT_EQ(net::IpText(*a), c.shown) << c.text;
    }
}

TEST(IpLiteral, EndpointsBracketIPv6Only) {
    struct Case {
        const char* text;
        uint16_t port;
        const char* endpoint;
    } cases[] = {
        {"127.0.0.1", 1080, "127.0.0.1:1080"},
        {"::1", 80, "[::1]:80"},
        {"2001:db8::7", 0, "[2001:db8::7]:0"},
        {"::ffff:10.0.0.1", 65535, "10.0.0.1:65535"},
    };
    for (const auto& c : cases) {
        auto a = net::ParseIpLiteral(c.text);
        ASSERT_TRUE(a.has_value()) << c.text;
        EXPECT_EQ(net::EndpointText(*a, c.port), c.endpoint);
    }
}

TEST(SocketAddress, RoundTripsAndUnmapsWhatTheKernelGives) {
    // No mapped address is in this list: FromSockaddr would turn it into its IPv4 form, which
    // would not equal the parsed one.
    for (const char* text : {"127.0.0.1", "::1", "2001:db8::1:2"}) {
        auto a = net::ParseIpLiteral(text);
        ASSERT_TRUE(a);
        sockaddr_storage ss{};
        // The length returned is the one that belongs to the address's family; FromSockaddr and
        // PortOf get it back to judge how much of the storage counts.
        socklen_t len = net::ToSockaddr(*a, 4321, ss);
        auto back = net::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, *a) << text;
        EXPECT_EQ(net::PortOf(reinterpret_cast<sockaddr*>(&ss), len), 4321) << text;
    }
    // A dual-stack listener reports an IPv4 client this way.
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(5000);
    inet_pton(AF_INET6, "::ffff:127.0.0.9", &s6.sin6_addr);
    auto a = net::FromSockaddr(reinterpret_cast<sockaddr*>(&s6), sizeof s6);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->IsV6());
    EXPECT_EQ(net::IpText(*a), "127.0.0.9");
    // Unmapping has to yield the very value that parsing the plain IPv4 text gives, family
    // included, or comparisons between a client's address and a typed one would miss.
    EXPECT_EQ(*a, *net::ParseIpLiteral("127.0.0.9"));
    // Cut short, or of another family: no address.
    EXPECT_FALSE(net::FromSockaddr(reinterpret_cast<sockaddr*>(&s6), sizeof(sockaddr_in)));
    // A family without ports is answered with no address and port 0, so callers of PortOf need no
    // check of the family first.
    sockaddr un{};
    un.sa_family = AF_UNIX;
    EXPECT_FALSE(net::FromSockaddr(&un, sizeof un));
    EXPECT_EQ(net::PortOf(&un, sizeof un), 0);
}

TEST(BadDestination, UnspecifiedAndMulticastInEitherFamily) {
    struct Case {
        const char* text;
        bool bad;
    } cases[] = {
        {"0.0.0.0", true},       {"224.0.0.1", true},       {"239.255.255.255", true}, {"::", true},
        {"ff02::1", true},       {"ff05::2", true},         {"::ffff:0.0.0.0", true},  {"::ffff:224.0.0.5", true},
        {"127.0.0.1", false},    {"223.255.255.255", false}, {"240.0.0.1", false},     {"::1", false},
        {"fe80::1", false},      {"::ffff:127.0.0.1", false},
    };
    for (const auto& c : cases) {
        auto a = net::ParseIpLiteral(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(net::IsBadDestination(*a), c.bad) << c.text;
    }
}

TEST(ListenAddress, LiteralsOnlyAndOnlyTheIPv6AnyIsDualStack) {
    struct Case {
        const char* text;
        const char* shown;  // nullptr: a usage error
        bool dual;
        int family;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", false, AF_INET},
        {"0.0.0.0", "0.0.0.0", false, AF_INET},
        {"::1", "::1", false, AF_INET6},
        {"::", "::", true, AF_INET6},
        {"::ffff:127.0.0.1", "127.0.0.1", false, AF_INET},
        {"localhost", nullptr, false, 0},
        {"", nullptr, false, 0},
        {"127.1", nullptr, false, 0},
    };
    for (const auto& c : cases) {
        auto a = net::ParseListenAddress(c.text);
        if (!c.shown) {
            EXPECT_FALSE(a) << c.text;
            continue;
        }
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(net::IpText(*a), c.shown);
        EXPECT_EQ(a->family, c.family) << c.text;
        EXPECT_EQ(net::IsDualStack(*a), c.dual) << c.text;
    }
}

}  // namespace
