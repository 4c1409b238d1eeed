// -CONTROL: the table's right-click menu acts on the pair of its row, on
// this loop and on the workers; the rates' columns follow what moved.
#include "support/Window.h"

#include <algorithm>
#include <sstream>

namespace apptest {
using namespace vtest;
namespace {

class MenuFixture : public AppTest {
protected:
    // A switch that puts the relay elsewhere, or "".
    virtual const char* Path() const { return ""; }
    // The window with -CONTROL and these switches, its log in the temporary
    // directory, listening.
    void Open(std::vector<std::string> params) {
        params.insert(params.begin(), {"-P0", "-CONTROL"});
        if (*Path()) params.push_back(Path());
        Create(params);
        dialogs.SaveAnswers.push_back(dir.File("relay.log"));
        form->LogChk.SetChecked(true);
        ASSERT_NE(Start(), 0);
    }
    // Pairs opened one after another take rows 1, 2, ...: once the table
    // shows n of them (a worker's reports come after the grant).
    bool Shown(int n) {
        return RunUntil([&] { return form->Conns.RowCount() > n && !form->Conns.Cells(0, n).empty(); });
    }
    // A right click on that row, then the item.
    bool Choose(int row, const std::string& item) {
        if (!form->Conns.ContextPopup(row)) return false;
        ui::TMenuItem* i = form->ConnMenu.Find(item);
        if (!i || !i->Enabled) return false;
        Window::Run([&] { i->Click(); });
        return true;
    }
    bool Enabled(const std::string& item) const { return form->ConnMenu.Find(item)->Enabled; }
    // Both ends see the pair end; the destination's close lets the
    // outbound side go, as after Stop.
    bool Ends(Pair& p) {
        const bool seen = RunUntil([&] {
            p.client->Pump();
            p.dest->Pump();
            return p.client->Eof && p.dest->Eof;
        });
        p.dest->Close();
        return seen;
    }
    // The log's lines that name this client's port.
    std::vector<std::string> LinesOf(const Peer& client) {
        Window::Run([&] { form->StopBut.Click(); });
        std::istringstream in(ReadFile(dir.File("relay.log")));
        std::vector<std::string> lines;
        std::string mark = ":";  // built in steps: g++ 12 warns of the one-line sum
        mark += std::to_string(client.LocalPort());
        mark += ' ';
        for (std::string l; std::getline(in, l);) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            if (l.find(mark) != std::string::npos && l.find(" - ") != std::string::npos)
                lines.push_back(l.substr(l.find(" - ") + 3));
        }
        return lines;
    }
    TempCwd dir;
};

// On this loop and on the workers.
class TableMenu : public MenuFixture, public ::testing::WithParamInterface<const char*> {
protected:
    const char* Path() const override { return GetParam(); }
};

TEST_P(TableMenu, DisconnectEndsThatPairAsStopDoesAndLeavesTheOthers) {
    Open({});
    Listener dst;
    Pair a = OpenPair(dst);
    Pair b = OpenPair(dst);
    ASSERT_TRUE(a.client && b.client);
    ASSERT_TRUE(Pass(*a.client, *a.dest, "before"));
    ASSERT_TRUE(Shown(2));
    ASSERT_TRUE(Choose(1, "Disconnect"));
    ASSERT_TRUE(Ends(a));
    EXPECT_TRUE(RunUntil([&] { return form->Conns.Cells(0, 1).empty(); }));
    EXPECT_FALSE(form->Conns.Cells(0, 2).empty());
    EXPECT_TRUE(Pass(*b.client, *b.dest, "still"));
    EXPECT_TRUE(Pass(*b.dest, *b.client, "on"));
    const auto lines = LinesOf(*a.client);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "**Closed by client**") << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "**Closed by client**"), 1);
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
}

TEST_P(TableMenu, BlockAppendsTheRouteReloadsAndEndsThePair) {
    const std::string rules = dir.File("rules");
    WriteFile(rules, "route 127.0.0.2 block");  // no end of line: one is put before the new line
    Open({"-RULES" + rules});
    Listener dst;
    Pair a = OpenPair(dst);
    Pair b = OpenPair(dst);
    ASSERT_TRUE(a.client && b.client);
    ASSERT_TRUE(Shown(2));
    ASSERT_TRUE(form->Conns.ContextPopup(1));
    EXPECT_TRUE(Enabled("Disconnect"));
    EXPECT_TRUE(Enabled("Block this destination"));
    ASSERT_TRUE(Choose(1, "Block this destination"));
    EXPECT_EQ(ReadFile(rules), "route 127.0.0.2 block\nroute 127.0.0.1 block\n");
    ASSERT_TRUE(Ends(a));
    // The pair already through goes on, as after SIGHUP; a new one is refused.
    EXPECT_TRUE(Pass(*b.client, *b.dest, "still"));
    auto c = ConnectTo(port);
    c->Send(Request(dst.Port()));
    ASSERT_TRUE(RunUntil([&] {
        c->Pump();
        return c->In.size() >= 8;
    }));
    EXPECT_EQ(static_cast<unsigned char>(c->In[1]), 91);
    EXPECT_FALSE(dst.HasWaiting());
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
}

TEST_P(TableMenu, WithoutRulesBlockIsDisabledAndAFreeRowOpensNothing) {
    Open({});
    Listener dst;
    Pair a = OpenPair(dst);
    Pair b = OpenPair(dst);
    ASSERT_TRUE(a.client && b.client);
    ASSERT_TRUE(Shown(2));
    ASSERT_TRUE(form->Conns.ContextPopup(1));
    EXPECT_TRUE(Enabled("Disconnect"));
    EXPECT_FALSE(Enabled("Block this destination"));
    form->ConnMenu.Find("Block this destination")->Click();
    EXPECT_TRUE(Pass(*a.client, *a.dest, "alive"));
    // a's row freed, b still below it: the free row and the header have no menu.
    a.client->Close();
    ASSERT_TRUE(RunUntil([&] {
        a.dest->Pump();
        return a.dest->Eof;
    }));
    a.dest->Close();
    ASSERT_TRUE(RunUntil([&] { return form->Conns.Cells(0, 1).empty(); }));
    EXPECT_FALSE(form->Conns.ContextPopup(1));
    EXPECT_FALSE(form->Conns.ContextPopup(0));
    EXPECT_TRUE(form->Conns.ContextPopup(2));
}

TEST_P(TableMenu, RatesFollowWhatMovedSinceTheLastTick) {
    Open({});
    ASSERT_EQ(form->Conns.ColCount(), 6);
    EXPECT_EQ(form->Conns.Cells(4, 0), "Down");
    EXPECT_EQ(form->Conns.Cells(5, 0), "Up");
    Listener dst;
    Pair a = OpenPair(dst);
    ASSERT_TRUE(a.client);
    ASSERT_TRUE(Shown(1));
    const int row = 1;
    form->RateTimerTimer();
    EXPECT_EQ(form->Conns.Cells(4, row), "0 B/s");
    EXPECT_EQ(form->Conns.Cells(5, row), "0 B/s");
    ASSERT_TRUE(Pass(*a.client, *a.dest, std::string(3000, 'u')));
    ASSERT_TRUE(Pass(*a.dest, *a.client, std::string(5000, 'd')));
    // The table's counts come with the moves (a worker's in its batches).
    ASSERT_TRUE(RunUntil([&] { return form->Conns.Cells(3, row) == "5000" && form->Conns.Cells(2, row) == "3000"; }));
    form->RateTimerTimer();
    EXPECT_NE(form->Conns.Cells(4, row), "0 B/s");
    EXPECT_NE(form->Conns.Cells(5, row), "0 B/s");
    form->RateTimerTimer();  // nothing moved since
    EXPECT_EQ(form->Conns.Cells(4, row), "0 B/s");
    EXPECT_EQ(form->Conns.Cells(5, row), "0 B/s");
}

// Limit this client: the rate typed, in KiB/s, becomes the address's; 0
// takes it away. The share's tick is put an hour off, so its budget is an
// hour's worth and nothing renews it during the test.
// On this loop, where the reader's pause can be seen.
TEST_F(MenuFixture, LimitThisClientSetsTheRateTypedAndZeroRemovesIt) {
    Open({});
    Window::Run([&] { form->Service.SetShareTickInterval(std::chrono::hours(1)); });
    Listener dst;
    Pair a = OpenPair(dst);
    ASSERT_TRUE(a.client);
    ASSERT_TRUE(Shown(1));
    ASSERT_TRUE(form->Conns.ContextPopup(1));
    EXPECT_TRUE(Enabled("Limit this client\u2026"));
    // Cancel, then an answer that is no rate: nothing is set.
    dialogs.InputAnswers = {std::nullopt, std::string("fast")};
    ASSERT_TRUE(Choose(1, "Limit this client\u2026"));
    ASSERT_TRUE(Choose(1, "Limit this client\u2026"));
    ASSERT_EQ(dialogs.Inputs.size(), 2u);
    EXPECT_EQ(dialogs.Inputs[0].Prompt, "Rate of 127.0.0.1 each way in KiB/s (0 removes it):");
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{"\"fast\" is no rate: a whole number of KiB/s, 0 or more."});
    dialogs.InputAnswers = {std::string("1")};
    ASSERT_TRUE(Choose(1, "Limit this client\u2026"));
    const size_t budget = 1024 * 3600;
    app::MyBufferedSocket* reader = ServerSide(*a.client);
    ASSERT_NE(reader, nullptr);
    const std::string chunk(64 * 1024, 'x');
    size_t sent = 0;
    for (int i = 0; i < 100 && !reader->LimiterPaused(); ++i) {
        sent += a.client->SendSome(chunk.data(), chunk.size());
        RunUntil([&] {
            a.dest->Pump();
            return reader->LimiterPaused() || a.dest->In.size() == sent;
        });
    }
    ASSERT_TRUE(reader->LimiterPaused()) << a.dest->In.size();
    EXPECT_GE(a.dest->In.size(), budget - chunk.size());
    EXPECT_LE(a.dest->In.size(), budget + chunk.size());
    // 0: what was held goes on.
    dialogs.InputAnswers = {std::string("0")};
    ASSERT_TRUE(Choose(1, "Limit this client\u2026"));
    EXPECT_TRUE(RunUntil([&] {
        a.dest->Pump();
        return a.dest->In.size() == sent;
    })) << a.dest->In.size() << " of " << sent;
    EXPECT_FALSE(reader->LimiterPaused());
}

// A UDP association's row: Disconnect ends the association and closes its
// control connection, as Stop does.
TEST_F(MenuFixture, DisconnectEndsAUdpAssociationAndItsControlConnection) {
    Open({"-SOCKS5", "-UDP"});
    auto control = ConnectTo(port);
    const char hello[] = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    control->Send(std::string(hello, sizeof hello));
    ASSERT_TRUE(RunUntil([&] {
        control->Pump();
        return control->In.size() >= 12;
    }));
    ASSERT_TRUE(Shown(1));
    EXPECT_EQ(form->Conns.Cells(1, 1).rfind("UDP ", 0), 0u) << form->Conns.Cells(1, 1);
    ASSERT_TRUE(Choose(1, "Disconnect"));
    ASSERT_TRUE(RunUntil([&] {
        control->Pump();
        return control->Closed();
    }));
    EXPECT_TRUE(RunUntil([&] { return form->Conns.Cells(0, 1).empty(); }));
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Paths, TableMenu, ::testing::Values("", "-THREADS2"),
                         [](const auto& info) { return *info.param ? std::string("Threads2") : std::string("OneLoop"); });

// Without the switch the table is as it was: four columns and no menu.
TEST_F(AppTest, WithoutControlTheTableHasNoMenuAndNoRates) {
    CreateListening();
    Listener dst;
    Pair a = OpenPair(dst);
    ASSERT_TRUE(a.client);
    EXPECT_EQ(form->Conns.ColCount(), 4);
    EXPECT_EQ(form->Conns.Width(), 299);
    ASSERT_EQ(RowOf(*a.client), 1);
    EXPECT_FALSE(form->Conns.ContextPopup(1));
}

}  // namespace
}  // namespace apptest
