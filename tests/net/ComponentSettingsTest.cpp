// Settings of a component: what Port, TimeOut and Address derive, seen
// through the address a socket would connect to or listen on.
#include "ComponentHarness.h"

#include "net/ClientSocket.h"
#include "net/Resolver.h"
#include "net/SockError.h"

#include <gtest/gtest.h>

namespace {

class SettingsTest : public vtest::LoopTest {};

TEST_F(SettingsTest, PortTextGivesTheNumberOrTheServicesPort) {
    struct Case {
        const char* text;
        uint16_t port;
    } cases[] = {
        {"1080", 1080},
        {"0", 0},
        {"70000", 4464},  // low 16 bits
        {" 1080", 1080},  // leading blanks are allowed
        {"$438", 1080},   // hexadecimal
        {"http", 80},     // from /etc/services
        {"-1", 0},        // not a number here: a service name nobody has
        {"vantrelo-no-such-service", 0},
        {"1080 ", 0},     // trailing blank: a service name
    };
    for (const auto& c : cases) {
        net::TCustomClientSocket comp(loop);
        comp.SetAddress("127.0.0.1");
        comp.SetPort(c.text);
        EXPECT_EQ(comp.Port(), c.text) << "the text is kept as assigned";
        EXPECT_EQ(comp.PortNumber(), c.port) << '"' << c.text << '"';
        EXPECT_EQ(ntohs(comp.Resolve().sin_port), c.port) << '"' << c.text << '"';
    }
}

TEST_F(SettingsTest, PortNumberNamesItsService) {
    net::TCustomClientSocket comp(loop);
    comp.SetPort("1080");
    EXPECT_EQ(comp.ServiceName(), "socks");
    comp.SetPort("-1");
    EXPECT_EQ(comp.ServiceName(), "-1");
    comp.SetPort("4464");
    EXPECT_EQ(ntohs(comp.Resolve().sin_port), 4464);
}

// /etc/services names some ports with a name it maps to another port
// first (dicom: 104 and 11112); the number must still win.
TEST_F(SettingsTest, PortNumberIsNotMovedByItsServiceName) {
    int moved = -1;
    for (int p = 1; p < 65536 && moved < 0; ++p) {
        std::string name = net::ServiceName(static_cast<uint16_t>(p), "tcp");
        if (!name.empty() && net::ServicePort(name, "tcp") != p) moved = p;
    }
    if (moved < 0) GTEST_SKIP() << "no such port in this services database";
    net::TCustomClientSocket comp(loop);
    comp.SetAddress("127.0.0.1");
    comp.SetPort(std::to_string(moved));
    EXPECT_EQ(comp.PortNumber(), moved);
    EXPECT_EQ(ntohs(comp.Resolve().sin_port), moved);
}

TEST_F(SettingsTest, NegativeTimeOutIsStoredAsZero) {
    net::TCustomClientSocket comp(loop);
    EXPECT_EQ(comp.TimeOut(), 0);
    comp.SetTimeOut(-5);
    EXPECT_EQ(comp.TimeOut(), 0);
    comp.SetTimeOut(30);
    EXPECT_EQ(comp.TimeOut(), 30);
}

TEST_F(SettingsTest, AddressResolution) {
    {
        net::TCustomClientSocket comp(loop);
        EXPECT_EQ(comp.Address(), "");
        EXPECT_EQ(comp.Resolve().sin_addr.s_addr, htonl(INADDR_ANY)) << "before any assignment";
    }
    struct Case {
        const char* text;
        const char* addr;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"localhost", "127.0.0.1"},  // a name, looked up when resolving
    };
    for (const auto& c : cases) {
        net::TCustomClientSocket comp(loop);
        comp.SetAddress(c.text);
        sockaddr_in sa = comp.Resolve();
        EXPECT_EQ(sa.sin_family, AF_INET);
        EXPECT_EQ(net::AddrText(sa.sin_addr), c.addr) << c.text;
    }
    net::TCustomClientSocket comp(loop);
    comp.SetAddress("127.0.0.1");
    comp.SetAddress("");
    try {
        comp.Resolve();
        ADD_FAILURE() << "an empty address resolved";
    } catch (const net::ESockError& e) {
        EXPECT_STREQ(e.what(), "No address specified");
    }
}

}  // namespace
