// The relay without a window: a server component, the relay and an
// observer that records what it is told.
#include "proxy/report/Limits.h"
#include "proxy/relay/Relay.h"
#include "support/FailReceive.h"
#include "support/Loop.h"
#include "support/Loopback.h"
#include "support/Peer.h"
#include "support/Socks4.h"
#include "support/TestConn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <iostream>
#include <sys/socket.h>

namespace {

using namespace vtest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Recorder : proxy::TProxyObserver {
    std::vector<std::string> events;
    std::vector<std::string> lines;
    std::vector<int32_t> counts;
    bool logging = true;
    proxy::TPairInfo last;
    std::function<void(const proxy::TPairInfo&)> onMoved;

    void PairOpened(const proxy::TPairInfo& p) override {
        events.push_back("opened " + p.clientAddress + " " + p.destAddress);
        last = p;
    }
    void BytesMoved(const proxy::TPairInfo& p) override {
        last = p;
        if (onMoved) onMoved(p);
    }
    void PairHalfClosed(const proxy::TPairInfo&, proxy::TDirection d) override {
        events.push_back(d == proxy::TDirection::Send ? "half send" : "half recv");
    }
    void PairClosed(const proxy::TPairInfo& p, proxy::TCloseReason how) override {
        const char* names[] = {"connect failed", "by client", "by server", "client error", "server error"};
        events.push_back(std::string("closed ") + names[static_cast<int>(how)]);
        last.id = p.id;
    }
    bool Logging() const override { return logging; }
    void LogLine(const std::string& text) override { lines.push_back(text); }
    void ClientCount(int32_t n) override { counts.push_back(n); }
};

// Passes the deferred frees on, as the window does.
struct FreeTarget : net::MessageTarget {
    proxy::TRelay* relay = nullptr;
    void HandleMessage(unsigned msg, uintptr_t wparam, intptr_t lparam) override {
        if (msg == proxy::WM_FREECLIENT && relay) relay->FreeClient(wparam, lparam);
    }
};

class Relay : public ::testing::Test {
protected:
    Relay() {
        server.SetProtocol("tcp");
        server.ReadBufferSize = 2048;
        server.WriteBufferSize = 2048;
        server.Restriction = net::hrDeny;
        server.OnAccept = [this](net::TSockCtrl*, net::TSocketBase* s) { relay.Accepted(s); };
        server.OnRead = [this](net::TSockCtrl*, net::TSocketBase* s) {
            relay.ClientData(dynamic_cast<buffsock::TBufferedSocketBase*>(s));
        };
        server.OnReadBufferFull = [this](buffsock::TBufferedSocketBase* s) { relay.ClientData(s); };
        server.OnDisconnect = [this](net::TSockCtrl*, net::TSocketBase* s) { relay.ClientClosed(s); };
        server.OnWrite = [this](net::TSockCtrl*, net::TSocketBase* s) { relay.Writable(s); };
        free.relay = &relay;
        server.SetPort("0");
        server.Listen(net::SocketClassOf<proxy::MySBufferedSocket>());
        port = static_cast<uint16_t>(std::stoi(server.Port()));
    }
    ~Relay() override {
        loop.UnregisterTarget(target);
    }

    struct Pair {
        std::unique_ptr<Peer> client, dest;
    };
    Pair Open() {
        Pair p;
        p.client = ConnectTo(port);
        p.client->Send(Request(dst.Port()));
        EXPECT_TRUE(RunUntil(loop, [&] {
            if (!p.dest) p.dest = dst.Accept();
            p.client->Pump();
            return p.dest && p.client->In.size() >= 8;
        }));
        EXPECT_EQ(p.client->In.substr(0, 8), Granted());
        p.client->In.erase(0, std::min<size_t>(8, p.client->In.size()));
        return p;
    }
    bool Arrives(Peer& to, const std::string& want) {
        return RunUntil(loop, [&] {
            to.Pump();
            return to.In.size() >= want.size() || to.Closed();
        }) && to.In == want;
    }

    net::EventLoop loop;
    FreeTarget free;
    net::RegId target = loop.RegisterTarget(&free);
    Recorder seen;
    buffsock::TBinaryServer server{loop};
    proxy::TLimits limits;  // handed to the relay only by a test that limits
    proxy::TRelay relay{server, loop, seen, target};
    Listener dst;
    uint16_t port = 0;
};

// A pair's whole life as the observer hears of it: opened, counts that
// follow the bytes both ways, one half-close, and one close.
TEST_F(Relay, ReportsAPairsLifeOnce) {
    Pair p = Open();
    ASSERT_TRUE(p.dest);
    EXPECT_THAT(seen.events, ElementsAre("opened 127.0.0.1 127.0.0.1"));
    EXPECT_THAT(seen.counts, ElementsAre(1));
    ASSERT_EQ(seen.lines.size(), 1u);
    EXPECT_THAT(seen.lines[0], HasSubstr(" - **Connect**"));

    p.client->Send("hello");
    ASSERT_TRUE(Arrives(*p.dest, "hello"));
    EXPECT_EQ(seen.last.sent, 5);
    p.dest->Send("abc");
    ASSERT_TRUE(Arrives(*p.client, "abc"));
    EXPECT_EQ(seen.last.received, 3);
    EXPECT_EQ(seen.lines.back().substr(seen.lines.back().size() - 3), "abc");

    ::shutdown(p.client->Fd(), SHUT_WR);
    ASSERT_TRUE(RunUntil(loop, [&] {
        p.dest->Pump();
        return p.dest->Eof;
    }));
    EXPECT_THAT(seen.events, ElementsAre("opened 127.0.0.1 127.0.0.1", "half send"));
    // The other direction still moves.
    p.dest->Send("late");
    ASSERT_TRUE(Arrives(*p.client, "abclate"));
    p.dest->Close();
    ASSERT_TRUE(RunUntil(loop, [&] { return relay.OutboundCount() == 0 && server.ClientCount() == 0; }));
    EXPECT_THAT(seen.events, ElementsAre("opened 127.0.0.1 127.0.0.1", "half send", "closed by server"));
    EXPECT_EQ(seen.counts.back(), 0);
}

// A destination that refuses: the client gets the refusal, the observer
// the close of a pair that never opened, and the line names the address.
TEST_F(Relay, ARefusedConnectIsReportedAsAFailedPair) {
    uint16_t closed = 0;
    Fd reserved(ReserveClosedPort(closed));
    auto c = ConnectTo(port);
    c->Send(Request(closed));
    ASSERT_TRUE(RunUntil(loop, [&] {
        c->Pump();
        return c->In.size() >= 8 && c->Closed();
    }));
    EXPECT_EQ(c->In, Refused());
    EXPECT_THAT(seen.events, ElementsAre("closed connect failed"));
    ASSERT_FALSE(seen.lines.empty());
    EXPECT_EQ(seen.lines.back(), "127.0.0.1:" + std::to_string(c->LocalPort()) + "to127.0.0.1 **Connect failed**");
    c->Close();  // the client's side waits for its peer's end after the flush
    EXPECT_TRUE(RunUntil(loop, [&] { return relay.OutboundCount() == 0 && server.ClientCount() == 0; }));
}

// A session lives from the accept to the free of its client socket; both
// sockets of the pair read the one state it holds, and an outbound side
// that goes first leaves nothing pointing at it.
TEST_F(Relay, ASessionLastsFromAcceptToTheClientsFreeAndOutlivesItsOutboundSide) {
    auto client = [&] { return dynamic_cast<proxy::MySBufferedSocket*>(server.Clients(0)); };
    {
        Pair p = Open();
        ASSERT_TRUE(p.dest);
        ASSERT_EQ(relay.Sessions().Count(), 1u);
        proxy::MySBufferedSocket* in = client();
        ASSERT_TRUE(in && in->Session() && in->Partner());
        proxy::MyBufferedSocket* out = in->Partner();
        EXPECT_EQ(relay.Sessions().Find(in->Serial()), in->Session());
        EXPECT_EQ(out->Session(), in->Session());
        EXPECT_EQ(in->Session()->outbound, out);
        EXPECT_EQ(in->Session()->state, proxy::TPairState::Relaying);
        EXPECT_EQ(out->State, proxy::TPairState::Relaying);
        p.client->Close();
        p.dest->Close();
        ASSERT_TRUE(RunUntil(loop, [&] { return relay.OutboundCount() == 0 && server.ClientCount() == 0; }));
        EXPECT_EQ(relay.Sessions().Count(), 0u);
    }
    // Refused: the outbound side is freed while the client's flushes.
    uint16_t closed = 0;
    Fd reserved(ReserveClosedPort(closed));
    auto c = ConnectTo(port);
    ASSERT_TRUE(RunUntil(loop, [&] { return server.ClientCount() == 1; }));
    ASSERT_EQ(relay.Sessions().Count(), 1u);
    ASSERT_TRUE(client() && client()->Session());
    EXPECT_EQ(client()->Session()->outbound, nullptr) << "no outbound side before the request";
    c->Send(Request(closed));
    ASSERT_TRUE(RunUntil(loop, [&] {
        c->Pump();
        return c->Closed() && relay.OutboundCount() == 0;
    }));
    if (server.ClientCount() == 1) {
        ASSERT_TRUE(client()->Session());
        EXPECT_EQ(client()->Session()->outbound, nullptr);
        EXPECT_EQ(client()->State, proxy::TPairState::Gone);
        EXPECT_EQ(relay.Sessions().Count(), 1u);
    }
    c->Close();
    ASSERT_TRUE(RunUntil(loop, [&] { return server.ClientCount() == 0; }));
    EXPECT_EQ(relay.Sessions().Count(), 0u);
}

// Without logging no line is built; a refused request and Stop report
// nothing but counts.
TEST_F(Relay, StopEndsEveryPairWithoutAWindow) {
    seen.logging = false;
    Pair a = Open();
    Pair b = Open();
    ASSERT_TRUE(a.dest && b.dest);
    auto waiting = ConnectTo(port);  // no request yet
    ASSERT_TRUE(RunUntil(loop, [&] { return server.ClientCount() == 3; }));
    relay.Stop();
    EXPECT_TRUE(seen.lines.empty());
    EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), "closed by client"), 2);
    for (Peer* c : {a.client.get(), b.client.get(), waiting.get(), a.dest.get(), b.dest.get()}) {
        EXPECT_TRUE(RunUntil(loop, [&] {
            c->Pump();
            return c->Closed();
        }));
    }
    // The destinations' sides close after their flush, once their peers end.
    a.dest->Close();
    b.dest->Close();
    EXPECT_TRUE(RunUntil(loop, [&] { return relay.OutboundCount() == 0; }));
}

// More bulk pairs than there are grown pipes: every stream arrives whole,
// no more pipes are grown than the budget, and leaving the fast path or
// ending gives it all back.
TEST_F(Relay, BulkPairsPastThePipeBudgetArriveWholeAndGiveItBackOffTheFastPath) {
    seen.logging = false;  // lines would keep every pair off the fast path
    {
        // Where the system refuses grown pipes (fs.pipe-max-size, a user
        // over its allowance), the relay keeps the default: nothing to see.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const bool grows = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(proxy::kBigPipeSize)) >= 0;
        ::close(fds[0]);
        ::close(fds[1]);
        if (!grows) GTEST_SKIP() << "this system refuses 1 MiB pipes";
    }
    const size_t n = proxy::kBigPipesMax + 4;
    server.MaxConnections = static_cast<int32_t>(n);
    std::vector<Pair> pairs;
    for (size_t i = 0; i < n; ++i) {
        pairs.push_back(Open());
        ASSERT_TRUE(pairs.back().dest) << "pair " << i;
    }
    std::string data(512 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    std::vector<size_t> sent(n, 0);
    int peak = 0;
    ASSERT_TRUE(RunUntil(
        loop,
        [&] {
            bool done = true;
            for (size_t i = 0; i < n; ++i) {
                if (sent[i] < data.size())
                    sent[i] += pairs[i].client->SendSome(data.data() + sent[i], data.size() - sent[i]);
                pairs[i].dest->Pump();
                done = done && pairs[i].dest->In.size() >= data.size();
            }
            peak = std::max(peak, proxy::BigPipesOpen());
            return done;
        },
        30s));
    for (size_t i = 0; i < n; ++i) EXPECT_TRUE(pairs[i].dest->In == data) << "pair " << i;
    EXPECT_EQ(peak, proxy::kBigPipesMax);
    // A log line per chunk takes every pair off the fast path: their pipes
    // close while the pairs go on, and the bytes still arrive in order.
    seen.logging = true;
    for (Pair& p : pairs) p.client->Send("tail");
    EXPECT_TRUE(RunUntil(loop, [&] {
        bool all = true;
        for (Pair& p : pairs) {
            p.dest->Pump();
            all = all && p.dest->In.size() >= data.size() + 4;
        }
        return all && proxy::BigPipesOpen() == 0;
    }));
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(pairs[i].dest->In.substr(data.size()), "tail") << "pair " << i;
    for (Pair& p : pairs) {
        p.client->Close();
        p.dest->Close();
    }
    EXPECT_TRUE(RunUntil(loop, [&] { return proxy::BigPipesOpen() == 0 && server.ClientCount() == 0; }));
}

// A quiet pair beside a bulk pair on the same loop: each read notification
// of the bulk direction (a turn, one report of its bytes) moves at most the
// budget, and the quiet pair's echo comes within a few of those turns, each
// time, whatever the bulk pair still has queued.
TEST_F(Relay, AQuietPairsEchoWaitsAFewBulkTurnsOfAtMostTheBudgetEach) {
    seen.logging = false;  // lines would keep the bulk pair off the fast path
    Pair bulk = Open();
    ASSERT_TRUE(bulk.dest);
    const uint64_t bulkId = seen.last.id;
    Pair quiet = Open();
    ASSERT_TRUE(quiet.dest);
    uint64_t turns = 0, biggest = 0, lastCount = 0;
    seen.onMoved = [&](const proxy::TPairInfo& p) {
        if (p.id != bulkId || static_cast<uint64_t>(p.received) <= lastCount) return;
        ++turns;
        biggest = std::max(biggest, static_cast<uint64_t>(p.received) - lastCount);
        lastCount = static_cast<uint64_t>(p.received);
    };
    // The destination keeps its socket full; the client takes all it gets.
    const std::string block(1 << 20, 'b');
    uint64_t taken = 0;
    auto feedBulk = [&] {
        bulk.dest->SendSome(block.data(), block.size());
        bulk.client->Pump();
        taken += bulk.client->In.size();
        bulk.client->In.clear();
        return !bulk.client->Closed() && !bulk.dest->Broken;
    };
    // Past the first chunks and far past a turn's worth queued.
    ASSERT_TRUE(RunUntil(loop, [&] { return !feedBulk() || taken >= 32u * proxy::kTurnBudget; }, 20s));
    ASSERT_FALSE(bulk.client->Closed());
    ASSERT_GT(turns, 0u);
    const uint64_t turnsAtStart = turns;

    uint64_t mostTurnsWaited = 0;
    for (int round = 0; round < 20; ++round) {
        const uint64_t before = turns;
        quiet.client->Send("q");
        bool echoed = false;
        ASSERT_TRUE(RunUntil(loop, [&] {
            feedBulk();
            quiet.dest->Pump();
            if (!echoed && !quiet.dest->In.empty()) {
                quiet.dest->Send(quiet.dest->In);
                quiet.dest->In.clear();
                echoed = true;
            }
            quiet.client->Pump();
            return quiet.client->In.size() >= 1 || quiet.client->Closed();
        }, 10s)) << "round " << round;
        ASSERT_EQ(quiet.client->In, "q") << "round " << round;
        quiet.client->In.clear();
        mostTurnsWaited = std::max(mostTurnsWaited, turns - before);
    }
    // The bulk pair kept moving beside it, never more than a budget a turn.
    EXPECT_GE(turns - turnsAtStart, 10u);
    EXPECT_LE(biggest, proxy::kTurnBudget);
    // Two passes carry the echo (the request, then the answer), each with
    // a read turn of the bulk direction and one its sink's room resumed;
    // the rest is slack for the system's own delivery.
    EXPECT_LE(mostTurnsWaited, 12u);
}

// A receive that fails (the system gave the connection up) ends the pair
// alike on both paths: what was read before it reaches the client, then
// both sides are reset; the error is shown once and the close reported as
// the destination's error.
class RelayFailure : public Relay, public ::testing::WithParamInterface<bool> {};

TEST_P(RelayFailure, AFailedReceiveDeliversWhatCameThenResetsBothSides) {
    ExceptionRecorder errors{loop};
    seen.logging = false;  // a logged direction never takes the fast path
    relay.Settings.CopyOnly = GetParam();
    Pair p = Open();
    ASSERT_TRUE(p.dest);
    // Past the bytes a direction moves in chunks before it may take the fast path.
    constexpr size_t kBefore = 192 * 1024;
    const std::string data = Pattern(1u << 20);
    FailOneReceive(dst.Port(), kBefore, ETIMEDOUT);
    size_t sent = 0;
    EXPECT_TRUE(RunUntil(loop, [&] {
        if (sent < data.size() && !p.dest->Closed()) sent += p.dest->SendSome(data.data() + sent, data.size() - sent);
        p.client->Pump();
        p.dest->Pump();
        return p.client->Closed() && p.dest->Closed();
    }));
    EXPECT_TRUE(ReceiveFailedAndDisarm());
    std::cout << "[ relay   ] " << (GetParam() ? "2 KiB path" : "fast path") << ": an ETIMEDOUT after " << kBefore
              << " bytes; the client got " << p.client->In.size() << " of " << data.size() << " bytes, then "
              << (p.client->Broken ? "a reset" : "an orderly end") << "\n";
    EXPECT_TRUE(p.client->Broken) << "an orderly end";
    EXPECT_TRUE(p.dest->Broken) << "an orderly end";
    EXPECT_GE(p.client->In.size(), kBefore);
    EXPECT_TRUE(p.client->In == data.substr(0, p.client->In.size())) << "a wrong byte";
    EXPECT_THAT(seen.events, Contains("closed server error"));
    EXPECT_THAT(errors.messages, ElementsAre("Error 10060 (Connection timed out) recieving"));
    EXPECT_TRUE(RunUntil(loop, [&] { return relay.OutboundCount() == 0 && server.ClientCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayFailure, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Copy" : "Fast"; });

// The limiter's tick resumes the client sockets it paused, and only
// those: a pair that ended meanwhile is passed over, its socket's place in
// the list gone with it, and an idle pair is not made to read.
TEST_F(Relay, ATickResumesTheSocketsTheLimiterPausedAndPassesOverAnEndedPair) {
    relay.SetLimits(limits);
    std::vector<Pair> pairs;
    for (int i = 0; i < 4; ++i) pairs.push_back(Open());
    for (Pair& p : pairs) ASSERT_TRUE(p.dest);
    limits.SndBudget = 100;
    limits.SndCount = 101;
    limits.SndLimited = 1;
    auto paused = [&] {
        int n = 0;
        for (int32_t i = 0; i < server.ClientCount(); ++i)
            if (auto* c = dynamic_cast<proxy::MyBufferedSocket*>(server.Clients(i)); c && c->LimiterPaused()) ++n;
        return n;
    };
    const std::string sent[] = {"one", "two", "three"};
    for (int i = 0; i < 3; ++i) pairs[static_cast<size_t>(i)].client->Send(sent[i]);
    ASSERT_TRUE(RunUntil(loop, [&] { return paused() == 3; }));
    // The second pair's destination breaks it while its client is held.
    pairs[1].dest->Reset();
    ASSERT_TRUE(RunUntil(loop, [&] {
        return std::find(seen.events.begin(), seen.events.end(), "closed by server") != seen.events.end();
    })) << ::testing::PrintToString(seen.events);
    relay.Tick();
    EXPECT_FALSE(limits.SendSpent());
    ASSERT_TRUE(Arrives(*pairs[0].dest, "one"));
    ASSERT_TRUE(Arrives(*pairs[2].dest, "three"));
    EXPECT_EQ(paused(), 0);
    // The idle pair still relays once it has something to send.
    pairs[3].client->Send("four");
    EXPECT_TRUE(Arrives(*pairs[3].dest, "four"));
}

// Whether the limiter holds a direction back is asked of what it paused:
// a held destination shows in its direction and not in the other, and the
// tick that resumes it, or the end of its pair, clears it.
TEST_F(Relay, LimitHoldingNamesTheDirectionWhoseSocketsTheLimiterHolds) {
    relay.SetLimits(limits);
    Pair a = Open(), b = Open();
    ASSERT_TRUE(a.dest && b.dest);
    EXPECT_FALSE(relay.LimitHolding(proxy::TDirection::Send));
    EXPECT_FALSE(relay.LimitHolding(proxy::TDirection::Recv));
    limits.RcvBudget = 100;
    limits.RcvCount = 101;
    limits.RcvLimited = 1;
    b.dest->Send("x");
    ASSERT_TRUE(RunUntil(loop, [&] { return relay.LimitHolding(proxy::TDirection::Recv); }));
    EXPECT_FALSE(relay.LimitHolding(proxy::TDirection::Send));
    relay.Tick();
    ASSERT_TRUE(Arrives(*b.client, "x"));
    EXPECT_FALSE(relay.LimitHolding(proxy::TDirection::Recv));

    limits.RcvCount = 101;
    a.dest->Send("y");
    ASSERT_TRUE(RunUntil(loop, [&] { return relay.LimitHolding(proxy::TDirection::Recv); }));
    a.client->Reset();
    ASSERT_TRUE(RunUntil(loop, [&] { return relay.OutboundCount() == 1; }));
    EXPECT_FALSE(relay.LimitHolding(proxy::TDirection::Recv)) << "an ended pair still counted as held";
}

// Reading waits in both directions while a worker's log lines wait for the
// main thread; a resume while they still wait pauses every socket again,
// and the resume once they are taken reaches every socket the backlog
// paused, in either direction, and only those.
TEST_F(Relay, TheBacklogsResumeReachesBothDirectionsOfWhatItPaused) {
    std::atomic<size_t> inFlight{0};
    relay.LogInFlight = &inFlight;
    relay.LogInFlightCap = 10;
    std::vector<Pair> pairs;
    for (int i = 0; i < 4; ++i) pairs.push_back(Open());
    for (Pair& p : pairs) ASSERT_TRUE(p.dest);
    auto paused = [&] {
        int n = 0;
        for (int32_t i = 0; i < server.ClientCount(); ++i)
            if (auto* c = dynamic_cast<proxy::MyBufferedSocket*>(server.Clients(i))) {
                if (c->Dir.pauses.Has(proxy::TPause::Backlog)) ++n;
                if (c->Partner() && c->Partner()->Dir.pauses.Has(proxy::TPause::Backlog)) ++n;
            }
        return n;
    };
    inFlight = 11;
    // The third pair is idle: nothing of it is paused or made to read.
    for (size_t i : {0u, 1u, 3u}) {
        pairs[i].client->Send("to dest " + std::to_string(i));
        pairs[i].dest->Send("to client " + std::to_string(i));
    }
    ASSERT_TRUE(RunUntil(loop, [&] { return paused() == 6; })) << paused();
    auto relayed = [&] { return relay.Stats().counters.toDestination + relay.Stats().counters.toClient; };
    const uint64_t before = relayed();
    relay.ResumeBacklogged();
    EXPECT_EQ(paused(), 6) << "a resume while backlogged let a socket go";
    EXPECT_EQ(relayed(), before) << "a resume while backlogged relayed bytes";
    inFlight = 0;
    relay.ResumeBacklogged();
    for (size_t i : {0u, 1u, 3u}) {
        EXPECT_TRUE(Arrives(*pairs[i].dest, "to dest " + std::to_string(i))) << i;
        EXPECT_TRUE(Arrives(*pairs[i].client, "to client " + std::to_string(i))) << i;
    }
    EXPECT_EQ(paused(), 0);
    pairs[2].client->Send("late");
    EXPECT_TRUE(Arrives(*pairs[2].dest, "late"));
}

// The list a tick walks: in the clients' order whatever the order of the
// pauses, a socket gone during the walk leaves it, and one paused again
// during the walk waits for the next tick instead of being walked twice.
TEST(LimiterHolds, WalkInOrderWithoutWhatLeftAndWithoutWhatCameBack) {
    // Only their addresses are used: the list never reaches the sockets.
    alignas(proxy::MyBufferedSocket) unsigned char tags[4][1];
    auto id = [&](int i) { return reinterpret_cast<proxy::MyBufferedSocket*>(tags[i]); };
    proxy::TLimiterHolds held;
    proxy::TLimiterHold a(id(0)), b(id(1)), d(id(3));
    auto c = std::make_unique<proxy::TLimiterHold>(id(2));
    held.Add(d, 40);
    held.Add(b, 20);
    held.Add(*c, 30);
    held.Add(a, 10);
    held.Add(b, 20);  // paused again: still once
    proxy::TLimiterHolds walk;
    held.MoveSortedTo(walk);
    EXPECT_TRUE(held.Empty());
    std::vector<proxy::MyBufferedSocket*> order;
    while (proxy::MyBufferedSocket* s = walk.PopFront()) {
        order.push_back(s);
        if (s == id(0)) held.Add(a, 10);  // paused again at once
        if (s == id(1)) c.reset();        // freed by the resume before it
    }
    EXPECT_EQ(order, (std::vector<proxy::MyBufferedSocket*>{id(0), id(1), id(3)}));
    EXPECT_EQ(held.PopFront(), id(0));
    EXPECT_TRUE(held.Empty());
    EXPECT_FALSE(a.Linked());
}

}  // namespace
