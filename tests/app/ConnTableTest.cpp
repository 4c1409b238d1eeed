// The table of live pairs, driven through real pairs: rows taken lowest
// first, kept for a pair's life, trailing free rows trimmed.
#include "support/Window.h"

#include <map>
#include <sstream>
#include <unistd.h>

namespace apptest {
using namespace vtest;
namespace {

// Runs short scripts of opening, closing and failing connections against a listening window and
// compares the whole grid with what should be left. Each parameterised case is a string of steps
// plus the expected row count and row owners. Two further tests cover the byte counts and the
// reset on Stop. The test and the proxy share one thread, so every effect is awaited by running
// the loop while the test's own sockets are pumped.
const std::vector<std::string> kHeader = {"Incoming IP", "Dest IP", "Sent Bytes", "Recv Bytes"};
const std::vector<std::string> kFree = {"", "", "", ""};
// Both ends are on loopback, and a pair that has relayed nothing after its reply shows zero in
// both count columns.
const std::vector<std::string> kFresh = {"127.0.0.1", "127.0.0.1", "0", "0"};

struct Case {
    std::string name;
    // o<i>: pair i opens; c<i>: its client closes; s<i>: its destination
    // closes; f: a connect that fails; p: a client that closes while its
    // connect is still pending.
    std::string steps;
    // Includes the header, and never drops below 2: an empty table still has one blank row. In "o0
    // o1 s1 c0" the end of pair 1 trims row 2, and the end of pair 0 only blanks row 1.
    int rows;
    std::map<int, int> rowOf;  // live pair -> its row
};

// Makes the test framework print a case by its name in failure messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// In "o0 o1 o2 c1 s2" the pairs hold rows 1, 2 and 3. Closing pair 1 blanks row 2 but cannot trim
// it while row 3 is in use; closing pair 2 then trims both, leaving the header and row 1.
const Case kCases[] = {
    {"FirstPairTakesRowOne", "o0", 2, {{0, 1}}},
    {"MiddleEndsRowKept", "o0 o1 o2 c1", 4, {{0, 1}, {2, 3}}},
    {"NextPairTakesTheFreeRow", "o0 o1 o2 c1 o3", 4, {{0, 1}, {3, 2}, {2, 3}}},
    {"LastThenFirstEndShrinkToTwo", "o0 o1 s1 c0", 2, {}},
    {"TrimStopsAtAnOccupiedRow", "o0 o1 o2 c1 s2", 2, {{0, 1}}},
    {"FailedConnectLeavesTheGrid", "o0 f", 2, {{0, 1}}},
    {"PendingClientClosesHeaderStays", "o0 p", 2, {{0, 1}}},
    {"PendingFirstOfAll", "p o0", 2, {{0, 1}}},
};

class ConnTable : public AppTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ConnTable, RowsFollowThePairs) {
    const Case& k = GetParam();
    CreateListening();
    Listener dst;
    FullListener stuck;
    uint16_t closedPort = 0;
    int closedFd = ReserveClosedPort(closedPort);
    std::map<int, Pair> pairs;

    std::istringstream in(k.steps);
    std::string step;
    while (in >> step) {
        const char op = step[0];
        // The steps f and p carry no number and get -1, which they never use.
        const int i = step.size() > 1 ? std::stoi(step.substr(1)) : -1;
        // Failed and pending connects must leave the grid exactly as it was, so it is copied
        // before each step.
        const auto before = Grid();
        if (op == 'o') {
            pairs[i] = OpenPair(dst);
        } else if (op == 'c' || op == 's') {
            Pair& p = pairs.at(i);
            Peer& closer = op == 'c' ? *p.client : *p.dest;
            Peer& other = op == 'c' ? *p.dest : *p.client;
            closer.Close();
            // The end of file at the other peer shows that the close has passed through the proxy,
            // so the next step starts from a settled table.
            ASSERT_TRUE(RunUntil([&] {
                other.Pump();
                return other.Eof;
            })) << step;
            pairs.erase(i);
        } else if (op == 'f' || op == 'p') {
            auto c = ConnectTo(port);
            c->Send(Request(op == 'f' ? closedPort : stuck.Port()));
            if (op == 'p') {
                // A partner on the server side means the request has been read and the outbound
                // connect begun.
                ASSERT_TRUE(RunUntil([&] {
                    auto* s = ServerSide(*c);
                    return s && s->Partner();
                }));
                // Extra passes give the connect a chance to finish, so the check below shows that
                // it is really pending.
                Settle();
                ASSERT_FALSE(ServerSide(*c)->Partner()->Connected());
                // Taken before the close, so that a drop by one shows the server has noticed this
                // client leaving.
                const auto count = form->BinaryServer1.ClientCount();
                c->Close();
                ASSERT_TRUE(RunUntil([&] { return form->BinaryServer1.ClientCount() == count - 1; }));
            } else {
                ASSERT_TRUE(RunUntil([&] {
                    c->Pump();
                    return c->Eof;
                }));
                // The SOCKS4 refusal: version 0, code 91, then port and address as zeros.
                EXPECT_EQ(c->In, Bytes({0, 91, 0, 0, 0, 0, 0, 0}));
            }
            EXPECT_EQ(Grid(), before) << step << " touched the grid";
        }
        ASSERT_EQ(Grid()[0], kHeader) << "after " << step;
    }
    // Outbound sockets can outlast the end seen by the test's peers, so wait until just the live
    // pairs have one.
    ASSERT_TRUE(RunUntil([&] { return form->OutboundCount() == pairs.size(); }));

    EXPECT_EQ(form->Conns.RowCount(), k.rows);
    const auto grid = Grid();
    // Every row below the header is checked, so gaps must be blank: after "o0 o1 o2 c1" rows 1 and
    // 3 are fresh and row 2 is empty.
    for (int r = 1; r < static_cast<int>(grid.size()); ++r) {
        bool owned = false;
        for (const auto& [pair, row] : k.rowOf) owned = owned || row == r;
        EXPECT_EQ(grid[r], owned ? kFresh : kFree) << "row " << r;
    }
    for (const auto& [pair, row] : k.rowOf) EXPECT_EQ(RowOf(*pairs.at(pair).client), row) << "pair " << pair;
    ::close(closedFd);
}

INSTANTIATE_TEST_SUITE_P(app, ConnTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// The count cells: toward the destination in column 2, back to the client
// in column 3, both rewritten by a step in either direction; the reply is
// not counted.
TEST_F(AppTest, CountCellsShowEachDirection) {
    CreateListening();
    Listener dst;
    Pair a = OpenPair(dst);
    Pair b = OpenPair(dst);
    a.client->Send("12345");
    ASSERT_TRUE(RunUntil([&] {
        a.dest->Pump();
        return a.dest->In.size() == 5;
    }));
    EXPECT_EQ(Grid()[1], (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "5", "0"}));
    a.dest->Send("1234567");
    ASSERT_TRUE(RunUntil([&] {
        a.client->Pump();
        return a.client->In.size() == 7;
    }));
    EXPECT_EQ(Grid()[1], (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "5", "7"}));
    EXPECT_EQ(Grid()[2], kFresh) << "the other pair's row moved";
    b.dest->Send("xy");
    ASSERT_TRUE(RunUntil([&] {
        b.client->Pump();
        return b.client->In.size() == 2;
    }));
    EXPECT_EQ(Grid()[2], (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "0", "2"}));
    // Traffic on the second pair must leave the first pair's count alone.
    EXPECT_EQ(Grid()[1][3], "7");

    // Past 2 GiB the totals go on counting.
    ServerSide(*b.client)->Partner()->BytesWritten = 2147483647;
    b.client->Send("abc");
    ASSERT_TRUE(RunUntil([&] {
        b.dest->Pump();
        return b.dest->In.size() == 3;
    }));
    // 2147483647 + 3, which no longer fits a signed 32-bit integer.
    EXPECT_EQ(Grid()[2][2], "2147483650");
}

// Stop tears every pair down and leaves the start-up shape.
TEST_F(AppTest, StopResetsTheTable) {
    CreateListening();
    Listener dst;
    Pair a = OpenPair(dst);
    Pair b = OpenPair(dst);
    Pair c = OpenPair(dst);
    // Ending the middle pair leaves a blank row between two live ones, so Stop meets a table with
    // a gap.
    b.client->Close();
    ASSERT_TRUE(RunUntil([&] {
        b.dest->Pump();
        return b.dest->Eof;
    }));
    b.dest->Close();
    app.RunHandler([&] { form->StopBut.Click(); });
    // Compared straight after the click, without waiting for the remaining sockets to finish
    // closing.
    EXPECT_EQ(Grid(), (std::vector<std::vector<std::string>>{kHeader, kFree}));
    for (Pair* p : {&a, &c}) {
        ASSERT_TRUE(RunUntil([&] {
            p->client->Pump();
            p->dest->Pump();
            return p->client->Eof && p->dest->Eof;
        }));
        p->dest->Close();  // the half-closed outbound socket waits for this
    }
    // Reached only once the destinations of both remaining pairs have closed their ends above.
    EXPECT_TRUE(RunUntil([&] { return form->OutboundCount() == 0; }));
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
}

// Without a window nothing shows the table: no pair touches it, on this
// loop or on the workers, while the status line still follows the count.
class NoTable : public AppTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoTable, PairsLeaveTheTableAloneAndTheCountStillShows) {
    std::vector<std::string> params = {"-P0"};
    if (*GetParam()) params.push_back(GetParam());
    Create(params);
    form->TableShown = false;
    ASSERT_NE(Start(), 0);
    Listener dst;
    Pair a = OpenPair(dst);
    Pair b = OpenPair(dst);
    ASSERT_TRUE(a.client && b.client);
    ASSERT_TRUE(Pass(*a.client, *a.dest, "12345"));
    ASSERT_TRUE(Pass(*b.dest, *b.client, "xy"));
    EXPECT_TRUE(RunUntil([&] { return form->StatusBar1.SimpleText() == "2 Client(s) connected"; }))
        << form->StatusBar1.SimpleText();
    a.client->Close();
    ASSERT_TRUE(RunUntil([&] {
        a.dest->Pump();
        return a.dest->Eof;
    }));
    EXPECT_TRUE(RunUntil([&] { return form->StatusBar1.SimpleText() == "1 Client(s) connected"; }))
        << form->StatusBar1.SimpleText();
    Settle();
    EXPECT_EQ(Grid(), (std::vector<std::vector<std::string>>{kHeader, kFree}));
}

INSTANTIATE_TEST_SUITE_P(Paths, NoTable, ::testing::Values("", "-THREADS2"),
                         [](const auto& info) { return *info.param ? std::string("Threads2") : std::string("OneLoop"); });

}  // namespace
}  // namespace apptest
