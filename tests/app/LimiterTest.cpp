// The two bandwidth limits through the real window on loopback; the test
// runs the tick itself in place of waiting for the timer.

#include "support/Window.h"

#include "net/Address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace {

using namespace vtest;
using ::testing::IsEmpty;

// ---------------------------------------------------------- edit values

struct EditCase {
    const char* name;
    std::vector<std::string> texts;  // typed one after another
    bool enabled;
    int64_t budget;
};

class LimitEdit : public ::testing::TestWithParam<EditCase> {
protected:
    Window p;
};

TEST_P(LimitEdit, Budget) {
    p.Create();
    // Both directions, each with its own edit, box and budget.
    struct Dir {
        ui::TEdit& edt;
        ui::TCheckBox& chk;
        proxy::TRelaxed<int64_t>& budget;
    } dirs[] = {{p.form->LSndEdt, p.form->LSndChk, p.form->Limits.SndBudget},
                {p.form->LRcvEdt, p.form->LRcvChk, p.form->Limits.RcvBudget}};
    for (Dir& d : dirs) {
        EXPECT_FALSE(d.chk.Enabled()) << "unavailable at start";
        for (const std::string& t : GetParam().texts) p.Run([&] { d.edt.SetText(t); });
        EXPECT_EQ(d.chk.Enabled(), GetParam().enabled);
        EXPECT_EQ(d.budget, GetParam().budget);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, LimitEdit,
    ::testing::Values(EditCase{"Sixty", {"60"}, true, 30720}, EditCase{"Hexadecimal", {"$10"}, true, 8192},
                      EditCase{"LeadingBlanks", {"  7"}, true, 3584}, EditCase{"Zero", {"0"}, true, 0},
                      EditCase{"Negative", {"-5"}, true, -2560},
                      EditCase{"AboveThirtyTwoBitsDoesNotWrap", {"4194304"}, true, 2147483648LL},
                      EditCase{"LargestValue", {"2147483647"}, true, 2147483647LL * 512},
                      EditCase{"LettersThenTen", {"abc", "10"}, true, 5120},
                      EditCase{"LettersKeepTheBudget", {"10", "1x"}, false, 5120},
                      EditCase{"EmptyKeepsTheBudget", {"10", ""}, false, 5120}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ pausing

class Limiter : public ::testing::Test {
protected:
    void SetUp() override {
        p.Create();
        ASSERT_NE(p.Start(), 0);
    }
    void On(bool sending, const std::string& kpm) {
        p.Run([&] {
            (sending ? p.form->LSndEdt : p.form->LRcvEdt).SetText(kpm);
            (sending ? p.form->LSndChk : p.form->LRcvChk).SetChecked(true);
        });
    }
    void Off(bool sending) {
        p.Run([&] { (sending ? p.form->LSndChk : p.form->LRcvChk).SetChecked(false); });
    }
    void Tick() {
        p.Run([&] { p.form->Timer1Timer(); });
    }
    // The proxy's socket that reads what `from` sends.
    app::MyBufferedSocket* Reader(Window::Pair& pair, bool sending) {
        app::MyBufferedSocket* s = p.ServerSide(*pair.client);
        return sending || !s ? s : s->Partner();
    }
    // Queues data at once, so that one read notification takes it all.
    static void Queue(Peer& from, const std::string& data) {
        ASSERT_EQ(from.SendSome(data.data(), data.size()), data.size());
    }
    bool Arrives(Peer& to, size_t total) {
        return p.RunUntil([&] {
            to.Pump();
            return to.In.size() >= total;
        });
    }
    // Sends data that the limiter holds back: the reader pauses, and the
    // bytes wait in the system, not in the proxy.
    void SendHeld(Peer& from, Peer& to, app::MyBufferedSocket* reader, const std::string& data) {
        size_t before = to.In.size();
        Queue(from, data);
        ASSERT_TRUE(p.RunUntil([&] { return reader->LimiterPaused(); }));
        p.Settle();
        to.Pump();
        EXPECT_EQ(to.In.size(), before);
        EXPECT_EQ(Pending(reader->Handle()), static_cast<int>(data.size()));
        EXPECT_EQ(reader->ReadCount(), 0u);
    }

    Window p;
    Listener dest;
    // The window's limits, once it is made.
    proxy::TLimits& Limits() { return p.form->Limits; }
};

// The count carries over a tick that finds it within the budget; the limit
// engages once the total passes it, and the next tick resumes.
TEST_F(Limiter, CountCarriesOverUntilATickFindsItAboveTheBudget) {
    On(true, "60");
    auto pair = p.OpenPair(dest);
    ASSERT_TRUE(pair.client);
    app::MyBufferedSocket* reader = Reader(pair, true);
    Queue(*pair.client, std::string(20000, 'a'));
    ASSERT_TRUE(Arrives(*pair.dest, 20000));
    Tick();
    EXPECT_EQ(Limits().SndCount, 20000) << "no reset at or below the budget";
    Queue(*pair.client, std::string(15000, 'b'));
    ASSERT_TRUE(Arrives(*pair.dest, 35000));
    EXPECT_EQ(Limits().SndCount, 35000);
    EXPECT_FALSE(reader->LimiterPaused());
    SendHeld(*pair.client, *pair.dest, reader, std::string(1000, 'c'));
    // The other direction is not limited.
    EXPECT_TRUE(p.Pass(*pair.dest, *pair.client, "down"));
    Tick();
    ASSERT_TRUE(Arrives(*pair.dest, 36000));
    EXPECT_EQ(pair.dest->In.substr(35000), std::string(1000, 'c'));
    EXPECT_EQ(Limits().SndCount, 1000);
    EXPECT_FALSE(reader->LimiterPaused());
    // Reading goes on by itself after the resume.
    EXPECT_TRUE(p.Pass(*pair.client, *pair.dest, "more"));
}

// The tick resumes in the order of the server's list, and each resumed
// socket's decision is made afresh: with a budget of 0 the first one's
// data spends the budget again.
TEST_F(Limiter, TickResumesInListOrderAndDecidesAfresh) {
    On(true, "0");
    auto a = p.OpenPair(dest);
    auto b = p.OpenPair(dest);
    ASSERT_TRUE(a.client && b.client);
    ASSERT_TRUE(p.Pass(*a.client, *a.dest, "1"));  // the count is above 0 now
    SendHeld(*b.client, *b.dest, Reader(b, true), "from b");
    SendHeld(*a.client, *a.dest, Reader(a, true), "from a");
    Tick();
    ASSERT_TRUE(Arrives(*a.dest, 7));
    EXPECT_EQ(a.dest->In, "1from a");
    p.Settle();
    b.dest->Pump();
    EXPECT_THAT(b.dest->In, IsEmpty());
    EXPECT_TRUE(Reader(b, true)->LimiterPaused());
    Tick();
    ASSERT_TRUE(Arrives(*b.dest, 6));
    EXPECT_EQ(b.dest->In, "from b");
}

// The request time-out counts only the client's own time: a request held
// unread behind a spent budget well past its time is taken after the tick,
// while a client that sent nothing is closed at its time meanwhile.
TEST_F(Limiter, ARequestHeldPastItsTimeIsTakenAfterTheTick) {
    p.form->Relay1.Settings.RequestTimeOut = std::chrono::milliseconds(200);
    On(true, "0");
    auto a = p.OpenPair(dest);
    ASSERT_TRUE(a.client);
    ASSERT_TRUE(p.Pass(*a.client, *a.dest, "1"));  // a budget of 0 is spent now
    auto idle = ConnectTo(p.port);
    auto late = ConnectTo(p.port);
    late->Send(Request(dest.Port()));
    app::MySBufferedSocket* held = nullptr;
    ASSERT_TRUE(p.RunUntil([&] { return (held = p.ServerSide(*late)) && held->LimiterPaused(); }));
    ASSERT_TRUE(p.RunUntil([&] {
        idle->Pump();
        return idle->Closed();
    })) << "a client that sent nothing was not timed out";
    // Three of its times more: still there, unread.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    p.RunUntil([&] { return std::chrono::steady_clock::now() >= until; });
    ASSERT_EQ(p.ServerSide(*late), held);
    EXPECT_TRUE(held->Connected());
    EXPECT_TRUE(held->RequestPending());
    Tick();
    std::unique_ptr<Peer> d;
    ASSERT_TRUE(p.RunUntil([&] {
        if (!d) d = dest.Accept();
        late->Pump();
        return d && late->In == Bytes({0, 90, 0, 0, 0, 0, 0, 0});
    })) << "the held request was not taken after the tick";
    EXPECT_EQ(held->RequestClock()->timer, 0u) << "the clock goes on after the pair is linked";
}

struct UntickCase {
    const char* name;
    const char* kpm;
    bool tickResumes;  // whether a tick alone lets the held data go
};

class LimiterUntick : public Limiter, public ::testing::WithParamInterface<UntickCase> {};

// Unticking resumes the paused sockets at once and relays what waited;
// with a negative value nothing flows until then.
TEST_P(LimiterUntick, ResumesAtOnce) {
    On(false, GetParam().kpm);
    auto pair = p.OpenPair(dest);
    ASSERT_TRUE(pair.client);
    app::MyBufferedSocket* reader = Reader(pair, false);
    std::string sent;
    if (Limits().RcvBudget >= 0) {
        sent = std::string(static_cast<size_t>(Limits().RcvBudget) + 1, 'x');
        Queue(*pair.dest, sent);
        ASSERT_TRUE(Arrives(*pair.client, sent.size()));
    }
    SendHeld(*pair.dest, *pair.client, reader, "held");
    if (!GetParam().tickResumes) {
        Tick();
        p.Settle();
        pair.client->Pump();
        EXPECT_EQ(pair.client->In, sent) << "a negative budget is spent even after a reset";
        EXPECT_TRUE(reader->LimiterPaused());
    }
    Off(false);
    EXPECT_EQ(Limits().RcvLimited, 0);
    EXPECT_TRUE(p.form->LRcvEdt.Enabled());
    ASSERT_TRUE(Arrives(*pair.client, sent.size() + 4));
    EXPECT_EQ(pair.client->In, sent + "held");
    EXPECT_FALSE(reader->LimiterPaused());
    EXPECT_TRUE(p.Pass(*pair.dest, *pair.client, "free"));
}

INSTANTIATE_TEST_SUITE_P(Values, LimiterUntick,
                         ::testing::Values(UntickCase{"Positive", "1", true}, UntickCase{"Negative", "-1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A paused client whose peer closes loses nothing: the close is handled
// once reading resumes, or by a Stop, and the data goes first.
TEST_F(Limiter, PausedClientThatClosesIsDrained) {
    for (bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stop" : "tick");
        if (!p.form->StopBut.Enabled()) {
            ASSERT_NE(p.Start(), 0);
        }
        On(true, "0");
        auto pair = p.OpenPair(dest);
        ASSERT_TRUE(pair.client);
        ASSERT_TRUE(p.Pass(*pair.client, *pair.dest, "1"));
        app::MyBufferedSocket* reader = Reader(pair, true);
        SendHeld(*pair.client, *pair.dest, reader, "last words");
        ::shutdown(pair.client->Fd(), SHUT_WR);
        p.Settle();
        if (byStop) p.Stop();
        else Tick();
        ASSERT_TRUE(p.RunUntil([&] {
            pair.dest->Pump();
            return pair.dest->Closed();
        }));
        EXPECT_EQ(pair.dest->In, "1last words");
        EXPECT_TRUE(pair.dest->Eof);
        Off(true);
    }
    EXPECT_THAT(p.dialogs.Messages, IsEmpty());
}

// Stop with a client whose request waits behind a spent budget and more
// data queued than its read buffer holds: its close drops that input, and
// Stop completes.
TEST_F(Limiter, StopCompletesWithAPendingClientOverABuffer) {
    On(true, "1");
    auto spender = p.OpenPair(dest);
    ASSERT_TRUE(spender.client);
    Queue(*spender.client, std::string(513, 's'));
    ASSERT_TRUE(Arrives(*spender.dest, 513));
    ASSERT_TRUE(Limits().SendSpent());
    auto late = ConnectTo(p.port);
    Queue(*late, Request(dest.Port()) + std::string(10000, 'x'));
    ASSERT_TRUE(p.RunUntil([&] {
        app::MyBufferedSocket* s = p.ServerSide(*late);
        return s && s->LimiterPaused();
    }));
    p.Stop();
    EXPECT_THAT(p.dialogs.Messages, IsEmpty());
    EXPECT_FALSE(p.form->StopBut.Enabled());
    EXPECT_TRUE(p.form->StartBut.Enabled());
    EXPECT_EQ(p.form->StatusBar1.SimpleText(), "Stopped.");
    EXPECT_EQ(p.form->Conns.RowCount(), 2);
    EXPECT_TRUE(p.RunUntil([&] { return p.form->BinaryServer1.ClientCount() == 0; }));
    for (Peer* c : {late.get(), spender.client.get()}) {
        EXPECT_TRUE(p.RunUntil([&] {
            c->Pump();
            return c->Closed();
        }));
    }
    auto refused = ConnectTo(p.port);
    EXPECT_TRUE(p.RunUntil([&] {
        refused->Pump();
        return refused->Broken;
    })) << "the listener is closed";
}

// The receiving loop skips sockets whose request is still pending, and a
// pair torn down while the tick resumes it leaves the rest of the tick
// alone.
TEST_F(Limiter, TickSkipsPendingSocketsAndSurvivesATeardown) {
    On(false, "1");
    auto waiting = ConnectTo(p.port);  // no request yet: no partner
    ASSERT_TRUE(p.RunUntil([&] { return p.form->BinaryServer1.ClientCount() == 1; }));
    auto a = p.OpenPair(dest);
    auto b = p.OpenPair(dest);
    ASSERT_TRUE(a.client && b.client);
    Queue(*a.dest, std::string(513, 'x'));
    ASSERT_TRUE(Arrives(*a.client, 513));
    SendHeld(*a.dest, *a.client, Reader(a, false), "to a");
    SendHeld(*b.dest, *b.client, Reader(b, false), "to b");
    // A's client goes with a reset, which the proxy meets only when the
    // tick relays to it.
    uint64_t aSerial = p.ServerSide(*a.client)->Serial();
    linger hard{1, 0};
    ::setsockopt(a.client->Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    a.client->Close();
    Tick();
    for (int32_t i = 0; i < p.form->BinaryServer1.ClientCount(); ++i) {
        net::TSocketBase* s = p.form->BinaryServer1.Clients(i);
        if (s->Serial() == aSerial) {
            EXPECT_LT(s->Handle(), 0) << "torn down inside the tick";
        }
    }
    ASSERT_TRUE(Arrives(*b.client, 4));
    EXPECT_EQ(b.client->In, "to b");
    ASSERT_TRUE(p.RunUntil([&] {
        a.dest->Pump();
        return a.dest->Closed();
    }));
    // The waiting client still gets its turn.
    waiting->Send(Request(dest.Port()));
    std::unique_ptr<Peer> d;
    ASSERT_TRUE(p.RunUntil([&] {
        if (!d) d = dest.Accept();
        waiting->Pump();
        return d && waiting->In.size() >= 8;
    }));
    EXPECT_EQ(waiting->In, Granted());
    EXPECT_TRUE(p.RunUntil([&] { return p.form->BinaryServer1.ClientCount() == 2; }));
    EXPECT_THAT(p.dialogs.Messages, IsEmpty());
}

}  // namespace

// ------------------------------------------------------- client rates

// A client address's rate: one budget for all its pairs, those up before
// it was set included. The share's own timer is put far off; the test
// runs its tick.
class ClientRate : public Limiter {
protected:
    // With an hour's tick, 3 bytes a second is a budget of 10800 a tick.
    static constexpr uint64_t kRate = 3;
    static constexpr int64_t kBudget = 10800;
    void SetUp() override {
        Limiter::SetUp();
        p.Run([&] { p.form->Service.SetShareTickInterval(std::chrono::hours(1)); });
    }
    void Limit(uint64_t rate) {
        p.Run([&] { p.form->Service.LimitClient(*net::ParseIpLiteral("127.0.0.1"), rate); });
    }
    void TickShares() {
        p.Run([&] { p.form->Service.TickShares(); });
    }
};

TEST_F(ClientRate, PairsOfTheAddressShareOneBudgetEachWay) {
    auto a = p.OpenPair(dest);  // up before the rate
    Limit(kRate);
    auto b = p.OpenPair(dest);
    ASSERT_TRUE(a.client && b.client);
    Queue(*a.client, std::string(8000, 'a'));
    ASSERT_TRUE(Arrives(*a.dest, 8000));
    EXPECT_FALSE(Reader(b, true)->LimiterPaused()) << "within the budget";
    Queue(*b.client, std::string(kBudget - 8000, 'b'));
    ASSERT_TRUE(Arrives(*b.dest, kBudget - 8000));
    // Spent by the two together: either pair's next read waits.
    SendHeld(*a.client, *a.dest, Reader(a, true), "held a");
    SendHeld(*b.client, *b.dest, Reader(b, true), "held b");
    // The other way has a budget of its own.
    EXPECT_TRUE(p.Pass(*a.dest, *a.client, "down"));
    EXPECT_FALSE(Limits().SendSpent()) << "the shared limits are not touched";
    TickShares();
    ASSERT_TRUE(Arrives(*a.dest, 8006));
    ASSERT_TRUE(Arrives(*b.dest, kBudget - 8000 + 6));
    EXPECT_EQ(a.dest->In.substr(8000), "held a");
    EXPECT_EQ(b.dest->In.substr(kBudget - 8000), "held b");
}

// Another address's pairs are not held; removing the rate resumes at once.
TEST_F(ClientRate, OnlyThatAddressAndRemovalResumesAtOnce) {
    p.Run([&] { p.form->Service.LimitClient(*net::ParseIpLiteral("127.0.0.2"), kRate); });
    auto a = p.OpenPair(dest);
    ASSERT_TRUE(a.client);
    Queue(*a.client, std::string(kBudget + 100, 'a'));
    ASSERT_TRUE(Arrives(*a.dest, kBudget + 100));
    EXPECT_FALSE(Reader(a, true)->LimiterPaused());
    Limit(kRate);
    Queue(*a.client, std::string(kBudget, 'b'));
    ASSERT_TRUE(Arrives(*a.dest, 2 * kBudget + 100));
    SendHeld(*a.client, *a.dest, Reader(a, true), "held");
    Limit(0);
    ASSERT_TRUE(Arrives(*a.dest, 2 * kBudget + 104));
    EXPECT_TRUE(p.Pass(*a.client, *a.dest, "free"));
}

// The client's rate and the shared limit hold together: whichever is
// spent holds the pair.
TEST_F(ClientRate, TheSharedLimitStillHolds) {
    Limit(kRate);
    On(true, "0");
    auto a = p.OpenPair(dest);
    ASSERT_TRUE(a.client);
    ASSERT_TRUE(p.Pass(*a.client, *a.dest, "1"));
    SendHeld(*a.client, *a.dest, Reader(a, true), "held");
    TickShares();  // the share has budget left: the shared limit holds on
    p.Settle();
    a.dest->Pump();
    EXPECT_EQ(a.dest->In, "1");
    Tick();
    ASSERT_TRUE(Arrives(*a.dest, 5));
}
