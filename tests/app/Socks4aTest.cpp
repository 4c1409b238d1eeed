// -SOCKS4A: requests that carry a host name after the user id, resolved
// beside the relay (a test resolver stands in for the system's), directly
// or passed on to an upstream server.
#include "support/TestResolver.h"
#include "support/Window.h"

namespace apptest {
using namespace vtest;
namespace {

const std::string kGranted = Bytes({0, 90, 0, 0, 0, 0, 0, 0});

// A SOCKS4a request for name:port with address 0.0.0.x.
std::string Request4a(uint16_t port, const std::string& userId, const std::string& name, int x = 1) {
    return Bytes({4, 1, port >> 8, port & 0xff, 0, 0, 0, x}) + userId + std::string(1, '\0') + name +
           std::string(1, '\0');
}

std::string Refused(uint16_t port, int x = 1) { return Bytes({0, 91, port >> 8, port & 0xff, 0, 0, 0, x}); }

class Socks4a : public AppTest {
protected:
    Socks4a() {
        dns.Add("dest.test", {"127.0.0.1"});
        dns.Add("slow.test", {"127.0.0.1"});
    }
    void Listen(const std::string& logFile = "") {
        CreateListening(logFile);
        form->Relay1.Settings.Socks4A = true;
    }
    // Sends bytes and waits for the client's 8-byte reply, or its end.
    std::string ReplyTo(Peer& c, const std::string& bytes) {
        c.Send(bytes);
        RunUntil([&] {
            c.Pump();
            return c.In.size() >= 8 || c.Eof;
        });
        return c.In.substr(0, 8);
    }
    bool WaitForLookups(const std::function<bool()>& pred) {
        net::TimerId tick = loop.AddTimer(std::chrono::milliseconds(5), true, [] {});
        bool ok = RunUntil(pred);
        loop.CancelTimer(tick);
        return ok;
    }
    vtest::TestResolver dns;
    Listener dst;
};

TEST_F(Socks4a, NameIsResolvedAndOnlyWhatFollowsItReachesTheDestination) {
    TempCwd dir;
    Listen(dir.File("names"));
    auto c = ConnectTo(port);
    // The whole request and data in one segment: the data is lost, as for
    // SOCKS4; what comes after the reply arrives.
    std::string req = Request4a(dst.Port(), "someone", "dest.test");
    EXPECT_EQ(ReplyTo(*c, req), kGranted);
    std::unique_ptr<Peer> d;
    ASSERT_TRUE(RunUntil([&] { return (d = dst.Accept()) != nullptr; }));
    c->Send("payload");
    ASSERT_TRUE(RunUntil([&] {
        d->Pump();
        return d->In.size() >= 7;
    }));
    Settle();
    d->Pump();
    EXPECT_EQ(d->In, "payload");
    EXPECT_EQ(dns.Asked("dest.test"), 1);
    // The table shows the address connected to; the log, the name.
    auto grid = Grid();
    ASSERT_GE(grid.size(), 2u);
    EXPECT_EQ(grid[1][1], "127.0.0.1");
    form->LogChk.SetChecked(false);
    std::string log = ReadFile(dir.File("names.log"));
    std::string client = "127.0.0.1:" + std::to_string(c->LocalPort());
    // ... beside the address it came to.
    std::string dest = "dest.test:" + std::to_string(dst.Port()) + " (127.0.0.1)";
    EXPECT_NE(log.find(client + " to " + dest + " - **Connect**"), std::string::npos) << log;
    EXPECT_NE(log.find(client + " to " + dest + " - payload"), std::string::npos) << log;
}

// A name's IPv6 addresses are tried too, in the resolver's order: here ::1
// refuses (nothing listens there) and its IPv4 address takes the pair.
TEST_F(Socks4a, NameTriesItsAddressesOfBothFamiliesInOrder) {
    dns.Add("both.test", {"::1", "127.0.0.1"});
    Listen();
    auto c = ConnectTo(port);
    EXPECT_EQ(ReplyTo(*c, Request4a(dst.Port(), "", "both.test")), kGranted);
    std::unique_ptr<Peer> d;
    ASSERT_TRUE(RunUntil([&] { return (d = dst.Accept()) != nullptr; }));
    auto grid = Grid();
    ASSERT_GE(grid.size(), 2u);
    EXPECT_EQ(grid[1][1], "127.0.0.1");
}

TEST_F(Socks4a, RequestInPiecesWaitsForTheNamesZero) {
    Listen();
    std::string req = Request4a(dst.Port(), std::string(3000, 'u'), "dest.test");
    auto c = ConnectTo(port);
    // A user id longer than the read buffer, then the name byte by byte.
    size_t nameAt = req.size() - 10;
    c->Send(req.substr(0, nameAt));
    for (size_t i = nameAt; i + 1 < req.size(); ++i) {
        c->Send(req.substr(i, 1));
        Settle();
        EXPECT_EQ(form->OutboundCount(), 0u) << "acted before the name's zero, at " << i;
    }
    EXPECT_EQ(ReplyTo(*c, req.substr(req.size() - 1)), kGranted);
    EXPECT_TRUE(RunUntil([&] { return dst.Accept() != nullptr; }));
}

// Malformed names: 91 and a close; nothing reaches a destination.
TEST_F(Socks4a, MalformedNamesAreRefused) {
    Listen();
    const std::string tooLong(256, 'n');
    const struct {
        const char* what;
        std::string bytes;
        int x;
    } cases[] = {
        {"empty name", Request4a(0, "id", ""), 1},
        {"longer than 255", Request4a(0, "", tooLong), 1},
        {"no zero within 255", Bytes({4, 1, 0, 0, 0, 0, 0, 7}) + std::string(1, '\0') + tooLong + "more", 7},
        {"resolves to nothing", Request4a(0, "", "nowhere.test", 255), 255},
    };
    for (const auto& k : cases) {
        std::string bytes = k.bytes;
        bytes[2] = static_cast<char>(dst.Port() >> 8);
        bytes[3] = static_cast<char>(dst.Port() & 0xff);
        auto c = ConnectTo(port);
        EXPECT_EQ(ReplyTo(*c, bytes), Refused(dst.Port(), k.x)) << k.what;
        ASSERT_TRUE(RunUntil([&] {
            c->Pump();
            return c->Eof;
        })) << k.what;
        EXPECT_EQ(c->In.size(), 8u) << k.what;
        EXPECT_TRUE(RunUntil([&] { return form->BinaryServer1.ClientCount() == 0 && form->OutboundCount() == 0; }))
            << k.what;
        EXPECT_FALSE(dst.HasWaiting()) << k.what;
    }
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
}

TEST_F(Socks4a, WithoutTheSwitchTheAddressIsTakenAsItIs) {
    CreateListening();
    auto c = ConnectTo(port);
    // 0.0.0.1 is no name request: the proxy tries that address, as SOCKS4 says.
    std::string req = Request4a(dst.Port(), "", "dest.test");
    std::string reply = ReplyTo(*c, req);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[1], 91);
    EXPECT_EQ(dns.Asked("dest.test"), 0);
    EXPECT_FALSE(dst.HasWaiting());
}

TEST_F(Socks4a, PairsRelayWhileANameResolves) {
    Listen();
    dns.Hold("slow.test");
    auto slow = ConnectTo(port);
    slow->Send(Request4a(dst.Port(), "", "slow.test"));
    ASSERT_TRUE(WaitForLookups([&] { return dns.Asked("slow.test") == 1; }));

    Pair p = OpenPair(dst);
    for (int i = 0; i < 20; ++i) {
        std::string msg = "ping" + std::to_string(i);
        p.client->Send(msg);
        ASSERT_TRUE(RunUntil([&] {
            p.dest->Pump();
            return p.dest->In.size() >= msg.size();
        }));
        EXPECT_EQ(p.dest->In, msg);
        p.dest->In.clear();
    }
    slow->Pump();
    EXPECT_EQ(slow->In, "");

    dns.Release("slow.test");
    ASSERT_TRUE(RunUntil([&] {
        slow->Pump();
        return slow->In.size() >= 8;
    }));
    EXPECT_EQ(slow->In, kGranted);
}

TEST_F(Socks4a, ClientLeavingWhileItsNameResolvesEndsEverything) {
    Listen();
    dns.Hold("slow.test");
    auto c = ConnectTo(port);
    c->Send(Request4a(dst.Port(), "", "slow.test"));
    ASSERT_TRUE(WaitForLookups([&] { return dns.Asked("slow.test") == 1; }));
    ASSERT_EQ(form->OutboundCount(), 1u);
    c->Close();
    ASSERT_TRUE(RunUntil([&] { return form->BinaryServer1.ClientCount() == 0 && form->OutboundCount() == 0; }));
    int answered = dns.Answered();
    dns.Release("slow.test");
    ASSERT_TRUE(WaitForLookups([&] { return dns.Answered() == answered + 1; }));
    Settle();
    EXPECT_FALSE(dst.HasWaiting()) << "the answer was dropped";
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
}

// Through an upstream server, the name goes on in a SOCKS4a request of the
// proxy's own (with an empty user id) and is never resolved here.
TEST_F(Socks4a, ChainedNameReachesTheUpstreamAsSocks4a) {
    Listener upstream;
    Create({"-P0", "-SOCKS4A", "-RHupstream.test", std::to_string(upstream.Port())});
    dns.Add("upstream.test", {"127.0.0.1"});
    ASSERT_NE(Start(), 0);
    auto c = ConnectTo(port);
    c->Send(Request4a(8080, "the user", "far.away.test"));
    std::unique_ptr<Peer> u;
    const std::string want = Request4a(8080, "", "far.away.test");
    ASSERT_TRUE(RunUntil([&] {
        if (!u) u = upstream.Accept();
        if (u) u->Pump();
        return u && u->In.size() >= want.size();
    }));
    EXPECT_EQ(u->In, want);
    EXPECT_EQ(dns.Asked("far.away.test"), 0);
    u->Send(kGranted);
    ASSERT_TRUE(RunUntil([&] {
        c->Pump();
        return c->In.size() >= 8;
    }));
    EXPECT_EQ(c->In, kGranted);
}

TEST_F(Socks4a, UpstreamNameThatIsNotFoundRefusesAsAFailedOpen) {
    Listener upstream;
    Create({"-P0", "-RHnowhere.test", std::to_string(upstream.Port())});
    ASSERT_NE(Start(), 0);
    auto c = ConnectTo(port);
    std::string reply = ReplyTo(*c, Request(dst.Port()));
    EXPECT_EQ(reply, Bytes({0, 91, dst.Port() >> 8, dst.Port() & 0xff, 127, 0, 0, 1}));
    ASSERT_TRUE(RunUntil([&] {
        c->Pump();
        return c->Eof;
    }));
    EXPECT_TRUE(RunUntil([&] { return form->OutboundCount() == 0; }));
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
    EXPECT_EQ(form->StatusBar1.SimpleText(), " Listening on port: " + std::to_string(port));
}

}  // namespace
}  // namespace apptest
