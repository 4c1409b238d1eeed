// Socket notifications follow the loop's own rules, not epoll's: a read
// notification waits for a receive, a write one for a send that blocked.

#include "support/TestConn.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

namespace {

using vtest::Link;
using vtest::Pattern;

// Declines to receive while the gate is shut, as a paused socket does.
class GatedSocket : public buffsock::TBufferedSocket {
public:
    using TBufferedSocket::TBufferedSocket;
    bool open = false;
    void RecvBuffer() override {
        if (open) TBufferedSocket::RecvBuffer();
    }
};

class Notify : public ::testing::Test {
protected:
    // Waits for the write notification every fresh connection gets.
    void Ready(Link& l) {
        ASSERT_TRUE(vtest::RunUntil(loop, [&] { return l.conn.Notes(net::FD_WRITE) == 1; }));
    }
    static void TakeAll(buffsock::TBufferedSocket& s, size_t* total = nullptr) {
        char buf[65536];
        int32_t n = s.Read(buf, sizeof buf);
        if (total) *total += static_cast<size_t>(n);
    }

    net::EventLoop loop;
    vtest::ExceptionRecorder errors{loop};
};

class SkippedRead : public Notify {
protected:
    // One read notification that received nothing, then more data: silence.
    void SetUp() override {
        Ready(link);
        vtest::SendAll(link.Peer(), "0123456789");
        ASSERT_TRUE(vtest::RunUntil(loop, [&] { return link.conn.Notes(net::FD_READ) == 1; }));
        ASSERT_EQ(link.conn.LogText(), "write read");
        vtest::SendAll(link.Peer(), "abcdefghij");
        ASSERT_TRUE(vtest::WaitPending(s.Handle(), 20));
        vtest::Settle(loop);
        ASSERT_EQ(link.conn.Notes(net::FD_READ), 1u);
        ASSERT_EQ(s.ReadCount(), 0u);
        s.open = true;
    }

    Link link{loop, net::SocketClassOf<GatedSocket>()};
    GatedSocket& s = link.conn.As<GatedSocket>();
};

TEST_F(SkippedRead, AReceiveReArmsAndLaterDataNotifiesAgain) {
    s.RecvBuffer();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.ReadData()), s.ReadCount()), "0123456789abcdefghij");
    vtest::Settle(loop);
    EXPECT_EQ(link.conn.Notes(net::FD_READ), 1u);  // everything was taken
    vtest::SendAll(link.Peer(), "KLM");
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return s.ReadCount() == 23; }));
    EXPECT_EQ(link.conn.Notes(net::FD_READ), 2u);
}

TEST_F(SkippedRead, AZeroByteReceiveReArmsAndWaitingDataNotifiesAtOnce) {
    EXPECT_EQ(s.net::TSocketBase::Recv(nullptr, 0), 0);
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return s.ReadCount() == 20; }));
    EXPECT_EQ(link.conn.Notes(net::FD_READ), 2u);
    EXPECT_TRUE(errors.messages.empty());
}

TEST_F(Notify, AReceiveThatLeavesDataBehindBringsAnotherNotification) {
    Link link(loop, net::SocketClassOf<net::TStreamSocket>());
    Ready(link);
    std::string got;
    link.conn.onRead = [&] {
        char buf[10];
        int n = link.conn.Base().Recv(buf, sizeof buf);
        got.append(buf, static_cast<size_t>(n));
    };
    const std::string data = Pattern(100);
    vtest::SendAll(link.Peer(), data);
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return got.size() == data.size(); }));
    EXPECT_EQ(got, data);
    EXPECT_GE(link.conn.Notes(net::FD_READ), 10u);
    // Still armed: new data brings a notification of its own.
    vtest::SendAll(link.Peer(), "tail");
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return got.size() == data.size() + 4; }));
    EXPECT_TRUE(errors.messages.empty());
}

// Two busy sockets (each turn leaves data behind) and a quiet one. The busy
// ones take turns in strict alternation, even when new data comes to one
// during its own turn; a quiet socket whose data comes during a busy turn
// is delivered right after that turn, before the other busy one's.
TEST_F(Notify, BusySocketsTakeTurnsAndAQuietOneGoesRightAfterTheTurnItCameIn) {
    Link a(loop, net::SocketClassOf<net::TStreamSocket>());
    Link b(loop, net::SocketClassOf<net::TStreamSocket>());
    Link q(loop, net::SocketClassOf<net::TStreamSocket>());
    Ready(a);
    Ready(b);
    Ready(q);
    std::string order;
    auto turn = [&](Link& l, char name) {
        char buf[10];
        l.conn.Base().Recv(buf, sizeof buf);
        order.push_back(name);
    };
    int aTurns = 0;
    a.conn.onRead = [&] {
        turn(a, 'a');
        if (++aTurns % 3 == 0 && aTurns <= 24) {
            vtest::SendAll(a.Peer(), Pattern(10));  // more for the busy one
            vtest::SendAll(q.Peer(), "q");
        }
    };
    b.conn.onRead = [&] { turn(b, 'b'); };
    q.conn.onRead = [&] { turn(q, 'q'); };
    vtest::SendAll(a.Peer(), Pattern(400));
    vtest::SendAll(b.Peer(), Pattern(400));
    ASSERT_TRUE(vtest::WaitPending(a.conn.Base().Handle(), 400));
    ASSERT_TRUE(vtest::WaitPending(b.conn.Base().Handle(), 400));
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return aTurns >= 30; }));
    ASSERT_EQ(std::count(order.begin(), order.end(), 'q'), 8) << order;
    std::string busy;
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i] == 'q') {
            EXPECT_EQ(order[i - 1], 'a') << "at " << i << " of " << order;
            continue;
        }
        busy.push_back(order[i]);
    }
    for (size_t i = 1; i < busy.size(); ++i) EXPECT_NE(busy[i], busy[i - 1]) << "at " << i << " of " << busy;
    EXPECT_TRUE(errors.messages.empty());
}

TEST_F(Notify, AWriteNotificationFollowsOnlyASendThatWouldBlock) {
    Link link(loop, net::SocketClassOf<net::TStreamSocket>());
    net::TSocketBase& s = link.conn.Base();
    vtest::SetBufferSizes(s.Handle(), 4096, 0);
    Ready(link);

    // Sends that succeed bring no write notification, whatever the peer does.
    const std::string chunk = Pattern(1000);
    ASSERT_EQ(s.Send(chunk.data(), 1000), 1000);
    ASSERT_EQ(vtest::RecvExactly(link.Peer(), 1000), chunk);
    vtest::Settle(loop);
    EXPECT_EQ(link.conn.Notes(net::FD_WRITE), 1u);

    size_t sent = 0;
    for (int i = 0; i < 100000; ++i) {
        int n = s.Send(chunk.data(), 1000);
        if (n == 0) break;
        sent += static_cast<size_t>(n);
    }
    ASSERT_EQ(s.LastError, 10035);
    vtest::Settle(loop);
    EXPECT_EQ(link.conn.Notes(net::FD_WRITE), 1u);

    size_t drained = 0;
    ASSERT_TRUE(vtest::RunUntil(loop, [&] {
        drained += vtest::RecvAvailable(link.Peer()).size();
        return link.conn.Notes(net::FD_WRITE) == 2 && drained == sent;
    }));
    vtest::Settle(loop);
    EXPECT_EQ(link.conn.Notes(net::FD_WRITE), 2u);
}

TEST_F(Notify, ANotificationForASocketClosedEarlierInThePassIsDropped) {
    Link a(loop), b(loop);
    Ready(a);
    Ready(b);
    std::unique_ptr<Link> c;
    Link* first = nullptr;
    auto closeOther = [&](Link& self, Link& other) {
        if (first) return;
        first = &self;
        other.conn.Sock().Close();
        // Takes the closed registration's slot with a new generation.
        c = std::make_unique<Link>(loop);
    };
    a.conn.onNotify = [&](unsigned ev) {
        if (ev == net::FD_READ) closeOther(a, b);
    };
    b.conn.onNotify = [&](unsigned ev) {
        if (ev == net::FD_READ) closeOther(b, a);
    };
    vtest::SendAll(a.Peer(), "to a");
    vtest::SendAll(b.Peer(), "to b");
    ASSERT_TRUE(vtest::WaitPending(a.conn.Sock().Handle(), 4));
    ASSERT_TRUE(vtest::WaitPending(b.conn.Sock().Handle(), 4));
    // Both are ready before the pass, so one epoll batch reports both.
    loop.RunOnce(1000);
    ASSERT_NE(first, nullptr);
    Link& other = first == &a ? b : a;
    vtest::Settle(loop);
    EXPECT_EQ(first->conn.Notes(net::FD_READ), 1u);
    EXPECT_EQ(other.conn.Notes(net::FD_READ), 0u);
    EXPECT_EQ(other.conn.closed, 1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->conn.Notes(net::FD_READ), 0u);
    EXPECT_EQ(c->conn.Notes(net::FD_WRITE), 1u);
    EXPECT_EQ(first->conn.LogCount("stray") + other.conn.LogCount("stray") + c->conn.LogCount("stray"), 0u);
    EXPECT_TRUE(errors.messages.empty());
}

struct Recorder : net::MessageTarget {
    std::vector<unsigned> got;
    void HandleMessage(unsigned msg, uintptr_t, intptr_t) override { got.push_back(msg); }
};

struct FreedFlag : net::Deferred {
    explicit FreedFlag(bool& f) : flag(f) {}
    ~FreedFlag() override { flag = true; }
    bool& flag;
};

TEST_F(Notify, ANestedPassDeliversNothingTwice) {
    Link a(loop), b(loop);
    Ready(a);
    Ready(b);
    Recorder rec;
    net::RegId target = loop.RegisterTarget(&rec);
    bool nested = false, freed = false, freedInside = true;
    auto nest = [&] {
        if (nested) return;
        nested = true;
        for (unsigned m = 1; m <= 3; ++m) loop.PostMessage(target, m, 0, 0);
        loop.DeferDelete(std::make_unique<FreedFlag>(freed));
        loop.ProcessPendingMessages();
        // The handler is still on the stack: nothing of it is freed yet.
        freedInside = freed;
    };
    a.conn.onRead = nest;
    b.conn.onRead = nest;
    vtest::SendAll(a.Peer(), "x");
    vtest::SendAll(b.Peer(), "y");
    ASSERT_TRUE(vtest::WaitPending(a.conn.Sock().Handle(), 1));
    ASSERT_TRUE(vtest::WaitPending(b.conn.Sock().Handle(), 1));
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return rec.got.size() >= 3 && a.conn.LogCount("read") && b.conn.LogCount("read"); }));
    vtest::Settle(loop);
    EXPECT_EQ(rec.got, (std::vector<unsigned>{1, 2, 3}));
    EXPECT_EQ(a.conn.Notes(net::FD_READ), 1u);
    EXPECT_EQ(b.conn.Notes(net::FD_READ), 1u);
    EXPECT_EQ(a.conn.LogCount("read"), 1u);
    EXPECT_EQ(b.conn.LogCount("read"), 1u);
    EXPECT_FALSE(freedInside);
    EXPECT_TRUE(freed);
    loop.UnregisterTarget(target);
}

TEST_F(Notify, AFastSenderLeavesRoomForAnotherSocket) {
    Link fast(loop), quiet(loop);
    fast.conn.Sock().SetReadBufferSize(2048);
    Ready(fast);
    Ready(quiet);
    // Every byte the fast socket takes is sent again at once, so it always
    // has data waiting; the feed stops at the cap whatever happens.
    constexpr size_t kCap = size_t{64} << 20;
    size_t fed = 0, taken = 0;
    bool quietSent = false, quietPending = false;
    unsigned notesAtPending = 0, notesAtQuietRead = 0;
    std::string refill = Pattern(65536);
    auto takeAndFeed = [&] {
        size_t before = taken;
        TakeAll(fast.conn.Sock(), &taken);
        size_t want = std::min(taken - before, kCap - fed);
        while (want > 0) {
            ssize_t r = ::send(fast.Peer(), refill.data(), std::min(want, refill.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r <= 0) break;
            fed += static_cast<size_t>(r);
            want -= static_cast<size_t>(r);
        }
        // The other socket's message comes once the stream is under way.
        // From the moment the system holds it, it is the loop's to deliver.
        if (!quietSent && taken >= (size_t{1} << 20)) {
            quietSent = true;
            vtest::SendAll(quiet.Peer(), "!");
            quietPending = vtest::WaitPending(quiet.conn.Sock().Handle(), 1);
            notesAtPending = fast.conn.Notes(net::FD_READ);
        }
    };
    fast.conn.onReadFull = takeAndFeed;
    fast.conn.onRead = takeAndFeed;
    quiet.conn.onRead = [&] { notesAtQuietRead = fast.conn.Notes(net::FD_READ); };
    // No coalescing on the feeding end: each refill goes out at once.
    int one = 1;
    ::setsockopt(fast.Peer(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Small enough to fit the system's buffers while nobody reads.
    vtest::SendAll(fast.Peer(), Pattern(32768));
    fed = 32768;
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return quiet.conn.LogCount("read") == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(quietPending);
    EXPECT_EQ(quiet.conn.Sock().ReadCount(), 1u);
    // The notification under way, then at most one more before the other's.
    EXPECT_LE(notesAtQuietRead - notesAtPending, 1u);
    EXPECT_LT(fed, kCap);
    EXPECT_TRUE(errors.messages.empty());
}

// A peer's end of stream with no data before it is a close alone: a read
// notification would only have found the end.
TEST_F(Notify, AnEndOfStreamWithNothingBeforeItComesAsACloseAlone) {
    enum How { Idle, AfterDataTaken, AfterOurShutdown };
    for (How how : {Idle, AfterDataTaken, AfterOurShutdown}) {
        const char* name = how == Idle ? "idle" : how == AfterDataTaken ? "after data taken" : "after our shutdown";
        Link link(loop);
        buffsock::TBufferedSocket& s = link.conn.Sock();
        Ready(link);
        if (how == AfterDataTaken) {
            vtest::SendAll(link.Peer(), "abc");
            ASSERT_TRUE(vtest::RunUntil(loop, [&] { return link.conn.LogCount("read") == 1; })) << name;
            TakeAll(s);
        }
        if (how == AfterOurShutdown) {
            // Both directions end: the system reports a full hang-up.
            s.ShutdownWrite();
            ASSERT_TRUE(vtest::WaitHangup(link.Peer())) << name;
        }
        vtest::Settle(loop);
        const unsigned readsBefore = link.conn.Notes(net::FD_READ);
        link.conn.ClearLog();
        link.pair.ClosePeer();
        ASSERT_TRUE(vtest::WaitHangup(s.Handle())) << name;
        ASSERT_TRUE(vtest::RunUntil(loop, [&] { return link.conn.closed == 1; })) << name;
        vtest::Settle(loop);
        EXPECT_EQ(link.conn.LogText(), "info12 disconnect info7 closed") << name;
        EXPECT_EQ(link.conn.Notes(net::FD_READ), readsBefore) << name;
        EXPECT_EQ(link.conn.Notes(net::FD_CLOSE), 1u) << name;
    }
    EXPECT_TRUE(errors.messages.empty());
}

TEST_F(Notify, CloseDrainEndsWhileThePeerKeepsSending) {
    Link link(loop);
    buffsock::TBufferedSocket& s = link.conn.Sock();
    s.SetReadBufferSize(2048);
    Ready(link);
    constexpr size_t kCap = size_t{64} << 20;
    size_t fed = 0, taken = 0;
    std::string more = Pattern(4096);
    auto takeAndFeed = [&] {
        TakeAll(s, &taken);
        if (fed >= kCap) return;
        ssize_t r = ::send(link.Peer(), more.data(), more.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) fed += static_cast<size_t>(r);
    };
    link.conn.onReadFull = takeAndFeed;
    link.conn.onRead = takeAndFeed;
    vtest::SendAll(link.Peer(), Pattern(8192));
    ASSERT_TRUE(vtest::WaitPending(s.Handle(), 8192));
    s.Close();
    EXPECT_EQ(s.Handle(), -1);
    EXPECT_GE(link.conn.LogCount("read"), 1u);  // the drain ran
    EXPECT_LT(fed, kCap);
    EXPECT_EQ(link.conn.log.back(), "info7");
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return link.conn.closed == 1; }));
    EXPECT_TRUE(errors.messages.empty());
}

TEST_F(Notify, CloseDrainEndsWhenAFullBufferCannotTakeMore) {
    Link link(loop);
    buffsock::TBufferedSocket& s = link.conn.Sock();
    Ready(link);
    vtest::SendAll(link.Peer(), Pattern(1000));
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return s.ReadCount() == 1000; }));
    s.SetReadBufferSize(1000);  // full, and OnRead takes nothing
    int reads = 0;
    link.conn.onRead = [&] {
        if (++reads > 100) throw std::runtime_error("the drain goes on");
    };
    vtest::SendAll(link.Peer(), Pattern(3000));
    ASSERT_TRUE(vtest::WaitPending(s.Handle(), 3000));
    link.conn.ClearLog();
    ASSERT_NO_THROW(s.Close());
    EXPECT_EQ(s.Handle(), -1);
    EXPECT_EQ(link.conn.LogText(), "info5 read info7");
    EXPECT_EQ(s.ReadCount(), 1000u);
}

}  // namespace

// Data and a reset that arrive together: the receive takes the data, and
// the reset must still come as a close, or the socket stays open for good.
TEST_F(Notify, AResetBehindWaitingDataStillEndsTheSocket) {
    Link link(loop);
    buffsock::TBufferedSocket& s = link.conn.Sock();
    Ready(link);
    vtest::SendAll(link.Peer(), "ab");
    ASSERT_TRUE(vtest::WaitPending(s.Handle(), 2));
    link.pair.ResetPeer();
    ASSERT_TRUE(vtest::WaitHangup(s.Handle()));
    EXPECT_TRUE(vtest::RunUntil(loop, [&] { return link.conn.Notes(net::FD_CLOSE) == 1; }))
        << link.conn.LogText();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.ReadData()), s.ReadCount()), "ab");
    EXPECT_GE(link.conn.LogCount("disconnect"), 1u) << link.conn.LogText();
    EXPECT_TRUE(errors.messages.empty());
}

// A peer that ends in order and then closes with bytes unread sends a
// reset behind its end. Both arrive before the loop looks: the end is what
// counts, after the data before it; the reset is only its cleanup.
TEST_F(Notify, AResetRightBehindAnOrderlyEndComesAsThatEnd) {
    for (const std::string data : {"", "ab"}) {
        SCOPED_TRACE("data before the end: \"" + data + "\"");
        Link link(loop);
        buffsock::TBufferedSocket& s = link.conn.Sock();
        Ready(link);
        std::vector<int> closeErrors;
        link.conn.onDisconnect = [&] { closeErrors.push_back(s.LastError); };
        vtest::SendAll(s.Handle(), "unread");
        if (!data.empty()) vtest::SendAll(link.Peer(), data);
        ASSERT_TRUE(vtest::WaitPending(link.Peer(), 6));
        ::shutdown(link.Peer(), SHUT_WR);
        link.pair.ClosePeer();  // with "unread" unread: a reset
        pollfd p{s.Handle(), POLLERR, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        ASSERT_TRUE(p.revents & POLLERR);
        EXPECT_TRUE(vtest::RunUntil(loop, [&] { return !closeErrors.empty(); })) << link.conn.LogText();
        ASSERT_FALSE(closeErrors.empty());
        EXPECT_EQ(closeErrors.front(), 0) << link.conn.LogText();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.ReadData()), s.ReadCount()), data);
        EXPECT_TRUE(errors.messages.empty());
    }
}

// A watched connection that its owner does not read still hears of its
// peer's end at once, in order or by a reset, behind bytes it never took,
// and also of an end that came before the watch began.
TEST_F(Notify, AWatchedEndComesAtOnceAheadOfUnreadBytes) {
    const struct {
        const char* name;
        bool reset;
        bool watchFirst;
    } cases[] = {
        {"an orderly end, watched before it", false, true},
        {"a reset, watched before it", true, true},
        {"an orderly end, watched after it", false, false},
        {"a reset, watched after it", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link(loop, net::SocketClassOf<GatedSocket>());
        GatedSocket& s = link.conn.As<GatedSocket>();
        Ready(link);
        std::vector<int> closeErrors;
        link.conn.onDisconnect = [&] { closeErrors.push_back(s.LastError); };
        if (c.watchFirst) loop.WatchEnd(s.Registration(), true);
        vtest::SendAll(link.Peer(), "unread bytes");
        ASSERT_TRUE(vtest::WaitPending(s.Handle(), 12));
        if (c.reset) link.pair.ResetPeer();
        else ::shutdown(link.Peer(), SHUT_WR);
        ASSERT_TRUE(vtest::WaitHangup(s.Handle()));
        if (!c.watchFirst) {
            vtest::Settle(loop);
            EXPECT_TRUE(closeErrors.empty());
            loop.WatchEnd(s.Registration(), true);
        }
        EXPECT_TRUE(vtest::RunUntil(loop, [&] { return !closeErrors.empty(); })) << link.conn.LogText();
        ASSERT_EQ(closeErrors.size(), 1u);
        EXPECT_EQ(closeErrors.front(), c.reset ? net::kErrConnReset : 0);
        EXPECT_EQ(s.ReadCount(), 0u);
        EXPECT_TRUE(errors.messages.empty());
    }
}
