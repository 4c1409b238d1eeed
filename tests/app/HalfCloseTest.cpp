// A side that ends only its sending direction: the other direction goes on,
// and the pair ends once both have, at once on a reset, and on Stop.
#include "support/Window.h"

#include <sys/socket.h>

namespace apptest {
using namespace vtest;
namespace {

const std::vector<std::string> kHeader = {"Incoming IP", "Dest IP", "Sent Bytes", "Recv Bytes"};
const std::vector<std::string> kFree = {"", "", "", ""};

void ShutdownWrite(Peer& p) { ASSERT_EQ(::shutdown(p.Fd(), SHUT_WR), 0); }

class HalfClose : public AppTest {
protected:
    HalfClose() { CreateListening(dir.File("relay.log")); }

    bool Gets(Peer& p, const std::string& want) {
        return RunUntil([&] {
            p.Pump();
            return p.In.size() >= want.size();
        }) && p.In == want;
    }
    bool SeesEnd(Peer& p) {
        return RunUntil([&] {
            p.Pump();
            return p.Eof || p.Broken;
        });
    }
    bool PairEnded() {
        return RunUntil([&] { return form->OutboundCount() == 0 && form->BinaryServer1.ClientCount() == 0; });
    }
    void ExpectIdle() {
        EXPECT_EQ(Grid(), (std::vector<std::vector<std::string>>{kHeader, kFree}));
        EXPECT_EQ(form->StatusBar1.SimpleText(), "0 Client(s) connected");
    }
    std::string CloseLines() {
        app.RunHandler([&] { form->StopBut.Click(); });
        std::string text = ReadFile(dir.File("relay.log")), lines;
        for (size_t at = 0; (at = text.find(" - **Clos", at)) != std::string::npos; ++at)
            lines += text.substr(at + 3, text.find("\r\n", at) - at - 3) + "\n";
        return lines;
    }

    TempCwd dir;
    Listener dst;
};

// Either side ends first; the other still sends its whole answer, and only
// then does the pair end, with one close line, that of the first side.
struct FirstToEnd {
    const char* name;
    bool client;
};
void PrintTo(const FirstToEnd& f, std::ostream* os) { *os << f.name; }

class HalfCloseBySide : public HalfClose, public ::testing::WithParamInterface<FirstToEnd> {};

TEST_P(HalfCloseBySide, TheOtherDirectionGoesOnUntilItEndsToo) {
    const bool clientFirst = GetParam().client;
    Pair p = OpenPair(dst);
    ASSERT_TRUE(p.client && p.dest);
    Peer& first = clientFirst ? *p.client : *p.dest;
    Peer& second = clientFirst ? *p.dest : *p.client;

    first.Send("request");
    ShutdownWrite(first);
    ASSERT_TRUE(Gets(second, "request"));
    ASSERT_TRUE(SeesEnd(second)) << "the end is passed on";
    EXPECT_FALSE(second.Broken);
    // The count is the limit's: a client whose end has gone on is off it.
    EXPECT_EQ(form->StatusBar1.SimpleText(), clientFirst ? "0 Client(s) connected" : "1 Client(s) connected");
    EXPECT_EQ(form->OutboundCount(), 1u);

    // The answer is larger than one buffer, so its end waits behind it.
    std::string answer(200000, '\0');
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('a' + i % 23);
    size_t sent = 0;
    ASSERT_TRUE(RunUntil([&] {
        sent += second.SendSome(answer.data() + sent, answer.size() - sent);
        first.Pump();
        return sent == answer.size();
    }));
    second.Close();
    ASSERT_TRUE(SeesEnd(first));
    EXPECT_FALSE(first.Broken);
    EXPECT_TRUE(first.In == answer) << "got " << first.In.size() << " of " << answer.size();
    first.Close();
    EXPECT_TRUE(PairEnded());
    ExpectIdle();
    EXPECT_EQ(CloseLines(), clientFirst ? "**Closed by client**\n" : "**Close by server**\n");
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(app, HalfCloseBySide,
                         ::testing::Values(FirstToEnd{"ClientFirst", true}, FirstToEnd{"DestinationFirst", false}),
                         [](const ::testing::TestParamInfo<FirstToEnd>& i) { return std::string(i.param.name); });

TEST_F(HalfClose, AResetOfTheOpenSideEndsThePairAtOnce) {
    Pair p = OpenPair(dst);
    ASSERT_TRUE(p.client && p.dest);
    ShutdownWrite(*p.client);
    ASSERT_TRUE(SeesEnd(*p.dest));
    p.dest->Reset();
    EXPECT_TRUE(SeesEnd(*p.client));
    EXPECT_TRUE(PairEnded());
    ExpectIdle();
    EXPECT_EQ(CloseLines(), "**Closed by client**\n");
}

// The client's end waits behind input held back for a destination that
// does not read; when that destination resets, the client's socket still
// closes as soon as its end is read, not at the flush deadline.
TEST_F(HalfClose, AClientsEndBehindHeldInputClosesItsSocketAfterAReset) {
    form->Relay1.Settings.FlushDeadline = std::chrono::milliseconds(60000);
    Listener slow("127.0.0.1", 16, 4096);
    Pair p = OpenPair(slow);
    ASSERT_TRUE(p.client && p.dest);
    app::MyBufferedSocket* clientSock = ServerSide(*p.client);
    ASSERT_NE(clientSock, nullptr);
    std::string chunk(65536, 'x');
    ASSERT_TRUE(RunUntil([&] {
        p.client->SendSome(chunk.data(), chunk.size());
        return clientSock->FlowPaused();
    })) << "the proxy never held the client back";
    for (int i = 0; i < 4; ++i) p.client->SendSome(chunk.data(), chunk.size());  // more behind the pause
    ShutdownWrite(*p.client);
    p.dest->Reset();
    EXPECT_TRUE(PairEnded());
    EXPECT_TRUE(SeesEnd(*p.client));
}

TEST_F(HalfClose, StopEndsAHalfClosedPairAtOnce) {
    Pair p = OpenPair(dst);
    ASSERT_TRUE(p.client && p.dest);
    p.dest->Send("greeting");
    ShutdownWrite(*p.dest);
    ASSERT_TRUE(Gets(*p.client, "greeting"));
    ASSERT_TRUE(SeesEnd(*p.client));
    app.RunHandler([&] { form->StopBut.Click(); });
    EXPECT_TRUE(SeesEnd(*p.dest));
    EXPECT_TRUE(PairEnded());
    EXPECT_EQ(Grid(), (std::vector<std::vector<std::string>>{kHeader, kFree}));
    EXPECT_EQ(form->StatusBar1.SimpleText(), "Stopped.");
}

}  // namespace
}  // namespace apptest
