// -DENY's address blocks: what parses, what each block holds (mapped
// addresses as their IPv4 ones), and which endpoints reach a listener.
#include "net/AddressBlocks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using net::TAddressBlocks;
using net::TIpAddress;

// The text must be a literal that ParseIpLiteral takes, since the optional is dereferenced
// unchecked.
TIpAddress A(const char* text) { return *net::ParseIpLiteral(text); }

TEST(AddressBlocks, ListsThatDoNotParse) {
    for (const char* bad : {"", ",", "127.0.0.1,", ",::1", "127.1", "0x7f.0.0.1", "localhost", "10.0.0.0/33",
                            "::/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0 /8",
                            " 10.0.0.1", "[::1]", "::1%lo", "10.0.0.0/0008"}) {
        // The quotes make an empty text or a leading blank visible in the failure message.
        EXPECT_FALSE(TAddressBlocks::Parse(bad).has_value()) << '"' << bad << '"';
    }
    EXPECT_EQ(TAddressBlocks::Parse("10.0.0.0/8,::1,fd00::/8,127.0.0.1/32,0.0.0.0/0")->Size(), 5u);
}

TEST(AddressBlocks, EachBlockHoldsItsAddresses) {
    struct Case {
        const char* list;
        const char* addr;
        bool inside;
    } cases[] = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the base do not matter
        {"192.168.1.128/25", "192.168.1.200", true},
        {"192.168.1.128/25", "192.168.1.127", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},
        {"::1", "::1", true},
        {"::1", "::2", false},
        {"fd00::/8", "fdab::1", true},
        {"fd00::/8", "fe80::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        // A mapped destination is its IPv4 address, for either kind of entry.
        {"127.0.0.0/8", "::ffff:127.0.0.5", true},
        {"::ffff:127.0.0.0/104", "127.0.0.5", true},
        {"::ffff:127.0.0.0/104", "::ffff:127.0.0.5", true},
        {"::ffff:127.0.0.0/104", "128.0.0.1", false},
        {"::/0", "127.0.0.1", false},  // IPv4 only in the mapped form
        {"::/0", "::5", true},
        {"10.0.0.1,::1,192.168.0.0/16", "192.168.4.4", true},
    };
    for (const auto& c : cases) {
        auto list = TAddressBlocks::Parse(c.list);
        ASSERT_TRUE(list.has_value()) << c.list;
        EXPECT_EQ(list->Contains(A(c.addr)), c.inside) << c.list << " / " << c.addr;
    }
}

// A listening socket on loopback (or any address), and its port.
int ListenAt(const char* ip, uint16_t& port, int family = AF_INET) {
    // The family has to fit the literal: "::" needs AF_INET6 passed along. On failure the result
    // is -1 and the port keeps its old value.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = net::ToSockaddr(A(ip), 0, ss);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1) != 0) return -1;
    // getsockname reads len as the room it may fill, so it is set back from the length of the
    // bound address to the whole storage.
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = net::PortOf(reinterpret_cast<sockaddr*>(&ss), len);
    return fd;
}

TEST(ReachesListener, OwnAddressAndPortOrAnyLocalAddressOfAWildcard) {
    uint16_t p = 0, w = 0;
    int one = ListenAt("127.0.0.1", p);
    ASSERT_GE(one, 0);
    EXPECT_TRUE(net::ReachesListener(one, A("127.0.0.1"), p));
    EXPECT_TRUE(net::ReachesListener(one, A("::ffff:127.0.0.1"), p));
    EXPECT_FALSE(net::ReachesListener(one, A("127.0.0.2"), p));
    // The sum is an int; the cast wraps 65535 to 0, which still differs from the listener's port.
    EXPECT_FALSE(net::ReachesListener(one, A("127.0.0.1"), static_cast<uint16_t>(p + 1)));
    EXPECT_FALSE(net::ReachesListener(-1, A("127.0.0.1"), p));
    ::close(one);

    int any = ListenAt("0.0.0.0", w);
    ASSERT_GE(any, 0);
    EXPECT_TRUE(net::ReachesListener(any, A("127.0.0.1"), w));
    EXPECT_TRUE(net::ReachesListener(any, A("127.9.8.7"), w));
    EXPECT_FALSE(net::ReachesListener(any, A("::1"), w)) << "an IPv4 listener takes no IPv6 connection";
    EXPECT_FALSE(net::ReachesListener(any, A("192.0.2.1"), w)) << "a documentation address is no one's";
    // Every address of this host's interfaces.
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs also lists interfaces without an address, whose ifa_addr is null, and entries
        // of other families.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        auto own = net::FromSockaddr(i->ifa_addr, sizeof(sockaddr_in));
        EXPECT_TRUE(net::ReachesListener(any, *own, w)) << net::IpText(*own);
    }
    ::freeifaddrs(list);
    ::close(any);

    uint16_t d = 0;
    int dual = ListenAt("::", d, AF_INET6);
    // The skip leaves the test here, after the IPv4 checks have run.
    if (dual < 0) GTEST_SKIP() << "no IPv6 here";
    EXPECT_TRUE(net::ReachesListener(dual, A("::1"), d));
    // ListenAt leaves IPV6_V6ONLY alone, so this expectation relies on the system default of
    // accepting IPv4 on the IPv6 wildcard.
    EXPECT_TRUE(net::ReachesListener(dual, A("127.0.0.1"), d));
    ::close(dual);
}

}  // namespace
