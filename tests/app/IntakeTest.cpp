// Taking in the SOCKS4 request: real loopback clients through BinaryServer1,
// destinations served by the test's own listener.
#include "support/Window.h"

namespace apptest {
using namespace vtest;
namespace {

const std::string kGranted = Bytes({0, 90, 0, 0, 0, 0, 0, 0});

class Intake : public AppTest {
protected:
    Intake() { CreateListening(); }

    // Waits until the proxy holds n unread bytes of this client.
    bool Buffered(const Peer& c, uint32_t n) {
        return RunUntil([&] {
            auto* s = ServerSide(c);
            return s && s->ReadCount() == n;
        });
    }
    // Waits until the proxy has received n bytes in all from this client.
    bool Received(const Peer& c, uint64_t n) {
        return RunUntil([&] {
            auto* s = ServerSide(c);
            return s && s->BytesReceived() == n;
        });
    }

    Listener dst;
};

TEST_F(Intake, EightBytesWaitTheNinthActs) {
    auto c = ConnectTo(port);
    const std::string req = Request(dst.Port());
    c->Send(req.substr(0, 8));
    ASSERT_TRUE(Buffered(*c, 8));
    auto* s = ServerSide(*c);
    EXPECT_TRUE(s->RequestPending());
    EXPECT_EQ(s->Partner(), nullptr);
    EXPECT_EQ(form->OutboundCount(), 0u);

    c->Send(req.substr(8));
    std::unique_ptr<Peer> d;
    ASSERT_TRUE(RunUntil([&] {
        if (!d) d = dst.Accept();
        c->Pump();
        return d && c->In == kGranted;
    }));
    EXPECT_EQ(form->OutboundCount(), 1u);
}

TEST_F(Intake, RequestNamesTheOutboundPortAndAddress) {
    auto c = ConnectTo(port);
    c->Send(Request(dst.Port()));
    ASSERT_TRUE(RunUntil([&] {
        auto* s = ServerSide(*c);
        return s && s->Partner();
    }));
    auto* out = ServerSide(*c)->Partner();
    auto* client = dynamic_cast<socks::TBinarySocksClient*>(out->Owner());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Port(), std::to_string(dst.Port()));
    EXPECT_EQ(client->Address(), "127.0.0.1");
    EXPECT_FALSE(client->UseSocks());
    EXPECT_FALSE(ServerSide(*c)->RequestPending());
    // Big-endian port, address bytes in order: the connection arrives here.
    std::unique_ptr<Peer> d;
    ASSERT_TRUE(RunUntil([&] { return (d = dst.Accept()) != nullptr; }));
}

// Refused requests: closed at once, no reply, no outbound connection.
TEST_F(Intake, BadRequestsCloseWithoutReply) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"bind", Request(0, "", 2)},
        {"version 5", Bytes({5, 1, 0, 80, 127, 0, 0, 1, 0})},
        // The second request in the same segment must never be read.
        {"bad then good", Bytes({4, 2, 0, 80, 127, 0, 0, 1, 0}) + Request(0)},
    };
    for (const auto& k : cases) {
        auto c = ConnectTo(port);
        std::string bytes = k.bytes;
        // The good request, if any, names the test's listener.
        if (bytes.size() > 9) {
            bytes[11] = static_cast<char>(dst.Port() >> 8);
            bytes[12] = static_cast<char>(dst.Port() & 0xff);
        }
        c->Send(bytes);
        ASSERT_TRUE(RunUntil([&] {
            c->Pump();
            return c->Eof;
        })) << k.what;
        EXPECT_EQ(c->In, "") << k.what;
        EXPECT_EQ(form->OutboundCount(), 0u) << k.what;
        EXPECT_TRUE(RunUntil([&] { return form->BinaryServer1.ClientCount() == 0; })) << k.what;
        EXPECT_FALSE(dst.HasWaiting()) << k.what;
    }
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
}

TEST_F(Intake, ShortGreetingGetsNothingAndStaysOpen) {
    auto c = ConnectTo(port);
    c->Send(Bytes({5, 1, 0}));
    ASSERT_TRUE(Buffered(*c, 3));
    Settle();
    c->Pump();
    EXPECT_EQ(c->In, "");
    EXPECT_FALSE(c->Eof);
    auto* s = ServerSide(*c);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->Connected());
    EXPECT_TRUE(s->RequestPending());
    EXPECT_EQ(form->OutboundCount(), 0u);
    // When it gives up, only the count is refreshed.
    c->Close();
    ASSERT_TRUE(RunUntil([&] { return form->BinaryServer1.ClientCount() == 0; }));
    EXPECT_EQ(form->StatusBar1.SimpleText(), "0 Client(s) connected");
    EXPECT_EQ(Grid()[0][0], "Incoming IP");
}

TEST_F(Intake, LongUserIdInOneSegmentIsConsumed) {
    auto c = ConnectTo(port);
    c->Send(Request(dst.Port(), std::string(300, 'u')));
    std::unique_ptr<Peer> d;
    ASSERT_TRUE(RunUntil([&] {
        if (!d) d = dst.Accept();
        c->Pump();
        return d && c->In == kGranted;
    }));
    auto* s = ServerSide(*c);
    EXPECT_EQ(s->ReadCount(), 0u);
    EXPECT_FALSE(s->Dir.userIdPending);
    c->Send("after");
    ASSERT_TRUE(RunUntil([&] {
        d->Pump();
        return d->In.size() >= 5;
    }));
    EXPECT_EQ(d->In, "after");
}

// The user id arrives in pieces: what came with the request is the
// request's, and whatever comes after the reply is the client's data, its
// zero included, as it would be for any peer; nothing waits for a zero that
// may never come.
TEST_F(Intake, AUserIdsRestAfterTheRequestIsData) {
    const std::vector<std::vector<std::string>> splits = {
        {std::string("def\0payload", 11)},
        {"def", std::string("\0payload", 8)},
        {"d", std::string("ef\0", 3), "pay", "load"},
        {"payload"},  // the zero never comes
    };
    for (const auto& pieces : splits) {
        auto c = ConnectTo(port);
        std::string req = Request(dst.Port(), "abc");
        req.pop_back();  // the zero comes later
        c->Send(req);
        std::unique_ptr<Peer> d;
        ASSERT_TRUE(RunUntil([&] {
            if (!d) d = dst.Accept();
            c->Pump();
            return d && c->In == kGranted;
        }));
        std::string rest;
        for (const auto& piece : pieces) {
            c->Send(piece);
            rest += piece;
        }
        ASSERT_TRUE(RunUntil([&] {
            d->Pump();
            return d->In.size() >= rest.size();
        })) << d->In.size() << " of " << rest.size();
        Settle();
        d->Pump();
        EXPECT_EQ(d->In, rest) << pieces.size() << " pieces";
    }
}

}  // namespace
}  // namespace apptest
