// A name lookup waits in place: other messages and timers go on, socket
// notifications wait until it ends and then come in their order.
#include "ComponentHarness.h"

#include "buffsock/BufferedComponents.h"

#include <gtest/gtest.h>

namespace {

using vtest::Fd;

class LookupWaitTest : public vtest::LoopTest {};

TEST_F(LookupWaitTest, HoldsSocketNotificationsButNotMessagesOrTimers) {
    buffsock::TBinaryServer server(loop);
    std::vector<net::TSocketBase*> accepted;
    std::vector<std::string> log;
    server.OnAccept = [&](net::TSockCtrl*, net::TSocketBase* s) { accepted.push_back(s); };
    server.OnRead = [&](net::TSockCtrl*, net::TSocketBase* s) {
        auto* b = static_cast<buffsock::TBufferedSocket*>(s);
        char buf[16];
        if (b->Read(buf, sizeof buf) > 0) log.push_back(s == accepted[0] ? "read A" : "read B");
    };
    server.SetAddress("127.0.0.1");
    server.SetPort("0");
    server.Listen(net::SocketClassOf<buffsock::TBufferedSocket>());
    Fd a = vtest::RawConnect(server.PortNumber());
    ASSERT_TRUE(WaitFor([&] { return accepted.size() == 1; }));
    Fd b = vtest::RawConnect(server.PortNumber());
    ASSERT_TRUE(WaitFor([&] { return accepted.size() == 2; }));

    vtest::Target other;
    net::RegId otherId = loop.RegisterTarget(&other);
    other.OnMessage = [&](unsigned) {
        log.push_back("message");
        // B becomes readable while the lookup still waits.
        EXPECT_TRUE(vtest::RawSend(b.Get(), "b"));
    };

    net::TCustomClientSocket looker(loop);
    int err = -1;
    in_addr found{};
    target.OnMessage = [&](unsigned) {
        EXPECT_TRUE(vtest::RawSend(a.Get(), "a"));  // readable before the lookup starts
        loop.PostMessage(otherId, 1, 0, 0);
        loop.AddTimer(std::chrono::milliseconds(0), false, [&] { log.push_back("timer"); });
        err = looker.LookupHost("localhost", found);
        log.push_back("lookup done");
    };
    loop.PostMessage(targetId, 1, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return log.size() >= 5; }));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(net::AddrText(found), "127.0.0.1");
    EXPECT_EQ(log, (std::vector<std::string>{"message", "timer", "lookup done", "read A", "read B"}));
    loop.UnregisterTarget(otherId);
}

TEST_F(LookupWaitTest, AdmissionByHostNameEndsForEveryClient) {
    // Two clients arrive together; each one's reverse lookup runs beside the
    // loop, and both end their admission.
    buffsock::TBinaryServer server(loop);
    server.Restriction = net::hrAccept;
    server.RestrictedHosts = {"localhost"};
    std::vector<int> codes;
    server.OnInfo = [&](net::TSockCtrl*, int code, net::TSocketBase*) {
        if (code == 9 || code == 11) codes.push_back(code);
    };
    server.SetAddress("127.0.0.1");
    server.SetPort("0");
    server.Listen(net::SocketClassOf<buffsock::TBufferedSocket>());
    Fd a = vtest::RawConnect(server.PortNumber());
    Fd b = vtest::RawConnect(server.PortNumber());
    ASSERT_TRUE(WaitFor([&] { return codes.size() == 2; }));
    EXPECT_EQ(codes, (std::vector<int>{9, 9}));
    EXPECT_EQ(server.ClientCount(), 2);
}

}  // namespace
