// Connecting, relaying and tearing pairs down, with the log's lines byte
// for byte and the client-count texts.
#include "support/Window.h"

#include <unistd.h>

namespace apptest {
using namespace vtest;
namespace {

// Runs the form against real sockets on the loopback address: the fixture has it listen with a log
// file in a temporary directory, and each test opens client and destination ends, then sends,
// closes, resets or stops. The peers take in data only when pumped, so the RunUntil conditions
// pump as well as check. Once the effect has shown, the tests compare the count texts and, in most
// cases, the whole log body. StopAndReadLog stops the server, so it comes after the checks that
// need a running one.
class Teardown : public AppTest {
protected:
    Teardown() { CreateListening(dir.File("relay.log")); }

    // The log's lines between its open and close lines, once stopped.
    std::string StopAndReadLog() {
        // The close line is looked for only after Stop. Pairs still open at this point get their
        // own close lines in the returned text.
        app.RunHandler([&] { form->StopBut.Click(); });
        const std::string text = ReadFile(dir.File("relay.log"));
        EXPECT_EQ(text.rfind("Open LogFile: ", 0), 0u) << text;
        size_t first = text.find("\r\n");
        // Searched from the end, because relayed data goes into the log raw and could hold the
        // same words.
        size_t last = text.rfind("Close Logfile: ");
        // The last test keeps the length given to substr below from wrapping around when the close
        // line comes before the end of the first line.
        if (first == std::string::npos || last == std::string::npos || last < first + 2) {
            ADD_FAILURE() << "no open or close line: " << text;
            return text;
        }
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        EXPECT_EQ(text.find("\r\n", last), text.size() - 2) << "more after the close line";
        // Skips the first line's two-byte break and stops where the close line begins, so the body
        // keeps its own last line break and is empty when nothing was logged.
        return text.substr(first + 2, last - first - 2);
    }
    // The client's local port is the remote port the server sees, so this is the text the log uses
    // for that client. The tests take it while the socket is still open.
    static std::string End(const Peer& p) { return "127.0.0.1:" + std::to_string(p.LocalPort()); }
    std::string Dest() const { return "127.0.0.1:" + std::to_string(dst.Port()); }
    // Looks once and does not wait, so the caller must first run the loop until the count has
    // settled.
    void ExpectCount(int n) {
        EXPECT_EQ(form->StatusBar1.SimpleText(), std::to_string(n) + " Client(s) connected");
        EXPECT_EQ(app.Title(), "Vantrelo (" + std::to_string(n) + " Client(s))");
        EXPECT_EQ(form->ToolTip(), app.Title());
    }
    // Outbound sockets may outlive the close that ended them, so this runs the loop until the form
    // holds none.
    bool AllFreed() {
        return RunUntil([&] { return form->OutboundCount() == 0; });
    }

    // Members are built before the constructor's body runs, so the directory exists when
    // CreateListening is given the log's path.
    TempCwd dir;
    Listener dst;
};

TEST_F(Teardown, RelayBothWaysThenTheClientCloses) {
    Pair p = OpenPair(dst);  // checks the reply 00 5A 00 00 00 00 00 00
    ExpectCount(1);
    const std::string C = End(*p.client);
    const std::string up("hello\r\nworld\0!", 14);  // line breaks and a zero go in as they are
    p.client->Send(up);
    ASSERT_TRUE(RunUntil([&] {
        p.dest->Pump();
        return p.dest->In.size() == 14;
    }));
    EXPECT_EQ(p.dest->In, up);
    p.dest->Send("pong");
    ASSERT_TRUE(RunUntil([&] {
        p.client->Pump();
        return p.client->In == "pong";
    }));
    p.client->Close();
    ASSERT_TRUE(RunUntil([&] {
        p.dest->Pump();
        return p.dest->Eof;
    }));
    // Half-closed, the other direction still open: the client's end has
    // gone on, so it holds no place in the limit, and the count says so.
    ExpectCount(0);
    p.dest->Close();
    EXPECT_TRUE(AllFreed());
    ExpectCount(0);
    EXPECT_EQ(StopAndReadLog(), C + " to " + Dest() + " - **Connect**\r\n" +                //
                                    C + " to " + Dest() + " - " + up + "\r\n" +  //
                                    Dest() + " to " + C + " - pong\r\n" +                   //
                                    C + " to " + Dest() + " - **Closed by client**\r\n");
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
}

// The destination's last data reaches the client before its close does.
TEST_F(Teardown, DestinationClosesRightAfterItsLastData) {
    Pair p = OpenPair(dst);
    const std::string C = End(*p.client);
    p.dest->Send("bye");
    // Closed without running the loop in between, so the relay may find the data and the end
    // together and has to pass on the data first.
    p.dest->Close();
    ASSERT_TRUE(RunUntil([&] {
        p.client->Pump();
        return p.client->Eof;
    }));
    EXPECT_EQ(p.client->In, "bye");
    EXPECT_FALSE(p.client->Broken);
    ExpectCount(1);
    p.client->Close();
    EXPECT_TRUE(AllFreed());
    ExpectCount(0);
    // A close line starts with the side that closed, so here the destination's address comes
    // first.
    EXPECT_EQ(StopAndReadLog(), C + " to " + Dest() + " - **Connect**\r\n" +  //
                                    Dest() + " to " + C + " - bye\r\n" +      //
                                    Dest() + " to " + C + " - **Close by server**\r\n");
}

// A reset takes the client's close path and its line, and reaches the
// destination as a reset: a broken stream is never passed on as a whole one.
TEST_F(Teardown, ResetByTheClientTakesItsClosePathAndIsPassedOn) {
    Pair p = OpenPair(dst);
    const std::string C = End(*p.client);
    p.client->Reset();
    // Waits for either kind of ending, so an orderly one fails on the Broken check below with its
    // message instead of running out the wait.
    ASSERT_TRUE(RunUntil([&] {
        p.dest->Pump();
        return p.dest->Closed();
    }));
    EXPECT_TRUE(p.dest->Broken) << "an orderly end";
    p.dest->Close();
    EXPECT_TRUE(AllFreed());
    EXPECT_EQ(StopAndReadLog(), C + " to " + Dest() + " - **Connect**\r\n" +  //
                                    C + " to " + Dest() + " - **Closed by client**\r\n");
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
}

// Two pairs that end in the same pass: the second teardown must not count
// the first pair's client, which is closed but still in the server's list.
TEST_F(Teardown, PairsEndingTogetherLeaveTheCountAtZero) {
    Pair a = OpenPair(dst), b = OpenPair(dst);
    ASSERT_TRUE(a.client && b.client);
    ExpectCount(2);
    // The loop does not run between the two resets, so both are waiting when it next does.
    a.client->Reset();
    b.client->Reset();
    ASSERT_TRUE(RunUntil([&] {
        a.dest->Pump();
        b.dest->Pump();
        return a.dest->Closed() && b.dest->Closed();
    }));
    EXPECT_TRUE(a.dest->Broken && b.dest->Broken);
    // Already zero while both destination peers are open: a reset leaves no half-open direction to
    // wait for, unlike an orderly close.
    ExpectCount(0);
    a.dest->Close();
    b.dest->Close();
    EXPECT_TRUE(AllFreed());
}

// Both ends close in the same moment: one teardown, one free.
TEST_F(Teardown, BothEndsAtOnceTearDownOnce) {
    Pair p = OpenPair(dst);
    const std::string C = End(*p.client);
    p.client->Send("a");
    p.dest->Send("b");
    p.client->Close();
    p.dest->Close();
    ASSERT_TRUE(AllFreed());
    EXPECT_TRUE(RunUntil([&] { return form->BinaryServer1.ClientCount() == 0; }));
    ExpectCount(0);
    // The header and one blank row: the table keeps an empty row when no pair is left. Cells takes
    // the column first, then the row.
    EXPECT_EQ(form->Conns.RowCount(), 2);
    EXPECT_EQ(form->Conns.Cells(0, 1), "");
    const std::string log = StopAndReadLog();
    // Which side is noticed first is not fixed, so either line will do. The sum is 2 if both sides
    // logged their close and 0 if neither did.
    const size_t closes = (log.find("**Closed by client**") != std::string::npos) +
                          (log.find("**Close by server**") != std::string::npos);
    EXPECT_EQ(closes, 1u) << log;
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
}

TEST_F(Teardown, ConnectToAClosedPortAnswers91AndCloses) {
    uint16_t closed = 0;
    // The descriptor is held until the reply is in, so the port stays reserved while the server
    // tries it.
    int fd = ReserveClosedPort(closed);
    auto c = ConnectTo(port);
    const std::string C = End(*c);
    c->Send(Request(closed));
    ASSERT_TRUE(RunUntil([&] {
        c->Pump();
        return c->Eof;
    }));
    ::close(fd);
    EXPECT_EQ(c->In, Bytes({0, 91, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(AllFreed());
    // No count refresh, no row.
    EXPECT_EQ(form->StatusBar1.SimpleText(), " Listening on port: " + std::to_string(port));
    EXPECT_EQ(app.Title(), "Vantrelo");
    EXPECT_EQ(form->Conns.Cells(0, 1), "");
    // A pair that did not connect gets this single line, with neither a connect line nor a close
    // line around it.
    EXPECT_EQ(StopAndReadLog(), C + "to127.0.0.1 **Connect failed**\r\n");
}

TEST_F(Teardown, ClientLeavesWhileItsConnectIsPending) {
    FullListener stuck;
    auto c = ConnectTo(port);
    const std::string C = End(*c);
    c->Send(Request(stuck.Port()));
    // Wait until the request has been read and an outbound socket exists. Closing sooner would
    // test a client that has asked for nothing yet.
    ASSERT_TRUE(RunUntil([&] {
        auto* s = ServerSide(*c);
        return s && s->Partner();
    }));
    c->Close();
    ASSERT_TRUE(RunUntil([&] { return form->BinaryServer1.ClientCount() == 0; }));
    EXPECT_TRUE(AllFreed());
    // Unlike a refused connect, this path does refresh the count texts, so they read zero instead
    // of keeping the listening text.
    ExpectCount(0);
    // The destination has no address to show before its connect completes, so the line has a
    // placeholder and port 0.
    EXPECT_EQ(StopAndReadLog(), C + " to ?:0 - **Closed by client**\r\n");
}

TEST_F(Teardown, StopTearsDownEveryOpenPair) {
    Pair a = OpenPair(dst);
    Pair b = OpenPair(dst);
    ExpectCount(2);
    const std::string A = End(*a.client), B = End(*b.client);
    a.client->Send("x");
    ASSERT_TRUE(RunUntil([&] {
        a.dest->Pump();
        return a.dest->In == "x";
    }));
    const std::string log = StopAndReadLog();
    // Stop ends the pairs in the order they were opened and logs each as closed by its client,
    // though neither client has closed.
    EXPECT_EQ(log, A + " to " + Dest() + " - **Connect**\r\n" +              //
                       B + " to " + Dest() + " - **Connect**\r\n" +          //
                       A + " to " + Dest() + " - x\r\n" +                    //
                       A + " to " + Dest() + " - **Closed by client**\r\n" +  //
                       B + " to " + Dest() + " - **Closed by client**\r\n");
    // After Stop the texts go back to their idle form instead of showing a count of zero.
    EXPECT_EQ(form->StatusBar1.SimpleText(), "Stopped.");
    EXPECT_EQ(app.Title(), "Vantrelo");
    EXPECT_EQ(form->ToolTip(), "Vantrelo");
    EXPECT_EQ(Grid(), (std::vector<std::vector<std::string>>{{"Incoming IP", "Dest IP", "Sent Bytes", "Recv Bytes"},
                                                             {"", "", "", ""}}));
    for (Pair* p : {&a, &b}) {
        ASSERT_TRUE(RunUntil([&] {
            p->client->Pump();
            p->dest->Pump();
            return p->client->Eof && p->dest->Eof;
        }));
        p->dest->Close();
    }
    EXPECT_TRUE(AllFreed());
    EXPECT_EQ(form->BinaryServer1.ClientCount(), 0);
}

}  // namespace
}  // namespace apptest
