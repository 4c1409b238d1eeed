// The host-matching rule as pure text matching: nothing connects to the
// addresses named here.
#include "ComponentHarness.h"

#include "buffsock/BufferedComponents.h"
#include "net/ServerSocket.h"

#include <gtest/gtest.h>

namespace {

struct MatchCase {
    std::vector<std::string> entries;
    const char* address;
    const char* hostName;  // what the reverse lookup finds ("" = it failed)
    bool listed;
};

TEST(HostListed, MatchesComponentByComponent) {
    const MatchCase cases[] = {
        // "*" stands for one component.
        {{"192.168.1.*"}, "192.168.1.20", "", true},
        {{"192.168.1.*"}, "192.168.2.20", "", false},
        // A shorter entry compares only its own components.
        {{"10"}, "10.0.0.1", "", true},
        {{"10"}, "10.200.3.4", "", true},
        {{"10"}, "100.0.0.1", "", false},
        {{"10"}, "11.10.0.1", "", false},
        {{"192.168"}, "192.168.77.1", "", true},
        // Components are texts: no prefix match, no numeric equality.
        {{"192.168.1.5"}, "192.168.1.50", "", false},
        {{"192.168.1.5"}, "192.168.1.5", "", true},
        {{"192.168.001.5"}, "192.168.1.5", "", false},
        {{"192.168.001.5"}, "192.168.001.5", "", true},  // only the identical text
        {{"*"}, "172.16.9.9", "", true},
        {{""}, "172.16.9.9", "", false},
        {{}, "172.16.9.9", "", false},
        // Components beyond the address's four are not compared.
        {{"192.168.1.5.7"}, "192.168.1.5", "", true},
        {{"192.168.1.6.7"}, "192.168.1.5", "", false},
        // Entries in order; the first match decides, empty ones are skipped.
        {{"", "10.1", "192.168.1.*"}, "192.168.1.9", "", true},
        {{"", "10.1", "172.16"}, "192.168.1.9", "", false},
    };
    for (const auto& c : cases) {
        int lookups = 0;
        bool got = net::HostListed(c.entries, c.address, [&] {
            ++lookups;
            return std::string(c.hostName);
        });
        std::string shown;
        for (const auto& e : c.entries) shown += "[" + e + "]";
        EXPECT_EQ(got, c.listed) << shown << " against " << c.address;
        EXPECT_EQ(lookups, 0) << "a numeric entry needs no host name: " << shown;
    }
}

TEST(HostListed, WordEntriesCompareLabelsOfTheHostName) {
    const MatchCase cases[] = {
        {{"localhost"}, "127.0.0.1", "localhost", true},
        {{"Localhost"}, "127.0.0.1", "localhost", false},  // case matters
        {{"host"}, "10.0.0.7", "host.example.org", true},  // fewer labels
        {{"host.example"}, "10.0.0.7", "host.other.org", false},
        {{"*.example"}, "10.0.0.7", "host.example.org", true},
        {{"*.example"}, "10.0.0.7", "host.sample.org", false},
        // A word after numbers makes the whole entry a name pattern.
        {{"10.0.x"}, "10.0.0.7", "10.0.x.lan", true},
        {{"10.0.x"}, "10.0.0.7", "other", false},
        // A failed reverse lookup matches no name entry.
        {{"localhost"}, "127.0.0.1", "", false},
        {{"*"}, "127.0.0.1", "", true},  // numeric: no lookup needed
    };
    for (const auto& c : cases) {
        bool got = net::HostListed(c.entries, c.address, [&] { return std::string(c.hostName); });
        EXPECT_EQ(got, c.listed) << c.entries[0] << " against " << c.address << " named '" << c.hostName << "'";
    }
}

class IsHostListedTest : public vtest::LoopTest {};

TEST_F(IsHostListedTest, ServerUsesItsListAndAReverseLookup) {
    buffsock::TBinaryServer server(loop);
    EXPECT_FALSE(server.IsHostListed("192.168.1.20"));  // empty list
    server.RestrictedHosts = {"192.168.1.*", "10"};
    EXPECT_TRUE(server.IsHostListed("192.168.1.20"));
    EXPECT_FALSE(server.IsHostListed("192.168.2.20"));
    EXPECT_TRUE(server.IsHostListed("10.9.8.7"));
    EXPECT_FALSE(server.IsHostListed("192.168.001.20"));

    // The name comes from /etc/hosts; 0.0.0.0 cannot be looked up at all,
    // which counts as no match rather than an error.
    server.RestrictedHosts = {"localhost"};
    EXPECT_TRUE(server.IsHostListed("127.0.0.1"));
    EXPECT_FALSE(server.IsHostListed("0.0.0.0"));
}

TEST_F(IsHostListedTest, ListReplacedDuringTheReverseLookupIsNotUsedHalfWay) {
    buffsock::TBinaryServer server(loop);
    server.RestrictedHosts = {"localhost"};
    // The lookup waits in place; a handler meanwhile fills the list anew.
    target.OnMessage = [&](unsigned) { server.RestrictedHosts.assign(64, "vantrelo-elsewhere.example"); };
    loop.PostMessage(targetId, 1, 0, 0);
    EXPECT_TRUE(server.IsHostListed("127.0.0.1"));
    EXPECT_EQ(server.RestrictedHosts.size(), 64u) << "the handler ran during the lookup";
}

}  // namespace
